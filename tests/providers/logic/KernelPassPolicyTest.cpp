// The kernel pass made from the routing policy never passes a flow that the routing engine would
// not pass without asking for the process, and passes what the policy passes whatever process
// asks: private and bypassed networks, TCP outside the forward ports, QUIC where it is allowed.
#include <gtest/gtest.h>

#include "interception/KernelPassMerge.h"
#include "providers/logic/KernelPassPolicy.h"

namespace veyra::provider {
namespace {

using util::IP::IpAddr_t;

IpAddr_t Address(const std::string& text) { return IpAddr_t(boost::asio::ip::make_address(text)); }

bool InNetworks(const std::vector<platform::PassNetwork>& networks, const std::string& address) {
    const platform::PassNetwork host{address, address.find(':') != std::string::npos ? 128 : 32};
    for (const auto& network : networks)
        if (platform::Covers(network, host)) return true;
    return false;
}

// Both ends of a range count as inside. An empty list matches no port, which is what makes a pass
// without TCP ranges refuse by port.
bool InPorts(const std::vector<platform::PortRange>& ranges, uint16_t port) {
    for (const auto& range : ranges)
        if (port >= range.first && port <= range.last) return true;
    return false;
}

// The addresses the snooper tells, as the kernel pass takes them.
class LearnedRecord final : public config::LearnedAddressListener {
public:
    void Learned(const std::vector<config::LearnedIp>& addresses) override {
        for (const auto& learned : addresses) {
            platform::LearnedAddress address;
            // Entries that ToLearnedAddress turns down are left out; for the rest its toProxy flag
            // picks the list.
            if (ToLearnedAddress(learned, address)) (address.toProxy ? toProxy : passed).push_back(address.address);
        }
    }
    // Ignored, so the lists only grow: Has answers whether an address was ever told, not whether
    // it still holds.
    void Forgotten(bool, const IpAddr_t*) override {}
    // Compares text exactly, so an address has to be spelled the way ToLearnedAddress writes it.
    bool Has(bool proxied, const std::string& address) const {
        const auto& list = proxied ? toProxy : passed;
        return std::find(list.begin(), list.end(), address) != list.end();
    }
    std::vector<std::string> passed, toProxy;
};

// The kernel's verdict for a new flow, as the chain "kernel_pass" takes it.
bool KernelPasses(const platform::KernelPass& pass, const LearnedRecord& learned, bool tcp, const std::string& address,
                  uint16_t port) {
    if (port == 53 || InNetworks(pass.toProxy, address) || learned.Has(true, address)) return false;
    if (InNetworks(pass.passed, address)) return true;
    // Learned bypasses count only while the pass allows them; otherwise such an address falls
    // through to the port check like any other.
    if (pass.learnedPass && learned.Has(false, address)) return true;
    return InPorts(tcp ? pass.tcpPorts : pass.udpPorts, port);
}

// Filled by position in the suite's value list below, so the order of these fields matters.
struct Policy {
    bool sendAll = false;
    bool allowQuic = false;
    bool selective = false;
};

class KernelPassPolicyTest : public ::testing::TestWithParam<Policy> {};

TEST_P(KernelPassPolicyTest, PassesOnlyWhatTheRouterPassesWithoutTheProcess) {
    const Policy policy = GetParam();
    config::RouterOSX router;
    auto learnedAddresses = std::make_shared<LearnedRecord>();
    // Set before the domain addresses are added, so that the record is in place to hear about
    // them.
    router.Snooper().SetLearnedAddressListener(learnedAddresses);
    const LearnedRecord& learned = *learnedAddresses;
    router.SetSendAllTraffic(policy.sendAll);
    router.SetAllowAllQUICTraffic(policy.allowQuic);
    router.SetInterceptMode(policy.selective);
    router.Rules().AddNetBypass(Address("203.0.113.0"), 24);
    router.Rules().AddAlwaysTunnelIp(Address("10.50.0.0"), 16);
    router.Rules().AddMarkIpAddr(Address("192.168.7.0"), 24);
    router.Rules().AddVeyrInternalAddr(Address("10.9.9.9"));
    router.Rules().AddInboundIntercept(Address("172.16.5.5"), 8443);
    router.AddAlwaysTunnelDomainIp(Address("10.60.0.1"));
    router.AddDomainBypassIp(Address("198.51.100.3"));
    // Built after all the switches and rules above are set, since it is derived from the router's
    // state.
    const platform::KernelPass pass = KernelPassFromPolicy(router);
    // Without these two entries the sweep would judge the learned addresses by network and port
    // alone.
    ASSERT_TRUE(learned.Has(false, "198.51.100.3"));
    ASSERT_TRUE(learned.Has(true, "10.60.0.1"));

    const std::vector<std::string> addresses{"10.1.2.3",    "10.50.1.1", "192.168.7.7", "192.168.8.8",  "10.9.9.9",
                                             "172.16.5.5",  "10.60.0.1", "203.0.113.7", "198.51.100.3", "198.51.100.2",
                                             "198.18.0.10", "192.0.2.1", "fc00::1",     "2001:db8::1"};
    const std::vector<uint16_t> ports{22, 53, 80, 443, 7000, 8080, 8443};
    int passed = 0;
    for (const bool tcp : {true, false}) {
        for (const auto& text : addresses) {
            for (const uint16_t port : ports) {
                // The sweep checks one direction only, over 2 x 14 x 7 = 196 flows: a flow the
                // kernel does not pass may get any answer from the router. The expectations after
                // the loop catch a pass that is too narrow.
                if (!KernelPasses(pass, learned, tcp, text, port)) continue;
                ++passed;
                // Declared anew for each flow, so nothing carries over from the call before.
                IpAddr_t destination = Address(text);
                bool ruleFlag = false;
                bool direct = false;
                config::RoutingReason reason = config::eReasonNone;
                util::AutoBuffer packet;
                const config::RouterAction action =
                    tcp ? router.ActionOnTCPPacket(40000, Address("10.0.0.2"), port, destination, ruleFlag, packet, 0,
                                                   direct, nullptr, reason)
                        : router.ActionOnUDPPacket(40000, Address("10.0.0.2"), port, destination, ruleFlag, 0, packet,
                                                   direct, nullptr, 0, reason);
                EXPECT_EQ(action, config::eActionPassthru)
                    << (tcp ? "TCP " : "UDP ") << text << ":" << port << " passed by the kernel";
                // The passthru action alone is not enough; this flag has to stay unset too.
                EXPECT_FALSE(direct) << text << ":" << port;
            }
        }
    }
    // Guards against an empty pass, with which the loop would skip every flow and prove nothing.
    EXPECT_GT(passed, 0);
    // What the kernel passes whatever process asks.
    EXPECT_TRUE(KernelPasses(pass, learned, true, "10.1.2.3", 443)) << "a private address";
    EXPECT_EQ(KernelPasses(pass, learned, true, "198.51.100.2", 7000), !policy.sendAll)
        << "a port outside forwardPorts";
    EXPECT_FALSE(KernelPasses(pass, learned, true, "198.51.100.2", 443)) << "a forward port";
    // Port 443 is refused by the port ranges, as the line above shows, so only the learned bypass
    // can let this through.
    EXPECT_EQ(KernelPasses(pass, learned, true, "198.51.100.3", 443), !policy.selective) << "a bypassed domain";
    EXPECT_EQ(KernelPasses(pass, learned, true, "203.0.113.7", 443), !policy.selective) << "a bypassed network";
    EXPECT_EQ(KernelPasses(pass, learned, false, "198.51.100.2", 443), policy.allowQuic && !policy.sendAll) << "QUIC";
    // What the cloud must see, whatever the port.
    for (const char* address : {"10.50.1.1", "192.168.7.7", "10.9.9.9", "10.60.0.1", "198.18.0.10", "192.0.2.1"})
        EXPECT_FALSE(KernelPasses(pass, learned, true, address, 7000)) << address;
}

// A policy is loaded as a clear of the forward ports and then the new ones: a pass made in between
// (or from a policy with none) passes no TCP port, where every one would leave unseen.
TEST(KernelPassPolicyPortsTest, NoForwardPortsPassNoTcpPort) {
    config::RouterOSX router;
    router.ClearForwardPortRanges(true);
    ASSERT_TRUE(router.ForwardPortRanges().empty());
    const platform::KernelPass pass = KernelPassFromPolicy(router);
    // Left empty, so only networks and ports decide in this test.
    const LearnedRecord learned;
    for (const uint16_t port : {22, 80, 443, 7000, 8443})
        EXPECT_FALSE(KernelPasses(pass, learned, true, "198.51.100.2", port)) << "TCP port " << port;
    // Networks are looked up before ports, so losing the port ranges does not touch them.
    EXPECT_TRUE(KernelPasses(pass, learned, true, "10.1.2.3", 443)) << "a private address stays passed";

    router.ClearForwardPortRanges(false);
    // The pass is made again from the router, because the earlier one was built while the ranges
    // were empty.
    EXPECT_TRUE(KernelPasses(KernelPassFromPolicy(router), learned, true, "198.51.100.2", 7000))
        << "outside the forward ports again";
}

INSTANTIATE_TEST_SUITE_P(Policies, KernelPassPolicyTest,
                         ::testing::Values(Policy{}, Policy{true, false, false}, Policy{false, true, false},
                                           Policy{false, true, true}));

}  // namespace
}  // namespace veyra::provider
