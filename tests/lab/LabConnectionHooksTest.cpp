// The running agent's connection hooks in the lab: the user name the service answers (whoami) names
// the routing policy's summary, the interception mode is recorded for other programs while the tunnel
// is up and "NotConnected" when it is not, and when both datapods stop answering the tunnel is
// declared dead (diagnostic line and disconnect event) and every failed attempt after it leaves its
// connection event in the statistics database.

#include <sys/types.h>

#include <cctype>

#include "tests/lab/LabFixture.h"

namespace veyra::lab {
namespace {

using std::chrono::seconds;

class LabConnectionHooksTest : public LabAgentFixture {
protected:
    // Each test enrols the agent.
    void SetUp() override { SetUpLab("ch", ""); }
    void TearDown() override {
        // Stopped datapods end with the lab.
        for (pid_t pid : m_stopped) ::kill(pid, SIGCONT);
        LabAgentFixture::TearDown();
    }
    // Stops a datapod without closing its socket: it reads nothing and answers nothing.
    void Freeze(const std::string& name) {
        const std::string pid = ReadFile(m_lab->State() / "pids" / (name + ".pid"));
        ASSERT_FALSE(pid.empty()) << name;
        ASSERT_EQ(::kill(std::stoi(pid), SIGSTOP), 0) << name;
        m_stopped.push_back(std::stoi(pid));
    }
    // The value of a text preference in the agent's preferences file, empty when it has none.
    std::string Preference(const std::string& key) const {
        const std::string plist = ReadFile(m_agent->DataDirectory() / "com.orvalle.veyra.plist");
        const auto at = plist.find("<key>" + key + "</key>");
        if (at == std::string::npos) return {};
        const auto open = plist.find("<string>", at);
        const auto close = plist.find("</string>", open);
        if (open == std::string::npos || close == std::string::npos) return {};
        return plist.substr(open + 8, close - open - 8);
    }
    long PendingEvents(const std::string& condition) const {
        const std::string database = (m_agent->DataDirectory() / "veyra.stats").string();
        const std::string out = Shell("sqlite3 -batch -cmd '.timeout 5000' '" + database +
                                      "' \"SELECT count(*) FROM pending_events WHERE " + condition + ";\"")
                                    .output;
        return !out.empty() && std::isdigit(static_cast<unsigned char>(out[0])) ? std::stol(out) : -1;
    }
    std::string PendingEventValues() const {
        const std::string database = (m_agent->DataDirectory() / "veyra.stats").string();
        return Shell("sqlite3 '" + database + "' 'SELECT type, vals FROM pending_events;'").output;
    }

    std::vector<pid_t> m_stopped;
};

TEST_F(LabConnectionHooksTest, DeadDatapodsEndTheTunnelWithItsEventAndEachFailedAttemptIsRecorded) {
    ASSERT_EQ(m_agent
                  ->Enroll("lab-user", {"podHost=pod.lab.test", "clientIdHost=clientid.lab.test",
                                        "eventReceiver=pod.lab.test", "privacySetting=NONE"})
                  .status,
              0);
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status() << "\n"
                                                                   << m_agent->Diagnostic();
    // The service's answer names the user; the routing policy applied after it says whose it is.
    EXPECT_TRUE(m_agent->WaitForDiagnostic("Routing Response (lab-user) - ", seconds(60))) << m_agent->Diagnostic();
    // Other programs read the interception mode while the tunnel is up.
    EXPECT_TRUE(WaitUntil([&] { return Preference("x-interceptMode") == "Full"; }, seconds(30)))
        << Preference("x-interceptMode");

    Freeze("datapod1");
    Freeze("datapod2");
    // Nothing arrives for the datapod's ping-restart period (60 s in the lab): the tunnel is dead.
    EXPECT_TRUE(m_agent->WaitForDiagnostic("Server has not sent a packet to ", seconds(120))) << m_agent->Diagnostic();
    EXPECT_NE(m_agent->Diagnostic().find("for 60 secs (last seen at "), std::string::npos) << m_agent->Diagnostic();
    EXPECT_TRUE(WaitUntil([&] { return PendingEvents("vals LIKE '%Dead peer (Last seen 60 seconds ago)%'") == 1; },
                          seconds(30)))
        << PendingEventValues();
    // Each attempt at the silent datapods fails and leaves its connection event.
    EXPECT_TRUE(WaitUntil([&] { return PendingEvents("vals LIKE '% ConnectFail %'") >= 2; }, seconds(120)))
        << PendingEventValues() << "\n"
        << m_agent->Diagnostic();
    EXPECT_NE(PendingEventValues().find("Connection failed via UDP (port 443)"), std::string::npos)
        << PendingEventValues();
    EXPECT_EQ(m_agent->Status().find("\"cs\":3"), std::string::npos) << m_agent->Status();
    EXPECT_EQ(Preference("x-interceptMode"), "NotConnected");
}

}  // namespace
}  // namespace veyra::lab
