// Lookups against the cloud emulator: both request versions, errors, proxies, time-outs and the
// fallbacks.
#include <boost/algorithm/string/predicate.hpp>

#include "tests/veyra_us/tolk-comm/TolkFixture.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/obfuscation_us/Obfuscation.h"

namespace veyra {
namespace {

namespace js = boost::json;
using test::Answer;
using test::TextAnswer;

// The same code follows a bad status, a time-out and an unparsable answer, so the tests tell the
// causes apart by log lines.
const auto kFailed = util::MakeErrorCode(util::eTolkCommFailed);

// Three lookups on one client show that the request version follows the presence of a bearer
// token. The v1 route holds one answer but serves the first and the third lookup, so the emulator
// repeats a route's last answer.
TEST_F(TolkFixture, VersionOneAndVersionTwoAnswers) {
    m_emulator->SetScenario(
        js::object{{"routes", js::object{{"v1", js::array{Answer(200, Body("dp-v1", "192.0.2.1"))}},
                                         {"v2", js::array{Answer(200, Body("dp-v2", "192.0.2.2"))}}}}});
    m_config->Set("deviceTags", "sales:emea");
    Start();
    ASSERT_EQ(Lookup(), eTolkResultSuccess);
    EXPECT_FALSE(m_tolk->GetLastError().failed());
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("path").as_string(), "/tolk/rest/v1/connectionLookup/qm");
    EXPECT_EQ(requests[0].at("query").as_string(), "customerId=1234&deviceId=machine-1&os=macos");
    EXPECT_EQ(Header(requests[0], "Authorization"), "<none>");
    // The setting separates tags with a colon, the header with a comma.
    EXPECT_EQ(Header(requests[0], "X-Veyr-Client-Tags"), "sales,emea");
    std::vector<config::DatapodConnectionListItem> list;
    m_tolk->GetConnectList(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "dp-v1");
    EXPECT_EQ(m_peers->Count("local segments"), 1);
    EXPECT_EQ(m_tolk->GetLookupVersion(), 1);
    EXPECT_TRUE(std::filesystem::exists(m_dir / "data/crcl.lic"));
    EXPECT_TRUE(std::filesystem::exists(m_dir / "data/cr.lic"));

    // With a bearer token: version 2 with the token, which then counts as accepted.
    {
        // The client reads this object from its own threads, and the fields are written here
        // directly, so the lock has to be taken by hand. Under one lock the client sees the four
        // changes together.
        std::lock_guard lock(m_config->m);
        m_config->bearerToken = "tok-secret-v2";
        m_config->settings["deviceTags"] = "";
        m_config->settings["tamperProtection"] = "false";
        m_config->settings["machineID"] = "";
    }
    ASSERT_EQ(Lookup(), eTolkResultSuccess);
    requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].at("path").as_string(), "/tolk/rest/v2/agentConfig");
    // An empty machineID leaves deviceId out of the query altogether, and empty deviceTags leave
    // out the tags header.
    EXPECT_EQ(requests[1].at("query").as_string(), "customerId=1234&os=macos&verboseLogging=true");
    EXPECT_EQ(Header(requests[1], "Authorization"), "Bearer tok-secret-v2");
    EXPECT_EQ(Header(requests[1], "X-Veyr-Client-Tags"), "<none>");
    // The successful answer is what confirms the token. Status401RenewsTheBearerToken shows how a
    // 401 is handled differently for confirmed and unconfirmed tokens.
    EXPECT_TRUE(m_config->IsBearerTokenConfirmed());
    list.clear();
    m_tolk->GetConnectList(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "dp-v2");
    // The token went out in a header, yet no trace line may show it.
    EXPECT_TRUE(m_sink.LinesContaining("tok-secret-v2").empty());

    // Back to version 1 when the token is gone: no Authorization header is left over.
    {
        std::lock_guard lock(m_config->m);
        m_config->bearerToken.clear();
    }
    ASSERT_EQ(Lookup(), eTolkResultSuccess);
    EXPECT_EQ(Header(Requests().at(2), "Authorization"), "<none>");
}

