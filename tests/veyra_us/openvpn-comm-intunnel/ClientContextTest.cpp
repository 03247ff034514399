/*
 * Runs the client context exchange and the services around it on the fixture's fakes. A test
 * scripts HTTP answers, RunOnce sends one request and handles its answer, and the results are read
 * from the services, the shared user record, the reporter and the diagnostics. RunOnce returns
 * true when the request is to be repeated and false when this exchange is over. Scripted answers
 * are used in order and the last one stays in force; with none, the request times out.
 */
#include <gtest/gtest.h>

#include "ServicesFixture.h"
#include "util/crypto_us/Encoding.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/openvpn-comm/in-tunnel/ClientContextMonitor.h"

namespace veyra::openvpn::test {
namespace {

using fakes::ScriptedHttp;

std::string B64(const std::string& text) {
    std::string out;
    EXPECT_FALSE(util::crypto::Base64Encode(text, out));
    return out;
}

// The services fixture is a separate base, so a test can also create further independent ones
// inside its body. Build is called by the tests themselves, which lets them change the fakes
// first.
struct ClientContextTest : ::testing::Test, ServicesFixture {
    std::shared_ptr<InTunnelServices> services;
    std::shared_ptr<ClientContextMonitor> monitor;
    void Build() {
        services = Make();
        // The last argument is the encoded client information, which the monitor sends unchanged
        // in its request header.
        monitor = ClientContextMonitor::Create(7, services, "Y2k=");
    }
};

TEST_F(ClientContextTest, DocumentMembersInOrderAndOptionalsLeftOut) {
    system->deviceTags = "a,b";
    // The missing middle part must be left out of the geo object, not written as null or as empty
    // text.
    system->geo = ClientContextGeo{"US", std::nullopt, "Austin"};
    auto services = Make();
    std::string encoded;
    ASSERT_TRUE(services->GetClientInfoJSON(encoded));
    std::string json;
    ASSERT_FALSE(util::crypto::Base64Decode(encoded, json));
    // The tenant id is written as text and unsigned: 4294967295 is the largest 32-bit value and
    // must not turn into -1.
    EXPECT_EQ(json, R"({"tenant-id":"4294967295","user-id":"alice","client-ip":"10.0.0.5","device-id":"machine-1",)"
                    R"("device-name":"host-1","device-type":"PC","device-tags":"a,b","agent-type":"veyr-agent",)"
                    R"("os":"architecture=x86_64 name=Linux version=6.1.0","client-sw":"1.0.0.1",)"
                    R"("geo":{"countryCode":"US","city":"Austin"}})");

    // An empty user name is replaced by a fixed one, whereas absent tags and location drop their
    // members altogether.
    facts.userName = "";
    system->deviceTags.reset();
    system->geo.reset();
    ASSERT_TRUE(Make()->GetClientInfoJSON(encoded));
    ASSERT_FALSE(util::crypto::Base64Decode(encoded, json));
    EXPECT_NE(json.find(R"("user-id":"non-interactive-user")"), std::string::npos);
    EXPECT_EQ(json.find("device-tags"), std::string::npos);
    EXPECT_EQ(json.find("geo"), std::string::npos);

    // The agent type is required, so without it no document is produced at all.
    interceptor->agentType = "";
    EXPECT_FALSE(Make()->GetClientInfoJSON(encoded));
}

TEST_F(ClientContextTest, WhoamiDocumentIsReadStrictly) {
    WhoamiDocument doc;
    // Unknown members such as x are ignored; only known members with a wrong type are errors.
    EXPECT_FALSE(ReadWhoamiDocument(R"({"user-id":"u","groups":["a","b"],"x":1})", doc));
    EXPECT_EQ(doc.user, "u");
    EXPECT_EQ(doc.groups, (std::vector<std::string>{"a", "b"}));
    // The same document object is read into again, so this shows that the user from the previous
    // read does not linger.
    EXPECT_FALSE(ReadWhoamiDocument("{}", doc));
    EXPECT_TRUE(doc.user.empty());
    // The cases are a number as user, text in place of the group list, a number inside the list,
    // an array at the top level and a trailing comma.
    for (const char* bad : {R"({"user-id":5})", R"({"groups":"a"})", R"({"groups":[1]})", "[]", R"({"a":1,})"})
        EXPECT_TRUE(ReadWhoamiDocument(bad, doc)) << bad;
}

TEST_F(ClientContextTest, AnswerWithTokenAndWhoamiEndsTheExchange) {
    settings->Set("enableAccelerationProxy", "true");
    Build();
    // Eng and eng are the same group when case is ignored. The first spelling is kept, which
    // leaves two groups of three.
    http->Answer("/", ScriptedHttp::Status(
                          200, {{kSessionTokenHeader, "tok-1"},
                                {kWhoamiHeader, B64(R"({"user-id":"alice@corp","groups":["Eng","eng","Ops"]})")}}));
    EXPECT_FALSE(monitor->RunOnce());
    const auto request = http->Requests().back();
    EXPECT_EQ(request.protocol, util::HttpProtocol::https);
    EXPECT_EQ(request.port, 443);
    EXPECT_EQ(request.headers.at(kClientInfoHeader), "Y2k=");
    // The request goes out with the token value held before the exchange; tok-1 arrives with the
    // answer and is stored only then.
    EXPECT_EQ(request.headers.at(kSessionTokenHeader), "BGOS-KW");
    EXPECT_EQ(user->GetSessionToken(), "tok-1");
    EXPECT_EQ(services->GetServiceUserName(), "alice@corp");
    EXPECT_EQ(services->GetGroupsOfInterest(), (std::vector<std::string>{"Eng", "Ops"}));
    EXPECT_EQ(services->GetUserNameFromVeyrBase64(), B64("alice@corp"));
    EXPECT_TRUE(services->ClientContextFlag());
    // One completed exchange sets off the follow-up work once: the speed test, the acceleration
    // proxy enabled above and the probes.
    EXPECT_EQ(speedtestSchedules, 1);
    EXPECT_EQ(proxyStarts, 1);
    EXPECT_TRUE(services->IsIpslaScheduled());
    const auto events = reporter->EventsOf<ConnectionEvent>();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].subEventType, "Auth");
    EXPECT_EQ(events[0].additionalInfo, "Authenticated as alice@corp");
    EXPECT_EQ(reporter->RecordsOf<RTStatsComponent::TunUsernameStats>().size(), 1u);
    EXPECT_EQ(diagnostics->Lines().back(), "Sending traffic as alice@corp");

