/*
 * Drives the SAML check of a tunnel's services one request at a time and reads the outcome from
 * the fakes. Each test scripts the answers for a path, calls DoCheckAuthRequest itself instead of
 * waiting for the scheduler, then looks at the interceptor's calls, the log lines and the next
 * scheduled delay. A redirect means sign-in is needed; a plain answer authenticates after a
 * redirect, but without one it only counts towards a limit. The last tests cover the check period,
 * telemetry posting and the whoami log line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "ServicesFixture.h"

namespace veyra::openvpn::test {
namespace {

using fakes::ScriptedHttp;

// Compares whole lines, so a changed word in a message fails the test. Position and repeats are
// not seen; tests that care about those compare the full list or count.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The settings are in place before a test body calls Make. Cases that build a ServicesFixture of
// their own do not get them and must set samlAuth themselves.
struct SamlCheckTest : ::testing::Test, ServicesFixture {
    SamlCheckTest() {
        settings->Set("samlAuth", "true");
        settings->Set(kPodHostSetting, "pod.test");
    }
};

TEST_F(SamlCheckTest, RedirectHoldsTrafficAndAsksForSignInThenAnAnswerAuthenticates) {
    auto services = Make();
    EXPECT_FALSE(services->IsSamlAuthSatisfied());
    http->Answer("/api/v1/check_auth", ScriptedHttp::Status(302));
    services->DoCheckAuthRequest();
    EXPECT_FALSE(services->IsSamlAuthSatisfied());
    EXPECT_EQ(interceptor->Lines(),
              (std::vector<std::string>{
                  "SetAuthenticated 0",
                  "NotifyUser Authentication Required | Veyr Agent is requesting SAML authentication | alice",
                  "AuthRequired http://pod.test/api/v1/check_auth alice"}));
    EXPECT_TRUE(Has(diagnostics->Lines(), "Waiting for user authentication (alice)"));
    ASSERT_TRUE(scheduler->Last());
    // While a sign-in is awaited the check repeats every 10 seconds; the delay is 1 second when
    // plain answers are being counted.
    EXPECT_EQ(scheduler->Last()->delay, std::chrono::seconds(10));
    EXPECT_TRUE(scheduler->Last()->repeat);
    const auto request = http->Requests().back();
    EXPECT_TRUE(request.inTunnel);
    EXPECT_EQ(request.host, "pod.test");
    EXPECT_EQ(request.port, 80);

    // A second redirect does not announce again.
    services->DoCheckAuthRequest();
    // The first redirect left three lines, so this one adds two: the sign-in request is repeated,
    // the user notification is not.
    EXPECT_EQ(interceptor->Lines().size(), 5u);
    EXPECT_EQ(interceptor->Lines().back(), "AuthRequired http://pod.test/api/v1/check_auth alice");
}

TEST_F(SamlCheckTest, AnAssignedUsersSignInPromptGoesToEveryStatusApplication) {
    // The tunnel of an assigned user: its record is "AU_" + the assigned name, no login name any
    // status application listens under.
    assigned = "bob";
    facts.userName = facts.sessionName = "AU_bob";
    user = std::make_shared<util::UserInfo>(2, "", "AU_bob", "alice", true);
    auto services = Make();
    http->Answer("/api/v1/check_auth", ScriptedHttp::Status(302));
    services->DoCheckAuthRequest();
    // The user field at the end of both prompts is empty, where an ordinary tunnel has its login
    // name. Sending AU_bob there would address nobody.
    EXPECT_EQ(interceptor->Lines(),
              (std::vector<std::string>{
                  "SetAuthenticated 0",
                  "NotifyUser Authentication Required | Veyr Agent is requesting SAML authentication | ",
                  "AuthRequired http://pod.test/api/v1/check_auth "}));
}

TEST_F(SamlCheckTest, ASignInRequestStopsTheNotificationClient) {
    notifications->configured = true;
    auto services = Make();
    services->StartNotificationClient();
    ASSERT_EQ(notifications->created, 1);
    // Keeps hold of the first client, because last refers to the new one once
    // StartNotificationClient runs again.
    const auto client = notifications->last;
    http->Answer("/api/v1/check_auth", ScriptedHttp::Status(302));
    services->DoCheckAuthRequest();
    EXPECT_TRUE(client->stopped);
    // After the sign-in a new client is made.
    services->StartNotificationClient();
    EXPECT_EQ(notifications->created, 2);
    EXPECT_FALSE(notifications->last->stopped);
}

TEST_F(SamlCheckTest, AnswerAfterRedirectAuthenticatesAndOpensTheGate) {
    auto services = Make();
    // The two answers are used in order, one for each request, and 307 has to be treated like 302.
    http->Answer("/api/v1/check_auth", ScriptedHttp::Status(307));
    http->Answer("/api/v1/check_auth", ScriptedHttp::Status(200));
    services->DoCheckAuthRequest();
    services->DoCheckAuthRequest();
    EXPECT_TRUE(services->IsSamlAuthSatisfied());
    EXPECT_EQ(interceptor->Lines().back(), "SetAuthenticated 1");
    EXPECT_TRUE(Has(diagnostics->Lines(), "Authentication succeeded (alice)"));
    EXPECT_EQ(dnsFlushes, 1);
    // The 200 was accepted because a redirect came before it, not by counting, so the counter
    // stays at zero.
    EXPECT_EQ(services->PreAuthCheckCount(), 0u);
}

TEST_F(SamlCheckTest, AnswersWithoutRedirectCountPreAuthChecksUpToTheLimit) {
    struct Case {
        const char* retryCount;
        uint32_t checks;
    };
    // A retry count of 3 is used as it stands, while 500 is cut to 120.
    for (const Case c : {Case{"3", 3}, Case{"500", 120}}) {
        // A fresh fixture for each case keeps the counter and the recorded lines of the first out
        // of the second.
        ServicesFixture f;
        f.settings->Set("samlAuth", "true");
        f.settings->Set("checkAuthRetryCount", c.retryCount);
        auto services = f.Make();
        // One scripted answer serves the whole loop: the last answer for a path is given again for
        // later requests.
        f.http->Answer("/api/v1/check_auth", ScriptedHttp::Status(200));
        // Stops one check short of the limit. With 3, checks 1 and 2 leave the gate closed and the
        // call after the loop opens it.
        for (uint32_t i = 1; i < c.checks; ++i) {
            services->DoCheckAuthRequest();
            ASSERT_FALSE(services->IsSamlAuthSatisfied()) << i;
            ASSERT_EQ(f.scheduler->Last()->delay, std::chrono::seconds(1));
        }
        services->DoCheckAuthRequest();
        EXPECT_TRUE(services->IsSamlAuthSatisfied()) << c.retryCount;
        EXPECT_EQ(services->PreAuthCheckCount(), c.checks);
        EXPECT_TRUE(Has(f.diagnostics->Lines(), "SAML authentication never requested - continuing as alice"));
        EXPECT_FALSE(services->IsCheckScheduled());
    }
}

TEST_F(SamlCheckTest, TimeoutsAndUnreachablePodHostNeverAuthenticate) {
    // With a limit of 2, the ten failed checks below would open the gate if even two of them
    // counted.
    settings->Set("checkAuthRetryCount", "2");
    auto services = Make();
    // No answer at all (the request hangs), then refused connections: none of them counts.
    for (int i = 0; i < 5; ++i) services->DoCheckAuthRequest();
    http->Answer("/api/v1/check_auth", ScriptedHttp::Refused());
    for (int i = 0; i < 5; ++i) services->DoCheckAuthRequest();
    EXPECT_FALSE(services->IsSamlAuthSatisfied());
    EXPECT_EQ(services->PreAuthCheckCount(), 0u);
    EXPECT_TRUE(services->IsCheckScheduled());
    EXPECT_EQ(scheduler->Last()->delay, std::chrono::seconds(10));
    // Looks at the whole history, so a gate that opened briefly and closed again would also fail.
    for (const auto& line : interceptor->Lines()) EXPECT_NE(line, "SetAuthenticated 1");
    EXPECT_EQ(dnsFlushes, 0);
}

TEST_F(SamlCheckTest, DefaultHeaderFalseAuthenticatesAtOnce) {
    auto services = Make();
    // With this header a first 200 is enough: no redirect is needed and no checks are counted, and
    // the log reports success, not that sign-in was never requested.
    http->Answer("/api/v1/check_auth", ScriptedHttp::Status(200, {{"x-ferrant-default", "No"}}));
    services->DoCheckAuthRequest();
    EXPECT_TRUE(services->IsSamlAuthSatisfied());
    EXPECT_TRUE(Has(diagnostics->Lines(), "Authentication succeeded (alice)"));
}

TEST_F(SamlCheckTest, SystemTunnelWithMultipleUsersSkipsTheCheck) {
    settings->Set("multipleConcurrentUsers", "true");
    facts.interactiveUser = false;
    auto services = Make();
    services->DoCheckAuthRequest();
    // Other requests are allowed here; only the check itself must not be sent.
    for (const auto& request : http->Requests()) EXPECT_NE(request.path, "/api/v1/check_auth");
    EXPECT_TRUE(services->IsSamlAuthSatisfied());
    EXPECT_EQ(interceptor->Lines(), std::vector<std::string>{"SetAuthenticated 1"});

    // An interactive user's flag is not sent with multiple users on.
    ServicesFixture g;
    g.settings->Set("multipleConcurrentUsers", "true");
    // This local is a services object and hides the fixture's UserInfo of the same name.
    auto user = g.Make();
    user->SetSamlAuthState(false);
    EXPECT_TRUE(g.interceptor->Lines().empty());
}

TEST_F(SamlCheckTest, PeriodUsesTheTunnelsOwnGeneratorWithinItsBounds) {
    auto services = Make();
    EXPECT_EQ(services->GetSAMLAuthCheckPeriod(), 10);  // not authenticated yet
    // The samlAuthCheck setting matters only from here on, since an unauthenticated tunnel gets
    // the fixed 10 seconds.
    services->SetSamlAuthState(true);
    struct Case {
        const char* minutes;
        int64_t low, high;
        const char* line;
    };
    // The period is the setting in seconds, give or take 60. 5 minutes is 300, so 240 to 360; 30
    // minutes is 1800, so 1740 to 1860; 1 minute is first raised to 2, so 60 to 180. A null line
    // means that no message is checked.
    for (const Case c :
         {Case{"1", 60, 180, "** samlAuthCheck value was too low, using 2 minutes"}, Case{"5", 240, 360, nullptr},
          Case{"30", 1740, 1860, "** Using samlAuthCheck period of 30 minutes"}}) {
        settings->Set("samlAuthCheck", c.minutes);
        std::set<int64_t> seen;
        for (uint32_t seed = 0; seed < 200; ++seed) {
            services->SeedForTest(seed);
            const int64_t period = services->GetSAMLAuthCheckPeriod();
            EXPECT_GE(period, c.low);
            EXPECT_LE(period, c.high);
            seen.insert(period);
        }
        // Each range holds 121 whole seconds. More than 50 different values from 200 seeds shows
        // that the period really varies and is not stuck near one value.
        EXPECT_GT(seen.size(), 50u) << c.minutes;
        if (c.line) {
            EXPECT_TRUE(Has(diagnostics->Lines(), c.line));
        }
    }
    // The process-wide generator is not reseeded: its sequence is unchanged by the calls.
    std::srand(1234);
    const int first = std::rand();
    std::srand(1234);
    // Had this call drawn from or reseeded std::rand, the next draw would differ from first.
    services->GetSAMLAuthCheckPeriod();
    EXPECT_EQ(std::rand(), first);
}

TEST_F(SamlCheckTest, TelemetryPostsThroughTheTunnelAndReportsTimeouts) {
    auto services = Make();
    bool timedOut = false;
    EXPECT_TRUE(services->TryToPostReportableEvents("[]", timedOut));  // no receiver: handled
    EXPECT_TRUE(http->Requests().empty());

    settings->Set("eventReceiver", "events.test");
    EXPECT_FALSE(services->TryToPostReportableEvents("[1]", timedOut));  // hangs
    EXPECT_TRUE(timedOut);
    http->Answer("/api/v1/telemetry/", ScriptedHttp::Status(200));
    EXPECT_TRUE(services->TryToPostReportableEvents("[2]", timedOut));
    // The earlier timeout left the flag true, so the call must clear it on success and not just
    // set it on failure.
    EXPECT_FALSE(timedOut);
    const auto request = http->Requests().back();
    EXPECT_EQ(request.method, util::HttpMethod::POST);
    EXPECT_EQ(request.protocol, util::HttpProtocol::https);
    EXPECT_EQ(request.port, 443);
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_EQ(request.body.value_or(""), "[2]");

    // A 400 counts as handled just as a 200 does, while a 500 reports the events as not handled
    // without being a timeout.
    for (const auto& [status, handled] : std::vector<std::pair<uint16_t, bool>>{{400, true}, {500, false}}) {
        ServicesFixture g;
        g.settings->Set("eventReceiver", "events.test");
        g.http->Answer("/api/v1/telemetry/", ScriptedHttp::Status(status));
        EXPECT_EQ(g.Make()->TryToPostReportableEvents("[]", timedOut), handled) << status;
    }
}

TEST_F(SamlCheckTest, WhoamiFailureIsLoggedOnce) {
    auto services = Make();
    services->SetWhoamiFailureCode(util::MakeHttpResponseError(503));
    services->SetWhoamiFailureCode(util::MakeHttpResponseError(503));
    const auto lines = diagnostics->Lines();
    // Counts the lines, since Has would also pass if the repeated failure had been logged twice.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Whoami request failed (503), will reattempt"), 1);
}

}  // namespace
}  // namespace veyra::openvpn::test