TEST_F(TolkFixture, DatapodOverrideStandsInForTheList) {
    // The second answer is a 500, so the second lookup can only succeed because of the override.
    m_emulator->SetRoute("v1", js::array{Answer(200, Body("dp-1", "192.0.2.1")), Answer(500, js::object{})});
    m_config->Set("dpOverride", "203.0.113.9");
    Start();
    ASSERT_EQ(Lookup(), eTolkResultSuccess);
    std::vector<config::DatapodConnectionListItem> list;
    m_tolk->GetConnectList(list);
    ASSERT_EQ(list.size(), 1u);
    // The override appears as a single entry named after its address. The received list is kept
    // beside it, which the last step of this test relies on.
    EXPECT_EQ(list[0].name, "OVR(203.0.113.9)");
    EXPECT_EQ(list[0].isOverride, 1);
    // A failed lookup counts as success while the override is set.
    ASSERT_EQ(Lookup(), eTolkResultSuccess);
    EXPECT_FALSE(m_tolk->GetLastError().failed());
    EXPECT_TRUE(DiagnosticHas("Tolk request failed but dpOverride is set, continue..."));
    // A word that is no address falls back to the received list.
    m_config->Set("dpOverride", "not-an-address");
    list.clear();
    m_tolk->GetConnectList(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "dp-1");
}

TEST_F(TolkFixture, Http400ThroughProxyMakesTheNextAttemptDirect) {
    test::TinyProxy proxy(m_dir);
    platform::SystemProxyConfig config;
    config.https = platform::ProxyServer{"127.0.0.1", static_cast<double>(proxy.Port())};
    m_proxies->SetConfig(config);
    // The empty body matters: a 400 through a proxy that carries no valid error document is put
    // down to the proxy and not to the service.
    m_emulator->SetRoute("v1", js::array{TextAnswer(400, ""), Answer(200, Body("dp-1", "192.0.2.1"))});
    Start();
    ASSERT_EQ(Lookup(), eTolkResultFailed);
    EXPECT_EQ(m_tolk->GetLastError(), kFailed);
    // One failed request puts the count at 5, so the next pass goes direct without trying the
    // proxy four more times.
    EXPECT_EQ(m_tolk->GetFailureCount(), 5u);
    EXPECT_EQ(m_sink.LinesContaining("Proxy was used but response from Tolk was not a valid error response").size(),
              1u);
    // The monitor was woken, but the retry waits for the next timeout and goes direct.
    ASSERT_EQ(TimedPass(), eTolkResultSuccess);
    EXPECT_TRUE(DiagnosticHas("Attempting direct Tolk request after 400 received through a proxy"));
    EXPECT_EQ(m_tolk->GetProxyUsed(), nullptr);
    EXPECT_TRUE(HasState(2, "Connected to Tolk direct after failure to contact proxy server"));
    EXPECT_EQ(m_tolk->GetFailureCount(), 0u);
    // Two lookups but one CONNECT: the second one didn't touch the proxy.
    EXPECT_EQ(proxy.CountRequests("CONNECT"), 1);
}

