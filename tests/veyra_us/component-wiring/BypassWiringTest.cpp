// The service's bypass component against a real configuration coordinator on a temporary data
// directory: the policy cache's check value and ETag in the agent's preferences, the cached policy
// applied at start, and the interceptor comm's queries and local segments.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/veyra_us/component-wiring/CoordinatorFixture.h"
#include "util/preferences_us/Preferences.h"
#include "veyra_us/bypass-component/BypassComponent.h"
#include "veyra_us/bypass-component/PolicyCache.h"
#include "veyra_us/component-wiring/CoordinatorBypassConfig.h"
#include "veyra_us/component-wiring/ServiceBypassComponent.h"
#include "veyra_us/component-wiring/ServiceProxyComm.h"
#include "veyra_us/proxy-comm_dsk/PacFile.h"

namespace veyra::wiring {
namespace {

// One domain per list, so a test can tell a bypassed name from a tunnelled one and both from a
// name in neither list.
constexpr const char* kPolicy = R"({"bypassDomains": ["bypass.lab.test"], "tunnelDomains": ["tunnel.lab.test"]})";

// Records the interceptor comm's commands it would send.
class RecordingBypassPeers final : public BypassPeers {
public:
    bool HasInterceptorComm() override { return true; }
    void SendClearDomainBypass() override { ++clears; }
    int clears = 0;
};

class BypassWiringTest : public test::CoordinatorTestBase {
protected:
    // Builds the component without starting it. It shares m_source and m_dataDir with the
    // PolicyCache objects the tests make, which is how a policy stored beforehand is found by
    // Startup.
    std::shared_ptr<ServiceBypassComponent> Create() {
        ServiceBypassOptions options;
        options.coordinator = m_source;
        options.dataDirectory = m_dataDir;
        options.defaultTolkHost = "tolk.lab.test";
        options.peers = m_peers;
        options.startMonitor = false;
        return CreateServiceBypassComponent(options);
    }
    // Goes to the agent's preferences directly instead of through the configuration view, so a
    // test sees the form in which a value is stored. The result of GetPref is dropped; callers
    // judge the returned string alone.
    std::string ReadPreference(const std::string& key) {
        std::string value;
        util::Preferences::Create(util::kVeyraAppKey)->GetPref(util::kVeyraAppKey, key, value);
        return value;
    }
    std::shared_ptr<RecordingBypassPeers> m_peers = std::make_shared<RecordingBypassPeers>();
};

TEST_F(BypassWiringTest, ConfigKeepsTheCheckValueObfuscatedAndTheEtagInThePreferences) {
    CoordinatorBypassConfig config(m_source);
    // These calls return a status that is true on error, so ASSERT_FALSE here asks for success,
    // and the last read of the removed key below expects an error.
    ASSERT_FALSE(config.SetObfuscatedConfig(PolicyCache::kCheckValueKey, "0123456789abcdef"));
    EXPECT_TRUE(HasPreference(PolicyCache::kCheckValueKey));
    // The raw text must differ from what was passed in while the getter below gives back the
    // original sixteen characters. Together the two checks show that the value is transformed on
    // writing and restored on reading.
    EXPECT_NE(ReadPreference(PolicyCache::kCheckValueKey), "0123456789abcdef");
    std::string value;
    ASSERT_FALSE(config.GetObfuscatedConfig(PolicyCache::kCheckValueKey, value));
    EXPECT_EQ(value, "0123456789abcdef");
    EXPECT_FALSE(config.RemoveConfig(PolicyCache::kCheckValueKey));
    EXPECT_FALSE(HasPreference(PolicyCache::kCheckValueKey));
    EXPECT_TRUE(config.GetObfuscatedConfig(PolicyCache::kCheckValueKey, value));

    // The ETag's own double quotes are part of the value and must survive the round trip. Unlike
    // the check value, it is stored as given.
    config.SetConfig(PolicyCache::kEtagKey, "\"e1\"");
    EXPECT_EQ(config.GetConfig(PolicyCache::kEtagKey), "\"e1\"");
    EXPECT_EQ(ReadPreference(PolicyCache::kEtagKey), "\"e1\"");

    config.SetInterceptMode(true);
    // The default passed to each read is the opposite of the expected result, so a value that was
    // not stored fails the test instead of passing by way of the default.
    EXPECT_TRUE(m_coordinator->GetConfig("interceptMode", false));
    config.SetInterceptMode(false);
    EXPECT_FALSE(m_coordinator->GetConfig("interceptMode", true));
    config.SetBearerTokenConfirmed();
    EXPECT_TRUE(m_coordinator->IsBearerTokenProven());
}

TEST_F(BypassWiringTest, ConfigWithoutCoordinatorFailsClearly) {
    // The source yields a null coordinator. The three calls that return a status must then report
    // an error, while the plain getters fall back to an empty string or false.
    CoordinatorBypassConfig config([] { return std::shared_ptr<config::ConfigCoordinator>(); });
    std::string value;
    EXPECT_TRUE(config.GetObfuscatedConfig(PolicyCache::kCheckValueKey, value));
    EXPECT_TRUE(config.SetObfuscatedConfig(PolicyCache::kCheckValueKey, "x"));
    EXPECT_TRUE(config.RemoveConfig(PolicyCache::kCheckValueKey));
    EXPECT_EQ(config.GetConfig(PolicyCache::kEtagKey), "");
    EXPECT_FALSE(config.IsSamlAuthRequired());
    EXPECT_FALSE(config.GetDeviceTags(value));
}

TEST_F(BypassWiringTest, StartAppliesTheCachedPolicyAndTheQueriesAnswerFromIt) {
    {
        // The block ends the writing side before the component is created, so the policy can reach
        // the component through the cache file and the preferences alone, as after a restart.
        CoordinatorBypassConfig config(m_source);
        PolicyCache cache(m_dataDir, config);
        ASSERT_TRUE(cache.StoreAnswer(kPolicy, "\"e2\""));
    }
    auto bypass = Create();
    bypass->Startup(std::string());
    // Startup must have asked for at least one clear; the exact number is left open.
    EXPECT_GT(m_peers->clears, 0);
    BypassQueries& queries = *bypass;
    EXPECT_TRUE(queries.ShouldDomainBeBypassed("bypass.lab.test"));
    // A sibling under the same parent domain must not match: the entry bypass.lab.test says
    // nothing about other.lab.test.
    EXPECT_FALSE(queries.ShouldDomainBeBypassed("other.lab.test"));
    EXPECT_TRUE(queries.IsAlwaysTunnelDomain("tunnel.lab.test"));
    EXPECT_EQ(queries.GetBypassDomains(), std::vector<std::string>{"bypass.lab.test"});
    EXPECT_EQ(ReadPreference(PolicyCache::kEtagKey), "\"e2\"");
    bypass->Stop();
}

// The local proxy's PAC script gets the policy's lists: what the tunnel carries at packet level goes
// DIRECT, the bypassed domains and addresses go the user's own way. (Split DNS and marked addresses,
// which a policy sets only where zero-trust access is in use, are shown by the lab's test.)
TEST_F(BypassWiringTest, ThePacScriptReceivesThePolicysLists) {
    {
        // This policy fills four lists, domains and addresses for both bypass and tunnel, because
        // the script gets a section for each and all four are checked below.
        CoordinatorBypassConfig config(m_source);
        PolicyCache cache(m_dataDir, config);
        ASSERT_TRUE(cache.StoreAnswer(
            R"({"bypassDomains": ["bypass.lab.test"], "tunnelDomains": ["tunnel.lab.test"],
                "bypassIpAddresses": ["203.0.113.0/24"], "tunnelIpAddresses": ["192.0.2.7"]})",
            "\"e4\""));
    }
    auto bypass = Create();
    bypass->Startup(std::string());
    const proxycomm::PacPolicyLists lists = PacPolicyListsOf(bypass->Component());
    EXPECT_EQ(lists.bypassDomains, std::vector<std::string>{"bypass.lab.test"});
    EXPECT_EQ(lists.alwaysTunnelDomains, std::vector<std::string>{"tunnel.lab.test"});
    ASSERT_EQ(lists.ipBypassRules.size(), 1u);
    // The /24 is kept as a number here and appears in the script as the mask 255.255.255.0. The
    // tunnel address has no prefix and becomes a single host, with the mask 255.255.255.255.
    EXPECT_EQ(lists.ipBypassRules[0].prefixLength, 24);
    ASSERT_EQ(lists.alwaysTunnelIps.size(), 1u);