    // The same user again: no event, no record.
    EXPECT_FALSE(monitor->RunOnce());
    EXPECT_EQ(reporter->EventsOf<ConnectionEvent>().size(), 1u);
}

TEST_F(ClientContextTest, ErrorAnswersByStatus) {
    struct Case {
        uint16_t status;
        bool again;
    };
    // A redirect and a missing page may pass, so the request is repeated. 403 and 407 end the
    // exchange, since asking again would bring the same refusal.
    for (const Case c : {Case{302, true}, Case{403, false}, Case{407, false}, Case{404, true}}) {
        // A fresh fixture for each status keeps the failure code and flag of one case from
        // satisfying the checks of the next.
        ServicesFixture f;
        auto services = f.Make();
        auto monitor = ClientContextMonitor::Create(7, services, "x");
        f.http->Answer("/", ScriptedHttp::Status(c.status));
        EXPECT_EQ(monitor->RunOnce(), c.again) << c.status;
        EXPECT_EQ(services->GetWhoamiFailureCode(), util::MakeHttpResponseError(c.status));
        EXPECT_TRUE(services->ClientContextFlag());
    }
}

TEST_F(ClientContextTest, ServerErrorsStartCheckAuthUpToTheLimit) {
    // With a limit of 2 the first two server errors return false and are counted. The third
    // returns true, and the count stays at 2.
    settings->Set("checkAuthRetryCount", "2");
    Build();
    http->Answer("/", ScriptedHttp::Status(500));
    EXPECT_FALSE(monitor->RunOnce());
    EXPECT_FALSE(monitor->RunOnce());
    EXPECT_TRUE(monitor->RunOnce());  // limit reached: just repeat
    EXPECT_EQ(monitor->ServerErrorRetries(), 2u);
}