TEST_F(TolkFixture, ProxyIsRecordedAndAFailingProxyIsLeftAfterTheFailureLimit) {
    test::TinyProxy proxy(m_dir);
    platform::SystemProxyConfig config;
    config.https = platform::ProxyServer{"127.0.0.1", static_cast<double>(proxy.Port())};
    m_proxies->SetConfig(config);
    m_emulator->SetRoute("v1", js::array{Answer(200, Body("dp-1", "192.0.2.1"))});
    Start();
    ASSERT_EQ(Lookup(), eTolkResultSuccess);
    const auto used = m_tolk->GetProxyUsed();
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(used->port, proxy.Port());
    EXPECT_EQ(m_peers->Count("lookup proxy true"), 1);
    EXPECT_TRUE(HasState(3, "Proxy at 127.0.0.1:" + std::to_string(proxy.Port()) + " was used to contact Tolk"));

    // A proxy that refuses connections: two failures, then the direct attempt succeeds.
    config.https = platform::ProxyServer{"127.0.0.1", static_cast<double>(test::FreePort())};
    m_proxies->SetConfig(config);
    m_config->Set("maxTolkFailuresBeforeDirect", "2");
    // The value is 1 here. It stays 1 through both refusals, becomes 2 with the direct attempt,
    // and stays 2 on the last timed pass, which has nothing to retry.
    const size_t before = Requests().size();
    ASSERT_EQ(Lookup(), eTolkResultFailed);
    EXPECT_EQ(m_tolk->GetLastError(), kFailed);
    ASSERT_EQ(TimedPass(), eTolkResultFailed);
    // The count has now reached the limit of 2, which is what sends the next pass direct. The
    // count is compared before an attempt, so the second failure itself still went to the proxy.
    EXPECT_EQ(m_tolk->GetFailureCount(), 2u);
    EXPECT_EQ(Requests().size(), before);
    ASSERT_EQ(TimedPass(), eTolkResultSuccess);
    EXPECT_EQ(Requests().size(), before + 1);
    EXPECT_TRUE(DiagnosticHas("Attempting direct Tolk request after 2 failures"));
    EXPECT_TRUE(HasState(2, "Connected to Tolk direct after failure to contact proxy server"));
    // After a success the monitor stays quiet on its timer.
    ASSERT_EQ(TimedPass(), eTolkResultSuccess);
    EXPECT_EQ(Requests().size(), before + 1);
}

TEST_F(TolkFixture, Status401RenewsTheBearerToken) {
    // The first v2 answer carries a full error document, whose three members must show up in the
    // trace line checked below.
    m_emulator->SetScenario(js::object{
        {"routes",
         js::object{{"v2", js::array{Answer(401, js::object{{"code", 401}, {"type", "AUTH"}, {"message", "expired"}}),
                                     Answer(200, Body("dp-2", "192.0.2.2"))}},
                    {"v1", js::array{Answer(200, Body("dp-1", "192.0.2.1"))}}}}});
    {
        std::lock_guard lock(m_config->m);
        // This token was never confirmed. A 401 then drops it and records a reason for using
        // version 1, and the attempt to get a new one is logged as failed.
        m_config->bearerToken = "never-accepted";
    }
    Start();
    ASSERT_EQ(Lookup(), eTolkResultFailed);
    EXPECT_EQ(m_sink.LinesContaining("Tolk: error response - code:401  type:AUTH  message:expired").size(), 1u);
    EXPECT_EQ(m_config->versionReason, "Using Tolkv1 (bad bearer token)");
    EXPECT_TRUE(m_config->bearerExpired);
    EXPECT_TRUE(m_config->bearerToken.empty());
    EXPECT_TRUE(DiagnosticHas("New Bearer token for Tolkv2 failed"));
    // The retry uses version 1.
    ASSERT_EQ(TimedPass(), eTolkResultSuccess);
    EXPECT_EQ(Requests().back().at("path").as_string(), "/tolk/rest/v1/connectionLookup/qm");

    // A token that had been accepted: only the token is renewed; version 2 again with the new one.
    m_emulator->SetRoute("v2", js::array{TextAnswer(401, ""), Answer(200, Body("dp-2", "192.0.2.2"))});
    {
        std::lock_guard lock(m_config->m);
        m_config->bearerToken = "accepted-before";
        // The confirmed flag selects the other path: the client stays on version 2, and
        // enrollmentBearer supplies the new token. The old reason is cleared so that a newly
        // written one would be noticed.
        m_config->bearerConfirmed = true;
        m_config->enrollmentBearer = "fresh-token";
        m_config->versionReason.clear();
    }
    ASSERT_EQ(Lookup(), eTolkResultFailed);
    EXPECT_TRUE(m_config->versionReason.empty());
    // The first half left this flag true and the block above doesn't reset it, so the client's
    // later run must have cleared it.
    EXPECT_FALSE(m_config->bearerExpired);
    // The 401 lookup itself still ends as failed; the fresh token is first used by the timed
    // retry.
    ASSERT_EQ(TimedPass(), eTolkResultSuccess);
    EXPECT_EQ(Header(Requests().back(), "Authorization"), "Bearer fresh-token");
    for (const char* secret : {"never-accepted", "accepted-before", "fresh-token"})
        EXPECT_TRUE(m_sink.LinesContaining(secret).empty()) << secret;
}

