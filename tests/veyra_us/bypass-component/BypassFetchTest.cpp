// The routing-policy fetch against the cloud emulator: versions, ETags, 304, 401 and overrides.
#include <stdlib.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json.hpp>
#include <fstream>

#include "tests/veyra_us/bypass-component/BypassFixture.h"

namespace veyra {
namespace {

using test::Answer;
using test::TextAnswer;

// Runs the component against an emulated service that records its requests, so a test can check
// both what was asked for and what was applied. Most tests call RunMonitor once for each round of
// checking, which leaves the timing in their hands.
class BypassFetchTest : public BypassFixture {
protected:
    void SetUp() override {
        BypassFixture::SetUp();
        StartEmulator();
    }
    BypassComponent& StartWithLookup() {
        Start();
        // Reports that the lookup has answered and that no proxy was used. Until this is known the
        // monitor sends no request, as the last test shows.
        m_component->SetLookupProxyUsed(false);
        return *m_component;
    }
    // A 200 answer with one bypass domain. With a null etag the key is left out, so the emulator
    // is given no tag for this answer.
    static boost::json::object Policy(const char* domain, const char* etag = nullptr) {
        boost::json::object answer = Answer(200, boost::json::object{{"bypassDomains", boost::json::array{domain}}});
        if (etag) answer["etag"] = etag;
        return answer;
    }
    std::string Header(const boost::json::object& request, const std::string& name) {
        for (const auto& h : request.at("headers").as_object())
            if (boost::iequals(std::string(h.key()), name)) return std::string(h.value().as_string());
        return "<none>";
    }
    std::vector<boost::json::object> Requests() { return m_emulator->Requests(); }
    std::string Path(size_t index) { return std::string(Requests().at(index).at("path").as_string()); }
    // Opens a cache of its own on the same directory and configuration, so it sees what was
    // written to disk and not what the component holds in memory.
    bool CacheLoads(std::string& text) {
        PolicyCache cache(m_dir / "data", *m_config);
        return cache.LoadBypassListsFromCacheFile(text);
    }
};

TEST_F(BypassFetchTest, VersionOneAnswerIsAppliedCachedAndItsEtagAskedForNextTime) {
    m_emulator->SetRoute("bypass-v1", {Policy("one.example", "\"e1\"")});
    m_config->Set("deviceTags", "a,b");
    // Drops any component that already exists, so the next one is created with the device tags in
    // the configuration.
    m_component.reset();
    StartWithLookup();
    m_component->SetClientInfoResponse("ugi-value");
    m_component->RunMonitor(false);
    ASSERT_EQ(Requests().size(), 1u);
    const auto first = Requests().at(0);
    EXPECT_EQ(std::string(first.at("path").as_string()), "/tolk/rest/v1/bypassLookup");
    EXPECT_EQ(std::string(first.at("query").as_string()),
              "deviceType=Qm&customerId=1234&deviceId=machine-1&os=macos&features=upp,v6b");
    EXPECT_EQ(Header(first, "If-None-Match"), "<none>");
    // No token is configured, which selects version one of the request, and that goes out without
    // an Authorization header.
    EXPECT_EQ(Header(first, "Authorization"), "<none>");
    EXPECT_EQ(Header(first, "X-Veyr-Client-UGI"), "ugi-value");
    EXPECT_EQ(Header(first, "X-Veyr-Client-Tags"), "a,b");
    EXPECT_EQ(Header(first, "X-SkipCertValidation"), "<none>");  // an option of the transport only
    EXPECT_TRUE(m_component->ShouldDomainBeBypassed("www.one.example"));
    // The tag is stored with its quotes, so it can be sent back unchanged in If-None-Match on the
    // next round.
    EXPECT_EQ(m_config->Get("BETG"), "\"e1\"");
    std::string cached;
    ASSERT_TRUE(CacheLoads(cached));
    EXPECT_NE(cached.find("one.example"), std::string::npos);
    EXPECT_NE(std::find(m_peers->Commands().begin(), m_peers->Commands().end(), "intercept mode 0"),
              m_peers->Commands().end());

    // The same ETag again: 304, nothing is applied.
    m_peers->TakeCommands();
    // The stored tag makes the server answer 304 without a body. The policy in force must survive
    // that, so the domain is checked again after the round.
    m_component->RunMonitor(false);
    ASSERT_EQ(Requests().size(), 2u);
    EXPECT_EQ(Header(Requests().at(1), "If-None-Match"), "\"e1\"");
    EXPECT_TRUE(TraceHas("Received a 304 - bypass lists have not changed"));
    EXPECT_TRUE(m_peers->Commands().empty());
    EXPECT_TRUE(m_component->ShouldDomainBeBypassed("www.one.example"));
}

TEST_F(BypassFetchTest, CachedPolicyIsAppliedAtStartBeforeAnyRequest) {
    // A temporary cache writes the file before the component exists, as an earlier run would have
    // done.
    PolicyCache(m_dir / "data", *m_config).WriteToCacheFile(R"({"bypassDomains": ["cached.example"]})");
    m_config->Set("BETG", "\"old\"");
    Start();
    EXPECT_TRUE(m_component->ShouldDomainBeBypassed("cached.example"));
    EXPECT_TRUE(DiagnosticHas("Routing Response (cached) - "));
    // The cached document was usable, so its tag stays valid and the next request can still be
    // answered with 304.
    EXPECT_EQ(m_config->Get("BETG"), "\"old\"");
    EXPECT_TRUE(Requests().empty());

    // A damaged cache gives no policy and a request for a full document.
    ::truncate((m_dir / "data/bl.lic").c_str(), 3);
    // The cache is read at the start, so the component has to be created anew to meet the damaged
    // file.
    m_component.reset();
    Start();
    EXPECT_FALSE(m_component->ShouldDomainBeBypassed("cached.example"));
    // The tag must go together with the document. If it were kept, the server could answer 304 and
    // the agent would be left without any policy.
    EXPECT_EQ(m_config->Get("BETG"), "");
}

TEST_F(BypassFetchTest, AnAnswerThatDoesNotParseLeavesTheLastGoodPolicyInForce) {
    m_emulator->SetRoute("bypass-v1", {Policy("good.example", "\"good\"")});
    StartWithLookup();
    m_component->RunMonitor(false);
    ASSERT_TRUE(m_component->ShouldDomainBeBypassed("good.example"));
    const std::string goodText = m_component->GetBypassListText(eTolkBypassList);

    // Three ways to fail: a known key with the wrong type, text that is not JSON, and valid JSON
    // whose top level is not an object.
    for (const char* body : {R"({"bypassDomains": "not-a-list"})", "{broken", "[1,2]"}) {
        boost::json::object bad = TextAnswer(200, body);
        // The unusable answer carries a tag of its own. Were it stored, the next request would be
        // answered with 304 and the good document would not be asked for again.
        bad["headers"] = boost::json::object{{"ETag", "\"bad\""}};
        m_emulator->SetRoute("bypass-v1", {bad});
        m_peers->TakeCommands();
        m_component->RunMonitor(false);
        EXPECT_TRUE(m_peers->Commands().empty()) << body;  // nothing applied
        EXPECT_EQ(m_config->Get("BETG"), "\"good\"") << body;
        // The source text, the cache file and the tag must all still belong to the same good
        // document, otherwise a restart would load something other than what is in force.
        EXPECT_EQ(m_component->GetBypassListText(eTolkBypassList), goodText) << body;
        std::string cached;
        ASSERT_TRUE(CacheLoads(cached)) << body;
        EXPECT_EQ(cached, goodText) << body;
        EXPECT_TRUE(m_component->ShouldDomainBeBypassed("good.example")) << body;
    }
    EXPECT_EQ(Header(Requests().back(), "If-None-Match"), "\"good\"");
}

TEST_F(BypassFetchTest, VersionTwoSendsTheTokenAndBacksOffAfterRefusals) {
    // With a token present the request goes to version two and carries the token in the
    // Authorization header.
    m_config->Set("token", "secret-token");
    m_emulator->SetRoute("bypass-v2", {TextAnswer(401, "")});
    StartWithLookup();
    m_component->RunMonitor(false);
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Path(0), "/tolk/rest/v2/agentRouting");
    EXPECT_EQ(std::string(Requests().at(0).at("query").as_string()),
              "customerId=1234&deviceId=machine-1&os=macos&features=upp,v6b");
    EXPECT_EQ(Header(Requests().at(0), "Authorization"), "Bearer secret-token");
    // One refusal asks for one token update and empties the stored token, so the refused value is
    // not sent again.
    EXPECT_EQ(m_config->tokenUpdates, 1);
    EXPECT_EQ(m_config->Get("token"), "");
    // The token must not show up in any line written to the log.
    for (const auto& line : m_sink.Lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;

    // The enrollment hands out a new token the server refuses as well: no request until the wait
    // is over, and each refusal doubles the wait.
    int64_t expectedWait = 30;
    // The rounds wait 30, 60 and 120 seconds. In round 0 nothing is sent at once or after 29
    // seconds; at 30 seconds one request goes out, is refused, and the wait becomes 60.
    for (int round = 0; round < 3; ++round) {
        // The last refusal emptied the token, so a new one is set first. The silence that follows
        // is then due to the wait and not to a missing token.
        m_config->Set("token", "token-" + std::to_string(round));
        EXPECT_EQ(m_component->UnauthorizedBackoffRemaining(), expectedWait);
        // The remaining wait is in seconds and the monitor's period in milliseconds, so 30 becomes
        // 30000 and the monitor next wakes when the wait ends.
        EXPECT_EQ(m_component->GetPeriod(), expectedWait * 1000);
        const size_t before = Requests().size();
        m_component->RunMonitor(false);
        m_now += expectedWait - 1;
        m_component->RunMonitor(false);
        EXPECT_EQ(Requests().size(), before) << round;
        m_now += 1;
        m_component->RunMonitor(false);
        EXPECT_EQ(Requests().size(), before + 1) << round;
        expectedWait *= 2;
    }

    // Accepted: the wait and the period are back to normal, and the token is confirmed.
    m_emulator->SetRoute("bypass-v2", {Policy("v2.example")});
    m_config->Set("token", "good-token");
    // After the third refusal the wait stands at 240 seconds, so the clock must pass it before the
    // accepted token is tried.
    m_now += expectedWait;
    m_component->RunMonitor(false);
    EXPECT_TRUE(m_component->ShouldDomainBeBypassed("v2.example"));
    EXPECT_EQ(m_config->Get("tokenConfirmed"), "true");
    EXPECT_EQ(m_component->UnauthorizedBackoffRemaining(), 0);
    EXPECT_EQ(m_component->GetPeriod(), m_component->CheckPeriodSeconds() * 1000);
}

TEST_F(BypassFetchTest, VersionOneRefusalIsAnOrdinaryFailure) {
    m_emulator->SetRoute("bypass-v1", {TextAnswer(401, "")});
    StartWithLookup();
    m_component->RunMonitor(false);
    // Version one sends no token, so a 401 says nothing about one: no update is asked for and no
    // wait begins.
    EXPECT_EQ(m_config->tokenUpdates, 0);
    EXPECT_EQ(m_component->UnauthorizedBackoffRemaining(), 0);
    EXPECT_TRUE(TraceHas("Bypass lists download failed with error: "));
}

TEST_F(BypassFetchTest, TheTokenIsWithheldWhenTheCertificateIsNotChecked) {
    m_config->Set("token", "secret-token");
    // With certificate checks off, the server's identity is unknown. The component then falls back
    // to version one, which does not carry the token, and still applies the policy it gets.
    m_config->Set("skipVeyrCertValidation", "true");
    m_emulator->SetRoute("bypass-v1", {Policy("v1.example")});
    StartWithLookup();
    m_component->RunMonitor(false);
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Path(0), "/tolk/rest/v1/bypassLookup");
    EXPECT_EQ(Header(Requests().at(0), "Authorization"), "<none>");
    EXPECT_TRUE(m_component->ShouldDomainBeBypassed("v1.example"));
}

TEST_F(BypassFetchTest, AServerWithAnUntrustedCertificateGetsNoRequest) {
    // The lookup host answers with a certificate nobody trusts: the handshake fails before any
    // header (the token among them) is sent.
    test::TlsPeer rogue(m_dir, "rogue.pem", "rogue.key");
    // Points the lookup at the rogue server in place of the emulator, with a token ready that
    // would be sent if the handshake succeeded.
    m_peers->tolkHost = "127.0.0.1:" + std::to_string(rogue.Port());
    m_config->Set("token", "secret-token");
    StartWithLookup();
    m_component->RunMonitor(false);
    // A failed handshake is not a refusal by the server, so the token is not reported as rejected.
    EXPECT_EQ(m_config->tokenUpdates, 0);
    EXPECT_TRUE(TraceHas("Bypass lists download failed with error: "));
}

TEST_F(BypassFetchTest, BypassUrlOverridesMustBeHttpsOrAnExistingFile) {
    // Each route has its own domain and tag, so the later checks can tell which of the two answers
    // was applied, cached or remembered.
    m_emulator->SetScenario(boost::json::object{
        {"routes", boost::json::object{{"bypass-v1", boost::json::array{Policy("default.example", "\"d\"")}},
                                       {"/custom/policy", boost::json::array{Policy("custom.example", "\"c\"")}}}}});
    m_config->Set("BETG", "\"d0\"");
    // Plain http is refused: the default request is sent.
    m_config->Set("bypassUrl", "http://" + m_emulator->Host() + "/custom/policy");
    StartWithLookup();
    m_component->RunMonitor(false);
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Path(0), "/tolk/rest/v1/bypassLookup");
    EXPECT_TRUE(DiagnosticHas("refused: only https is allowed"));

