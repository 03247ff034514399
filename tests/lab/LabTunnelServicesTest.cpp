// The agent's tunnels with their services in the lab: the datapod's client-authentication answer
// (DENY, BLOCK, PASSIVE) takes effect, zero-trust addresses reach the datapod marked, the status
// record carries the tunnel's own status lines, the latency collector measures the datapods, a user
// who must sign in (SAML) is held until the pod host's services say the sign-in is done, and new
// streams get their direct-or-cloud decision from the cloud.

#include "tests/lab/LabFixture.h"

namespace veyra::lab {
namespace {

using std::chrono::seconds;

class LabTunnelServicesTest : public LabAgentFixture {
protected:
    // Each test enrols the agent.
    void SetUp() override { SetUpLab("ts", ""); }
    std::string DatapodLog(int n) const {
        return ReadFile(m_lab->State() / ("logs/datapod" + std::to_string(n) + ".log"));
    }
    // Both datapods answer the client authentication with this word.
    void SetClientAuthAnswer(const std::string& word) const {
        for (int n : {1, 2}) std::ofstream(m_lab->State() / ("run/datapod" + std::to_string(n) + ".ca-status")) << word;
    }
    // Adds a route to the emulators' scenario (the lookup service and the pod host's services).
    void AddScenarioRoute(const std::string& route, const std::string& answers) const {
        const fs::path scenario = m_lab->State() / "emulator/scenario.json";
        std::string text = ReadFile(scenario);
        const std::string head = "{\"routes\": {";
        ASSERT_EQ(text.rfind(head, 0), 0u) << text;
        text.insert(head.size(), "\"" + route + "\": " + answers + ",\n");
        std::ofstream(scenario) << text;
    }
    void ReplaceScenarioRoute(const std::string& route, const std::string& from, const std::string& to) const {
        const fs::path scenario = m_lab->State() / "emulator/scenario.json";
        std::string text = ReadFile(scenario);
        const auto at = text.find("\"" + route + "\": " + from);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, route.size() + 4 + from.size(), "\"" + route + "\": " + to);
        std::ofstream(scenario) << text;
    }
};

TEST_F(LabTunnelServicesTest, TheDatapodsClientAuthenticationAnswerTakesEffect) {
    ASSERT_EQ(m_agent->Enroll().status, 0);
    struct Case {
        const char* answer;
        const char* status;   // the status record's connection status
        const char* fetched;  // what the web server answers, empty: nothing reaches it
    };
    // DENY and BLOCK leave the agent blocking (access denied); PASSIVE lets traffic go straight.
    const Case cases[] = {
        {"DENY", "\"cs\":14", ""}, {"BLOCK", "\"cs\":14", ""}, {"PASSIVE", "\"cs\":4", "client 10.77.1.2\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        SetClientAuthAnswer(c.answer);
        ASSERT_TRUE(m_agent->Start());
        EXPECT_TRUE(WaitUntil([&] { return m_agent->Status().find(c.status) != std::string::npos; }, seconds(60)))
            << m_agent->Status() << "\n"
            << DatapodLog(1);
        // The agent sent its request with the enrolled customer and got this answer.
        const std::string pod = DatapodLog(1);
        EXPECT_NE(pod.find("<customer-id>4711</customer-id>"), std::string::npos) << pod;
        EXPECT_NE(pod.find(std::string("CLIENT-AUTH answered ") + c.answer), std::string::npos) << pod;
        const Result fetched = m_agent->Fetch(std::string("http://web.lab.test/after-") + c.answer);
        if (*c.fetched == '\0')
            EXPECT_NE(fetched.status, 0) << fetched.output;
        else
            EXPECT_EQ(fetched.output, c.fetched);
        EXPECT_EQ(m_agent->Status().find("\"cs\":3"), std::string::npos) << m_agent->Status();
        ASSERT_TRUE(m_agent->Stop(SIGTERM, seconds(60)));
    }
    EXPECT_EQ(m_lab->WebLog().find("/after-DENY"), std::string::npos);
    EXPECT_EQ(m_lab->WebLog().find("/after-BLOCK"), std::string::npos);
    // A SUCCESS answer connects as before.
    SetClientAuthAnswer("SUCCESS");
    ASSERT_TRUE(m_agent->Start());
    EXPECT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status();
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/after-success").output, "client 198.51.100.11\n");
}

TEST_F(LabTunnelServicesTest, ZeroTrustAddressesArriveMarkedAndTheStatusCarriesTheTunnelsLines) {
    ASSERT_EQ(m_agent->Enroll().status, 0);
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status() << "\n"
                                                                   << m_agent->Diagnostic();
    // The tunnel's own status lines: the assigned user, the transport, the datapod.
    const std::string status = m_agent->Status();
    EXPECT_NE(status.find("Username: lab-user  (assigned)"), std::string::npos) << status;
    EXPECT_NE(status.find("Protocol: UDP"), std::string::npos) << status;
    EXPECT_NE(status.find("Datacenter: datapod1"), std::string::npos) << status;
    // Its connection line in the diagnostic log.
    EXPECT_TRUE(m_agent->WaitForDiagnostic("connected to concentrator: 10.77.1.11", seconds(10)))
        << m_agent->Diagnostic();

    // The routing policy's zero-trust address: its packets carry the mark to the datapod, which
    // takes it off and lets them on; other destinations carry none.
    EXPECT_EQ(m_agent->Fetch("http://ztna.lab.test/marked").output, "client 198.51.100.11\n");
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/unmarked").output, "client 198.51.100.11\n");
    const std::string pod = DatapodLog(1);
    EXPECT_NE(pod.find("-> 198.51.100.5:80"), std::string::npos) << pod;
    // The latency collector measured both datapods of the connect list through their health pages.
    EXPECT_TRUE(WaitUntil([&] { return m_lab->EmulatorRequests("/about/summary/health/status") >= 2; }, seconds(20)));
    EXPECT_EQ(pod.find("-> 198.51.100.2:"), std::string::npos) << pod;
}

TEST_F(LabTunnelServicesTest, UserWhoMustSignInIsHeldUntilThePodServicesSaySheHas) {
    // The user must sign in (SAML: the assigned user "unauthenticated"); the pod host's services
    // are the lab's; someone is logged in on the console (with nobody logged in, an assigned user's
    // traffic is never held).
    ASSERT_EQ(m_agent->Enroll("unauthenticated", {"podHost=pod.lab.test", "clientIdHost=clientid.lab.test"}).status, 0);
    // Until the user has signed in, the pod host sends every plain request to its sign-in page (a 2xx
    // answer from it would count as signed in).
    const std::string signIn = "[{\"status\": 302, \"headers\": {\"Location\": \"http://pod.lab.test/signin\"}}]";
    AddScenarioRoute("/api/v1/check_auth", signIn);
    AddScenarioRoute("/api/v1/", signIn);
    m_agent->SetConsoleUserLoggedIn(true);
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitForDiagnostic("Connection to Veyr successful", seconds(60))) << m_agent->Diagnostic();
    // The check through the tunnel answers with the sign-in redirect: the user is held.
    ASSERT_TRUE(m_agent->WaitForDiagnostic("Waiting for user authentication (", seconds(30)))
        << m_agent->Diagnostic() << "\n"
        << ReadFile(m_lab->State() / "logs/pods.log");
    EXPECT_GE(m_lab->EmulatorRequests("/api/v1/check_auth"), 1u);
    const Result held = m_agent->Fetch("http://web.lab.test/held");
    EXPECT_NE(held.status, 0) << held.output;
    EXPECT_EQ(m_lab->WebLog().find("/held"), std::string::npos) << m_lab->WebLog();

    // The user signs in: the next check (every 10 seconds while held) opens the traffic.
    ReplaceScenarioRoute("/api/v1/check_auth", "[{\"status\": 302", "[{\"status\": 200");
    EXPECT_TRUE(m_agent->WaitForDiagnostic("Authentication succeeded (", seconds(40))) << m_agent->Diagnostic();
    EXPECT_TRUE(
        WaitUntil([&] { return m_agent->Fetch("http://web.lab.test/signed-in").output == "client 198.51.100.11\n"; },
                  seconds(20)))
        << m_agent->Diagnostic();
}

TEST_F(LabTunnelServicesTest, NewStreamsAskTheCloudForTheirDirectionAndTheAnswerIsKept) {
    // Direct-or-cloud decisions on, the tunnel first: a stream stays in the tunnel unless the
    // cloud says it may go direct.
    ASSERT_EQ(m_agent->Enroll("lab-user", {"viDodado=true", "cloudFirst=true"}).status, 0);
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status();
    const fs::path queries = m_lab->State() / "logs/cdq-queries.log";
    // The first stream to the host holds its request until the cloud's proxy has answered the
    // question the agent sent through the tunnel ("go cloud"), then continues in the tunnel.
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/first").output, "client 198.51.100.11\n");
    EXPECT_NE(ReadFile(queries).find("CDQ web.lab.test /first http 205"), std::string::npos) << ReadFile(queries);
    // The answer's lifetime keeps it: the next stream to that host asks nothing.
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/second").output, "client 198.51.100.11\n");
    // Another host is asked about on its own.
    EXPECT_EQ(m_agent->Fetch("http://intranet.corp.lab.test/other").output, "client 198.51.100.11\n");
    const std::string asked = ReadFile(queries);
    EXPECT_EQ(asked.find("/second"), std::string::npos) << asked;
    EXPECT_NE(asked.find("CDQ intranet.corp.lab.test /other http 205"), std::string::npos) << asked;
    const std::string web = m_lab->WebLog();
    for (const char* seen : {"http 198.51.100.11 web.lab.test /first", "http 198.51.100.11 web.lab.test /second",
                             "http 198.51.100.11 intranet.corp.lab.test /other"})
        EXPECT_NE(web.find(seen), std::string::npos) << seen << "\n" << web;
}

// With an event receiver configured (the pod host) and a privacy setting that allows reporting, the running agent keeps
// its connection events as pending events in its statistics database and posts them through the tunnel to the receiver,
// which gets one document per page; the posted rows leave the database.
TEST_F(LabTunnelServicesTest, TheRunningAgentPostsItsEventsThroughTheTunnelToTheEventReceiver) {
    ASSERT_EQ(m_agent
                  ->Enroll("lab-user", {"podHost=pod.lab.test", "clientIdHost=clientid.lab.test",
                                        "eventReceiver=pod.lab.test", "privacySetting=NONE"})
                  .status,
              0);
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status();
    const fs::path requests = m_lab->State() / "emulator/requests.jsonl";
    const std::string database = (m_agent->DataDirectory() / "veyra.stats").string();
    ASSERT_TRUE(WaitUntil([&] { return m_lab->EmulatorRequests("/api/v1/telemetry/") >= 1; }, seconds(60)))
        << Shell("sqlite3 '" + database + "' 'SELECT * FROM pending_events;'").output << m_agent->Diagnostic() << "\n"
        << ReadFile(requests);
    // The documents: the enrolled customer, the records as the agent stored them (the connect
    // event among them).
    std::string posted;
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::istringstream lines(ReadFile(requests));
            posted.clear();
            for (std::string line; std::getline(lines, line);)
                if (line.find("\"path\": \"/api/v1/telemetry/\"") != std::string::npos) posted += line + "\n";
            return posted.find(" Connect ") != std::string::npos;
        },
        seconds(30)))
        << posted;
    for (const char* part : {"\\\"customerId\\\":4711", "\\\"type\\\":\\\"connection-event\\\"",
                             "connection-uuid datapod-vip pod-details"})
        EXPECT_NE(posted.find(part), std::string::npos) << part << "\n" << posted;
    // Accepted rows are deleted: the table empties (read with the sqlite3 shell).
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Shell("sqlite3 -batch -cmd '.timeout 5000' '" + database +
                         "' 'SELECT count(*) FROM pending_events;'")
                       .output == "0\n";
        },
        seconds(30)))
        << Shell("sqlite3 '" + database + "' 'SELECT * FROM pending_events;'").output << m_agent->Diagnostic();
}

}  // namespace
}  // namespace veyra::lab