// No token was sent, so there is nothing to renew. The failure is logged with ec 0, since an HTTP
// answer did arrive, and no version reason is recorded.
TEST_F(TolkFixture, Status401OnVersionOneIsAnOrdinaryFailure) {
    m_emulator->SetRoute("v1", js::array{TextAnswer(401, "")});
    Start();
    ASSERT_EQ(Lookup(), eTolkResultFailed);
    EXPECT_TRUE(m_config->versionReason.empty());
    EXPECT_TRUE(DiagnosticHas("Tolk failed (ec: 0 - "));
}

TEST_F(TolkFixture, TimeOutIsAFailure) {
    m_emulator->SetRoute("v1", js::array{js::object{{"hang", true}}});
    m_config->Set("tolkRequestTimeout", "3");
    Start();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Lookup(), eTolkResultFailed);
    // The limit is set to 3 seconds. The check asks for 2.5, which leaves room for timer rounding
    // but still rules out a failure that came at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    EXPECT_EQ(m_tolk->GetLastError(), kFailed);
    // A time-out reaches the client as downloader error -1001, logged once for the one attempt.
    EXPECT_EQ(m_sink.LinesContaining("Tolk: downloader failed with error: -1001").size(), 1u);
}

TEST_F(TolkFixture, UnparsableAnswerFailsAndFallsBackToTheCache) {
    m_emulator->SetRoute("v1", js::array{Answer(200, Body("dp-1", "192.0.2.1")), TextAnswer(200, "<html>oops</html>")});
    // With a limit of 1 the steps are short: the first failure reaches the limit, the next pass
    // goes direct, and once that fails too the pass after it turns to the cache.
    m_config->Set("maxTolkFailuresBeforeDirect", "1");
    Start();
    ASSERT_EQ(Lookup(), eTolkResultSuccess);
    // The unparsable answer ends the lookup as a failure, not "in progress".
    ASSERT_EQ(Lookup(), eTolkResultFailed);
    EXPECT_EQ(m_tolk->GetLastError(), kFailed);
    EXPECT_EQ(m_tolk->GetFailureCount(), 1u);
    ASSERT_EQ(TimedPass(), eTolkResultFailed);   // the direct attempt
    ASSERT_EQ(TimedPass(), eTolkResultSuccess);  // the cache
    EXPECT_TRUE(HasState(2, "Using connections from cache"));
    // The list came once: no previous list in memory, so the file cache stands in.
    EXPECT_TRUE(DiagnosticHas("Tolk: Using CL from file cache"));
    std::vector<config::DatapodConnectionListItem> list;
    m_tolk->GetConnectList(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "dp-1");
}