    proxycomm::PacSources sources;
    // The lambda captures lists by reference, so lists has to stay alive until BuildPacFile has
    // run.
    sources.policyLists = [&] { return std::optional<proxycomm::PacPolicyLists>(lists); };
    sources.interceptMode = [] { return false; };
    const std::string script = proxycomm::BuildPacFile({3128, "192.0.2.1", {}, {}, false}, sources);
    for (const char* part :
         {"  // AlwaysTunnel IPs/networks\n  if (isInNet(hostIp, \"192.0.2.7\", \"255.255.255.255\")) { return "
          "\"DIRECT\"; }\n",
          "  // Always Tunnel domains\n  if (host === \"tunnel.lab.test\" || shExpMatch(host, \"*.tunnel.lab.test\")) "
          "{ return \"DIRECT\"; }\n",
          "  // Bypassed domains\n  if (host === \"bypass.lab.test\" || shExpMatch(host, \"*.bypass.lab.test\")) { "
          "return _c(url, host); }\n",
          "  // Bypassed/Intercept IPs/networks\n  if (isInNet(hostIp, \"203.0.113.0\", \"255.255.255.0\")) { return "
          "_c(url, host); }\n"})
        EXPECT_NE(script.find(part), std::string::npos) << part << "\n" << script;
    bypass->Stop();
}