    // https: the URL's path, no ETag, applied but not cached.
    m_config->Set("bypassUrl", "https://" + m_emulator->Host() + "/custom/policy");
    m_component->RunMonitor(false);
    ASSERT_EQ(Requests().size(), 2u);
    EXPECT_EQ(Path(1), "/custom/policy");
    // A tag from the default policy is stored by now, but it belongs to another document and is
    // not sent to the override's URL.
    EXPECT_EQ(Header(Requests().at(1), "If-None-Match"), "<none>");
    EXPECT_TRUE(m_component->ShouldDomainBeBypassed("custom.example"));
    std::string cached;
    ASSERT_TRUE(CacheLoads(cached));
    // The cache still holds the default policy, so a restart does not bring back a document from
    // the override.
    EXPECT_NE(cached.find("default.example"), std::string::npos);
    EXPECT_EQ(m_config->Get("BETG"), "\"c\"");  // the override's ETag is kept

    // A file: read from disk.
    const std::string file = m_dir / "policy.json";
    std::ofstream(file) << R"({"bypassDomains": ["file.example"]})";
    // The path is absolute, so the URL has three slashes after "file:".
    m_config->Set("bypassUrl", "file://" + file);
    m_component->RunMonitor(false);
    // The count stays at 2: reading the file takes the place of the request.
    EXPECT_EQ(Requests().size(), 2u);
    EXPECT_TRUE(m_component->ShouldDomainBeBypassed("file.example"));