TEST_F(ClientContextTest, TimeoutAndMissingWhoamiRecordFailures) {
    Build();
    // No answer is scripted yet, so the request runs into its time limit. The probes are scheduled
    // all the same.
    EXPECT_TRUE(monitor->RunOnce());  // hangs: timed out
    EXPECT_EQ(services->GetWhoamiFailureCode(), util::MakeErrorCode(util::eTimeout));
    EXPECT_TRUE(services->IsIpslaScheduled());

    // Changed after the services were built and still effective, so the setting is read when the
    // answer is handled.
    settings->Set("enableAccelerationProxy", "true");
    services->SetServiceUserName("old");
    // Success without the whoami header counts as not found. The old name is removed, because
    // traffic must not go on under a user the service no longer confirms.
    http->Answer("/", ScriptedHttp::Status(200));
    EXPECT_TRUE(monitor->RunOnce());
    EXPECT_EQ(services->GetWhoamiFailureCode(), util::MakeErrorCode(util::eNotFound));
    EXPECT_EQ(services->GetAcceleratedModeError(), util::MakeErrorCode(util::eNotFound));
    EXPECT_EQ(services->GetServiceUserName(), "");
    // With no name from the service, the encoded name falls back to the tunnel's own user.
    EXPECT_EQ(services->GetUserNameFromVeyrBase64(), B64("alice"));
    std::vector<InTunnelServices::StatusMessage> messages;
    services->AppendAcceleratedModeError(messages);
    services->AppendUnavailableFeatureMessages(messages);  // "Not found" adds nothing
    EXPECT_EQ(messages, (std::vector<InTunnelServices::StatusMessage>{{2, "Accelerated Mode failed (14)"}}));
}

// The whoami answer fills the tunnel's user record, which the connection manager, the bypass
// component and the status read; an answer without it empties the name there and keeps the groups.
TEST_F(ClientContextTest, WhoamiAnswerFillsTheUserRecordAndAnAnswerWithoutItEmptiesTheName) {
    Build();
    // The groups come out sorted and without duplicates: OPS repeats ops and is dropped, and Eng
    // moves to the front.
    http->Answer("/", ScriptedHttp::Status(
                          200, {{kWhoamiHeader, B64(R"({"user-id":"alice@corp","groups":["ops","Eng","OPS"]})")}}));
    http->Answer("/", ScriptedHttp::Status(200));  // the next answer carries no whoami
    EXPECT_FALSE(monitor->RunOnce());
    EXPECT_EQ(user->GetUserNameFromVeyr(), "alice@corp");
    EXPECT_EQ(user->GetGroupsOfInterest(), (std::vector<std::string>{"Eng", "ops"}));

    // A second tunnel of the same user sees the name the first one received.
    ServicesFixture other;
    // Sharing the user record is all that links the two fixtures, so the name can have come only
    // from there.
    other.user = user;
    EXPECT_EQ(other.Make()->GetServiceUserName(), "alice@corp");

    // The second answer asks for a repeat and empties the name, while the groups of the first
    // answer remain.
    EXPECT_TRUE(monitor->RunOnce());
    EXPECT_EQ(user->GetUserNameFromVeyr(), "");
    EXPECT_EQ(user->GetGroupsOfInterest(), (std::vector<std::string>{"Eng", "ops"}));
}

// Group names are compared whole, without regard to case: a NUL byte inside one does not end it.
TEST_F(ClientContextTest, GroupsThatDifferOnlyAfterANulByteStayApart) {
    Build();
    http->Answer("/",
                 ScriptedHttp::Status(200, {{kWhoamiHeader, B64(R"({"user-id":"bob@corp",)"
                                                                R"("groups":["a\u0000y","A\u0000x","a\u0000X"]})")}}));
    (void)monitor->RunOnce();
    // Three names give two groups: a, NUL, X repeats the second name in another case, while the
    // one ending in y differs after the NUL. The explicit length of 3 is needed because a string
    // built from the bare literal would stop at the NUL.
    EXPECT_EQ(user->GetGroupsOfInterest(), (std::vector<std::string>{std::string("A\0x", 3), std::string("a\0y", 3)}));
}