TEST_F(BypassWiringTest, StartRefusesAChangedCacheFileAndEmptiesTheEtag) {
    {
        CoordinatorBypassConfig config(m_source);
        PolicyCache cache(m_dataDir, config);
        ASSERT_TRUE(cache.StoreAnswer(kPolicy, "\"e3\""));
        // The extra byte comes after StoreAnswer has recorded the check value, so file and value
        // no longer agree. The temporary stream is flushed and closed at the end of this
        // statement, before the component reads the file.
        std::ofstream(cache.GetBypassListCachePath(), std::ios::binary | std::ios::app) << "x";
    }
    auto bypass = Create();
    bypass->Startup(std::string());
    EXPECT_FALSE(bypass->ShouldDomainBeBypassed("bypass.lab.test"));
    // The ETag has to go along with the refused policy. If it stayed, a conditional request could
    // be answered with "not modified" while the agent holds no policy.
    EXPECT_EQ(ReadPreference(PolicyCache::kEtagKey), "");
    bypass->Stop();
}

TEST_F(BypassWiringTest, LocalSegmentsFromTheInterceptorCommAreKeptInOrder) {
    auto bypass = Create();
    util::IP::IpAddr_t first;
    util::IP::IpAddr_t second;
    uint8_t prefix = 0;
    // Both parses write to the same prefix variable, so the second overwrites 24 with 8; the calls
    // below therefore pass the lengths as literals.
    ASSERT_TRUE(util::IP::ParseIpAddressAndMask("192.168.7.0/24", first, prefix));
    ASSERT_TRUE(util::IP::ParseIpAddressAndMask("fd00::/8", second, prefix));
    bypass->AddLocalSegment(first, 24);
    bypass->AddLocalSegment(second, 8);
    // The order is that of the AddLocalSegment calls, and each text is rebuilt from the address
    // and its prefix length, for IPv4 and IPv6 alike.
    EXPECT_EQ(bypass->GetLocalSegments(), (std::vector<std::string>{"192.168.7.0/24", "fd00::/8"}));
    bypass->ClearLocalSegments();
    EXPECT_TRUE(bypass->GetLocalSegments().empty());
}

}  // namespace
}  // namespace veyra::wiring