TEST_F(TolkFixture, CachesSurviveARestart) {
    js::array datapods;
    for (int i = 0; i < 40; ++i)
        datapods.push_back(js::object{{"name", "datapod-" + std::to_string(i)},
                                      {"IP", "192.0.2." + std::to_string(i + 1)},
                                      {"host", "dp" + std::to_string(i) + ".example.invalid"},
                                      {"dc", "DC" + std::to_string(i)}});
    js::object body{{"connectList", datapods},
                    {"sysConfig", js::object{{"disableReasons", js::array{"Maintenance", "Travel"}}}}};
    m_emulator->SetRoute("v1", js::array{Answer(200, body), Answer(503, js::object{})});
    Start();
    ASSERT_EQ(Lookup(), eTolkResultSuccess);
    EXPECT_GT(std::filesystem::file_size(m_dir / "data/crcl.lic"), 1024u);
    // The first client must be gone before Start makes the second, as both use the same data
    // directory.
    m_tolk->Shutdown();
    m_tolk.reset();

    // A new agent run: nothing in memory, the service unavailable.
    m_config = std::make_shared<test::InMemoryTolkConfig>();
    m_config->Set("custID", "1234");
    m_config->Set("tolkhost", m_emulator->Host());
    m_config->Set("maxTolkFailuresBeforeDirect", "1");
    Start();
    ASSERT_EQ(Lookup(), eTolkResultFailed);
    ASSERT_EQ(TimedPass(), eTolkResultFailed);
    ASSERT_EQ(TimedPass(), eTolkResultSuccess);
    EXPECT_TRUE(DiagnosticHas("Tolk: Using CL from file cache"));
    EXPECT_TRUE(HasState(2, "Error retrieving connection information (0)"));
    std::vector<config::DatapodConnectionListItem> list;
    m_tolk->GetConnectList(list);
    // All forty entries come back in order and with their host, not only the name and address.
    ASSERT_EQ(list.size(), 40u);
    EXPECT_EQ(list[39].name, "datapod-39");
    EXPECT_EQ(list[39].host, "dp39.example.invalid");
    EXPECT_EQ(m_config->disableReasons, (std::vector<std::string>{"Maintenance", "Travel"}));
}

TEST_F(TolkFixture, CacheFailuresEndInNoConnectList) {
    m_emulator->SetRoute("v1", js::array{Answer(503, js::object{})});
    m_config->Set("maxTolkFailuresBeforeDirect", "1");
    Start();
    // Runs the whole sequence for a limit of 1: the ordinary attempt, the direct one, then the
    // cache, whose result is returned. EXPECT is used because gtest's ASSERT macros need a
    // function that returns void.
    auto failThreeTimes = [&] {
        EXPECT_EQ(Lookup(), eTolkResultFailed);
        EXPECT_EQ(TimedPass(), eTolkResultFailed);
        return TimedPass();
    };
    ASSERT_EQ(failThreeTimes(), eTolkResultNoConnectList);
    EXPECT_EQ(m_sink.LinesContaining("Error: Could not locate file").size(), 2u);  // dr.lic and crcl.lic
    // Without a usable list the monitor waits for the next forced request.
    const size_t requests = Requests().size();
    ASSERT_EQ(TimedPass(), eTolkResultNoConnectList);
    EXPECT_EQ(Requests().size(), requests);

    // An empty list in the cache.
    ASSERT_FALSE(util::crypto::WriteObfuscatedTextToFile(m_dir / "data/crcl.lic", "[]"));
    // The forced request inside the helper starts the sequence afresh, even though the last run
    // ended without a list.
    ASSERT_EQ(failThreeTimes(), eTolkResultNoConnectList);
    EXPECT_TRUE(DiagnosticHas("Tolk: CL cache found, but was empty"));
    // A cache beyond 1 MiB is not read.
    ASSERT_FALSE(util::crypto::WriteObfuscatedTextToFile(m_dir / "data/crcl.lic", std::string(1100 * 1024, ' ')));
    ASSERT_EQ(failThreeTimes(), eTolkResultNoConnectList);
    EXPECT_FALSE(m_sink.LinesContaining("File is too large, won't attempt to read").empty());
}