    // The test setting allows plain http (the emulator speaks only TLS, so the request fails).
    m_config->Set("allowPlainHttpBypassUrl", "true");
    m_config->Set("bypassUrl", "http://" + m_emulator->Host() + "/custom/policy");
    m_component->RunMonitor(false);
    EXPECT_TRUE(DiagnosticHas("** Downloading bypasses from http://"));
}

TEST_F(BypassFetchTest, AdditionalListsJoinThePolicyAndLeaveWhenTheirUrlGoes) {
    m_emulator->SetScenario(boost::json::object{
        {"routes", boost::json::object{{"bypass-v1", boost::json::array{Policy("main.example", "\"m\"")}},
                                       {"/extra", boost::json::array{Policy("extra.example")}}}}});
    // The additional list is fetched beside the main one and merged with it, so both domains are
    // bypassed after a single round.
    m_config->Set("additionalBypassUrl", "https://" + m_emulator->Host() + "/extra");
    StartWithLookup();
    m_component->RunMonitor(false);
    EXPECT_TRUE(m_component->ShouldDomainBeBypassed("main.example"));
    EXPECT_TRUE(m_component->ShouldDomainBeBypassed("extra.example"));
    EXPECT_TRUE(DiagnosticHas("** Downloading additional bypasses from https://"));

    // The setting is still present but no longer allowed. Its earlier content must not stay in
    // force, so the source is emptied and the policy applied again although the main list did not
    // change.
    m_config->Set("additionalBypassUrl", "http://" + m_emulator->Host() + "/extra");
    m_component->RunMonitor(false);  // 304 for the main list, the extra one is refused and goes
    EXPECT_TRUE(m_component->ShouldDomainBeBypassed("main.example"));
    EXPECT_FALSE(m_component->ShouldDomainBeBypassed("extra.example"));
    m_peers->TakeCommands();
    // A further round finds neither source changed, so nothing is applied and no command goes out.
    m_component->RunMonitor(false);
    EXPECT_TRUE(m_peers->Commands().empty());
    EXPECT_TRUE(TraceHas("additional bypass lists have not changed"));
}

TEST_F(BypassFetchTest, NoRequestWithoutALookupAnswerOrASuccessfulLookup) {
    m_emulator->SetRoute("bypass-v1", {Policy("x.example")});
    Start();
    // No lookup answer has been reported yet, so the round ends before the result is even looked
    // at.
    m_component->RunMonitor(false);
    EXPECT_TRUE(TraceHas("Not trying to download bypasses, waiting for Tolk result"));
    m_component->SetLookupProxyUsed(true);
    // Result 8 marks the agent as passive and has a trace of its own, while another unsuccessful
    // result, such as 3 below, is named by its number.
    m_peers->tolkResult = 8;
    m_component->RunMonitor(false);
    EXPECT_TRUE(TraceHas("Skipping bypasses check, agent is passive"));
    m_peers->tolkResult = 3;
    m_component->RunMonitor(false);
    EXPECT_TRUE(TraceHas("Skipping bypasses check based on Tolk result:3"));
    EXPECT_TRUE(Requests().empty());
    // Takes the answer back. An earlier answer does not count any more, and the last round sends
    // nothing either.
    m_component->ClearLookupProxyUsed();
    m_peers->tolkResult = 9;
    m_component->RunMonitor(false);
    EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace veyra