TEST_F(ClientContextTest, WhoamiOverrideComesOnlyFromRootPreferencesAndIsLogged) {
    Build();
    // Both sources name a user here, so the result shows which one wins.
    root->Set("whoamiResponse", B64(R"({"user-id":"override@corp"})"));
    http->Answer("/", ScriptedHttp::Status(200, {{kWhoamiHeader, B64(R"({"user-id":"service@corp"})")}}));
    EXPECT_FALSE(monitor->RunOnce());
    EXPECT_EQ(services->GetServiceUserName(), "override@corp");
    const auto lines = diagnostics->Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Using whoami reponse from prefs"), lines.end());

    // The same key in the ordinary settings is not an override.
    ServicesFixture f;
    // This fixture has the key in its ordinary settings only, and the name from the service's
    // answer stands.
    f.settings->Set("whoamiResponse", B64(R"({"user-id":"settings@corp"})"));
    auto services2 = f.Make();
    auto monitor2 = ClientContextMonitor::Create(7, services2, "x");
    f.http->Answer("/", ScriptedHttp::Status(200, {{kWhoamiHeader, B64(R"({"user-id":"service@corp"})")}}));
    EXPECT_FALSE(monitor2->RunOnce());
    EXPECT_EQ(services2->GetServiceUserName(), "service@corp");
}

TEST_F(ClientContextTest, NotificationStatus) {
    auto services = Make();
    // The status has three stages: empty while the service is not configured, Pending once it is,
    // and Connected after the client has started.
    EXPECT_EQ(services->GetNotificationServiceStatus(), "");
    notifications->configured = true;
    EXPECT_EQ(services->GetNotificationServiceStatus(), "BNS Status: Pending");
    services->StartNotificationClient();
    // A second start is a no-op; the count of created clients stays at 1.
    services->StartNotificationClient();
    EXPECT_EQ(notifications->created, 1);
    EXPECT_TRUE(notifications->last->started);
    EXPECT_EQ(services->GetNotificationServiceStatus(), "BNS Status: Connected");
    // The client is made for the tunnel's user, with the authenticated user the service named.
    EXPECT_EQ(notifications->lastTunnel.tunnelId, 7u);
    EXPECT_EQ(notifications->lastTunnel.tunnelName, "Tunnel(7)");
    EXPECT_EQ(notifications->lastTunnel.userName, "alice");

    // A recorded whoami failure makes each configured feature that depends on the user report
    // itself unavailable, here the notifications and the local proxy.
    services->SetWhoamiFailureCode(util::MakeErrorCode(util::eTimeout));
    localProxy->configured = true;
    std::vector<InTunnelServices::StatusMessage> messages;
    services->AppendUnavailableFeatureMessages(messages);
    EXPECT_EQ(messages, (std::vector<InTunnelServices::StatusMessage>{{2, "Block notifications unavailable"},
                                                                      {2, "Accelerated mode unavailable"}}));
}

// An assigned user's record names no login account: the tunnel's notices go to every status
// application of the machine (an empty user), not to a subscriber that cannot exist.
TEST_F(ClientContextTest, NoticesOfAnAssignedUsersTunnelGoToEveryStatusApplication) {
    // The record must be replaced before Make, which hands it to the services.
    user = std::make_shared<util::UserInfo>(2, "", "AU_bob", "alice", true);
    auto services = Make();
    notifications->configured = true;
    services->StartNotificationClient();
    ASSERT_EQ(notifications->created, 1);
    EXPECT_EQ(notifications->lastTunnel.userName, "");
}

TEST_F(ClientContextTest, TheNotificationClientStartsAfterWhoamiAndStopsWithTheTunnel) {
    notifications->configured = true;
    Build();
    http->Answer("/", ScriptedHttp::Status(200, {{kWhoamiHeader, B64(R"({"user-id":"bob@corp"})")}}));
    EXPECT_FALSE(monitor->RunOnce());
    ASSERT_EQ(notifications->created, 1);
    // A copy is kept because the services let go of the client on Close, and its stopped flag is
    // read after that.
    const auto client = notifications->last;
    EXPECT_TRUE(client->started);
    // The client is created with the user name from the whoami answer, which is why it cannot
    // start earlier.
    EXPECT_EQ(notifications->lastTunnel.authUserBase64, B64("bob@corp"));
    // A later whoami answer keeps the running client.
    EXPECT_FALSE(monitor->RunOnce());
    EXPECT_EQ(notifications->created, 1);
    // The tunnel closes: the client is stopped and released.
    services->Close();
    EXPECT_TRUE(client->stopped);
    EXPECT_EQ(services->GetNotificationServiceStatus(), "BNS Status: Pending");
    // A count of 3 would mean that the services still hold the client after closing.
    EXPECT_EQ(client.use_count(), 2);  // this test's copy and the fake's
}