// The emulator answers 500 throughout. Only the state reported by the peers changes, and it
// decides which result the failure is turned into, while the last error stays the same.
TEST_F(TolkFixture, NetworkStateDecidesTheFailure) {
    m_emulator->SetRoute("v1", js::array{Answer(500, js::object{})});
    Start();
    m_peers->networkState = util::NetworkState::Disconnected;
    ASSERT_EQ(Lookup(), eTolkNoNetwork);
    EXPECT_EQ(m_tolk->GetLastError(), kFailed);
    m_peers->networkState = util::NetworkState::Captive;
    ASSERT_EQ(TimedPass(), eTolkResultCaptiveNetwork);
    std::vector<TolkState> messages;
    m_tolk->AddTolkResultMessage(messages);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Captive network detected");
    EXPECT_TRUE(DiagnosticHas("No network connectivity during Tolk check (captive network)"));
}

TEST_F(TolkFixture, UnsetCustomerIdIsAConfigurationError) {
    // The largest 32-bit unsigned value counts as not configured.
    m_config->Set("custID", "4294967295");
    Start();
    m_tolk->RequestTolkCheck();
    // The result is there as soon as the request returns, so neither Lookup nor a wait is needed.
    // The empty request list below shows that nothing was sent.
    EXPECT_EQ(m_tolk->GetTolkResult(), eTolkResultDefaultCustomerId);
    EXPECT_EQ(m_tolk->GetLastError(), kFailed);
    EXPECT_TRUE(DiagnosticHas("Customer ID is not configured"));
    // Searched only after the line above has been seen in the file, so the log has been written by
    // then.
    EXPECT_EQ(DiagnosticLog().find("Configuration tampering detected"), std::string::npos);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(TolkFixture, PlainHttpOverrideUrlIsRefused) {
    m_emulator->SetScenario(
        js::object{{"routes", js::object{{"v1", js::array{Answer(200, Body("dp-1", "192.0.2.1"))}},
                                         {"v2", js::array{Answer(200, Body("dp-2", "192.0.2.2"))}}}}});
    // Nothing listens on this port, so if the override were used the lookup would fail. Success
    // with one request at the emulator shows that the client went on with its ordinary URL.
    m_config->Set("tolkurl", "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/tolk");
    {
        std::lock_guard lock(m_config->m);
        m_config->bearerToken = "secret-token";
    }
    Start();
    ASSERT_EQ(Lookup(), eTolkResultSuccess);
    EXPECT_TRUE(DiagnosticHas("refused: only https is allowed"));
    ASSERT_EQ(Requests().size(), 1u);
    // With the test setting the override is used, as version 1 without the token.
    m_config->Set("allowPlainHttpTolkUrl", "true");
    m_config->Set("tolkurl", "https://" + m_emulator->Host() + "/tolk/rest/v1/connectionLookup/qm");
    ASSERT_EQ(Lookup(), eTolkResultSuccess);
    ASSERT_EQ(Requests().size(), 2u);
    // The override URL is used exactly as given, with no customer or device parameters added. The
    // token is still set at this point but is withheld.
    EXPECT_EQ(Requests()[1].at("query").as_string(), "");
    EXPECT_EQ(Header(Requests()[1], "Authorization"), "<none>");
    EXPECT_EQ(m_tolk->GetLookupVersion(), 1);
}

TEST_F(TolkFixture, LocalFileAnswer) {
    // Blank space and line breaks around the document are accepted.
    test::WriteFileText(m_dir / "answer.json", "  \n" + js::serialize(Body("dp-file", "192.0.2.9")) + "\n ");
    // The scheme is in capitals on purpose: it has to be recognised in that form too.
    m_config->Set("tolkurl", "FILE://" + (m_dir / "answer.json"));
    Start();
    ASSERT_EQ(Lookup(), eTolkResultSuccess);
    std::vector<config::DatapodConnectionListItem> list;
    m_tolk->GetConnectList(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "dp-file");
    // One byte more than 4096 is already refused.
    test::WriteFileText(m_dir / "answer.json", std::string(4097, ' '));
    // Only the log line matters here, and DiagnosticHas polls for it, so the test doesn't wait for
    // the lookup.
    m_tolk->RequestTolkCheck();
    EXPECT_TRUE(DiagnosticHas("Tolk file is too large, won't attempt to read"));
}

}  // namespace
}  // namespace veyra
