// The applied policy as the provider receives it: the bypass component's commands through the real
// interceptor comm, captured on a recording channel.
#include <boost/json.hpp>

#include "kcomm/Command.h"
#include "tests/veyra_us/bypass-component/BypassTestConfig.h"
#include "tests/veyra_us/interceptor-comm/InterceptorCommFixture.h"
#include "veyra_us/bypass-component/BypassComponent.h"

namespace veyra {
namespace {

using namespace kcomm;

// How the agent hands the component's commands to its interceptor comm.
class InterceptorCommBypassPeers final : public BypassPeers {
public:
    explicit InterceptorCommBypassPeers(std::shared_ptr<InterceptorCommImpl> comm) : m_comm(std::move(comm)) {}
    bool HasInterceptorComm() override { return true; }
    // The interface returns nothing, so the result of the send is dropped on purpose.
    void SendIPRules(const RuleList& rules, bool interceptMode, int32_t action) override {
        (void)m_comm->SendIPRules(rules, false, interceptMode, action);
    }
    void SendClearDomainBypass() override { m_comm->SendClearDomainBypass(); }
    void SendRemoveDomainBypass(const std::vector<std::string>& domains) override {
        m_comm->SendRemoveDomainBypass(domains);
    }
    void SendSetInterceptMode(bool intercept) override { m_comm->SendSetInterceptMode(intercept); }
    void SendDisableZTNA(const std::string& value) override { m_comm->SendDisableZTNA(value); }
    void SendClearSplitDns() override { m_comm->SendClearSplitDns(); }
    void SendSplitDns(const std::string& domain, const util::IP::IpAddr_t& address) override {
        m_comm->SendSplitDns(domain, address);
    }
    void SendBypassPorts(const std::vector<uint16_t>& ports) override { m_comm->SendBypassPorts(ports); }

private:
    // Shared ownership keeps the comm alive for as long as the component holds these peers.
    std::shared_ptr<InterceptorCommImpl> m_comm;
};

// Joins a real bypass component to the comm and recording channel of the base fixture. Other than
// BypassApplyTest, it checks the command numbers that reach the channel, after the comm has turned
// each list into single commands.
class BypassChannelTest : public test::InterceptorCommTest {
protected:
    void SetUp() override {
        // The base fixture must be set up first, because the peers below are built on its m_comm.
        test::InterceptorCommTest::SetUp();
        BypassComponentEnvironment env;
        env.config = m_bypassConfig;
        env.peers = std::make_shared<InterceptorCommBypassPeers>(m_comm);
        env.probeHosts = std::set<std::string>{};
        // Without the monitor the policy is applied only by the call in Apply, so the captured
        // commands belong to the document under test.
        env.startMonitor = false;
        m_bypass = std::make_unique<BypassComponent>(env);
        // The component shares this configuration object, so the change made after its creation is
        // seen at the next Apply.
        m_bypassConfig->samlRequired = true;  // ZTNA usable
    }
    void TearDown() override {
        // The component goes first, since it sends through the comm that the base fixture then
        // takes down.
        m_bypass.reset();
        test::InterceptorCommTest::TearDown();
    }
    std::vector<int> Apply(const std::string& document) {
        // Discards what creation or an earlier document put on the channel, so the returned
        // commands come from this document alone.
        m_channel->Clear();
        m_bypass->SetBypassListText(eTolkBypassList, document);
        m_bypass->ParseBypassesJSON(false);
        return m_channel->Commands();
    }
    std::shared_ptr<test::InMemoryBypassConfig> m_bypassConfig = std::make_shared<test::InMemoryBypassConfig>();
    std::unique_ptr<BypassComponent> m_bypass;
};

TEST_F(BypassChannelTest, FullInterceptionReachesTheProviderInTheFixedOrder) {
    const std::vector<int> commands = Apply(R"({
        "bypassIpAddresses": ["10.0.0.0/8", "192.0.2.1"],
        "bypassDomains": ["example.com"],
        "tunnelIpAddresses": ["203.0.113.0/24"],
        "markIpAddresses": ["100.64.0.0/10"],
        "splitDNS": [{"host": "corp.example", "ip": "0.0.0.0"}],
        "bypassPorts": [8443]
    })");
    // On the channel a list becomes one clear followed by one add for each entry: the two bypass
    // addresses give a clear and two adds. Split DNS is sent twice after its clear, first the
    // default and then corp.example. The bypass domain itself produces no add, only the clear at
    // the start.
    const std::vector<int> expected{
        eClearDomainBypass,  // domain bypasses
        eClearIPByassRules,
        eAddIPBypassRule,
        eAddIPBypassRule,  // bypass addresses
        eClearIPAlwaysTunnelRules,
        eAddIPAlwaysTunnelRule,  // always-tunnel addresses
        eDisableZTNA,
        eClearMarkIPRules,
        eAddMarkIPRule,  // ZTNA marks
        eClearSplitDns,
        eSplitDns,
        eSplitDns,  // split DNS with the default
        eAddBypassPorts,
    };
    EXPECT_EQ(commands, expected);
}

TEST_F(BypassChannelTest, SelectiveInterceptionSendsTheInterceptAddressesFirst) {
    const std::vector<int> commands = Apply(R"({
        "interceptIpAddresses": ["198.51.100.0/24"],
        "interceptDomains": ["app.example"]
    })");
    // Empty lists still send their clear, without an add after it, so no rule of an earlier policy
    // stays in force. No ports command appears because the document has none and none were sent
    // before.
    const std::vector<int> expected{
        eClearIPInterceptRules,    eAddIPInterceptRule,  // intercept addresses
        eClearDomainBypass,        eClearDomainBypass,   // the mode changed; then the new store
        eClearIPByassRules,                              // no bypass addresses
        eClearIPAlwaysTunnelRules, eDisableZTNA,        eClearMarkIPRules, eClearSplitDns, eSplitDns,
    };
    EXPECT_EQ(commands, expected);
}

}  // namespace
}  // namespace veyra