TEST_F(ClientContextTest, PodRequestSendsTheKeyInAHeaderAndKeepsTheRegion) {
    settings->Set("podApiKey", "K3y0nlyInHeader0000000000000000ab");
    auto services = Make();
    RTStatsComponent::PodStats seen;
    http->Answer("/api/v1/", ScriptedHttp::Status(
                                 200, {}, R"({"status":"ok","source_ip":"1.2.3.4","pod":"p9","gcp_region":"r1"})"));
    EXPECT_FALSE(services->RetrievePodStats());
    const auto request = http->Requests().back();
    // The path is compared whole, so a key appended to it as a parameter would fail the test.
    EXPECT_EQ(request.path, "/api/v1/");
    EXPECT_EQ(request.headers.at(kPodApiKeyHeader), "K3y0nlyInHeader0000000000000000ab");
    EXPECT_EQ(services->GetRegion(), "r1");
    const auto events = reporter->EventsOf<ConnectionEvent>();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].podDetails, "p9");
    EXPECT_EQ(events[0].rttLatencyMs, 12u);
    EXPECT_EQ(reporter->RecordsOf<RTStatsComponent::TunConnectionStats>().back().region, "r1");
    // The first four characters stay readable and each further one becomes a star: 15 characters
    // give 4 and 11 stars, so the length still shows.
    EXPECT_EQ(MaskSecret("K3y0nlyInHeader"), "K3y0***********");
}

TEST_F(ClientContextTest, RejectedOrTimedOutPodAnswersStillRecordTheConnection) {
    auto services = Make();
    // No answer is scripted, which makes the request time out.
    EXPECT_EQ(services->RetrievePodStats(), boost::system::errc::make_error_code(boost::system::errc::timed_out));
    // One member of the wrong type rejects the whole document, so the region stays empty although
    // its own member is well formed.
    http->Answer("/api/v1/", ScriptedHttp::Status(200, {}, R"({"vip":5,"gcp_region":"r1"})"));
    EXPECT_TRUE(services->RetrievePodStats());
    EXPECT_EQ(services->GetRegion(), "");
    EXPECT_TRUE(reporter->EventsOf<ConnectionEvent>().empty());
    // Each of the two failed attempts leaves a statistics record, but no event, since there are no
    // pod details to report.
    EXPECT_EQ(reporter->RecordsOf<RTStatsComponent::TunConnectionStats>().size(), 2u);
}

TEST_F(ClientContextTest, ProbesScheduleAndMeasure) {
    auto services = Make();
    // The interval is kept within bounds: 0 is raised to 3 minutes, 500 is cut to 120 and 45 is
    // used as given.
    for (const auto& [value, minutes] : std::vector<std::pair<const char*, int>>{{"0", 3}, {"500", 120}, {"45", 45}}) {
        settings->Set("ipslaCheckFrequency", value);
        services->RunIpslaTask(false, true);
        ASSERT_TRUE(scheduler->Last());
        EXPECT_EQ(scheduler->Last()->delay, std::chrono::minutes(minutes));
        EXPECT_TRUE(scheduler->Last()->repeat);
    }
    EXPECT_TRUE(reporter->RecordsOf<RTStatsComponent::IPSLATimingInfo>().empty());  // no region yet

    http->Answer("/api/v1/", ScriptedHttp::Status(200, {}, R"({"gcp_region":"r1"})"));
    // The region has to be known first, because it forms the start of the host name that is
    // probed, here r1.
    ASSERT_FALSE(services->RetrievePodStats());
    interceptor->SetDomain("r1.speedtest.veyr-gateway.net", {"192.0.2.30"});
    http->Answer("/", ScriptedHttp::Status(200));
    services->CollectIpslaTimings();
    // Both timings are the 12 ms the fake HTTP client reports, the same figure as in the pod test.
    EXPECT_EQ(reporter->RecordsOf<RTStatsComponent::IPSLATimingInfo>().back(),
              (RTStatsComponent::IPSLATimingInfo{"r1", 12, 12}));
    const auto probe = reporter->EventsOf<IPSLALatencyEvent>().back();
    // The probe goes to the address the interceptor holds for the regional host name.
    EXPECT_EQ(probe.probeAddress, "192.0.2.30");
    EXPECT_EQ(probe.datapodName, "dp-east");
    EXPECT_EQ(probe.tunnelProtocol, "UDP");
}

}  // namespace
}  // namespace veyra::openvpn::test
