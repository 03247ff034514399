// The kernel pass of a started transparent proxy, compared whole in the recording interception:
// the policy's pass installed at the start and after a change, the learned addresses added and
// forgotten, and what the kernel keeps when more addresses arrive than its sets hold (the pass of
// every other flow stays).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "../flow-core/FakeFlowBridge.h"
#include "config/routing/DnsSnooper.h"
#include "fake/interception/RecordingInterceptionRules.h"
#include "providers/logic/KernelPassPolicy.h"
#include "providers/transparent-proxy/TransparentProxyProvider.h"

namespace veyra::provider {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The snooper's learned addresses into the provider's kernel pass, as the service wires them.
class SnooperToKernelPass final : public config::LearnedAddressListener {
public:
    explicit SnooperToKernelPass(TransparentProxyProvider& provider) : m_provider(provider) {}
    void Learned(const std::vector<config::LearnedIp>& addresses) override {
        std::vector<platform::LearnedAddress> learned;
        for (const auto& address : addresses) {
            platform::LearnedAddress entry;
            if (ToLearnedAddress(address, entry)) learned.push_back(entry);
        }
        (void)m_provider.Learn(learned);
    }
    void Forgotten(bool bypass, const util::IP::IpAddr_t* address) override {
        m_provider.Forget(!bypass, address != nullptr ? address->address.to_string() : "");
    }

private:
    TransparentProxyProvider& m_provider;
};

class KernelPassUpkeepTest : public ::testing::Test {
protected:
    void SetUp() override {
        TransparentProxyProvider::Dependencies deps;
        deps.bridge = &m_bridge;
        deps.rules = m_rules;
        deps.resolvedTunnelInterface = [] { return std::optional<std::string>("lo"); };
        deps.storedTunnelInterface = deps.resolvedTunnelInterface;
        deps.kernelPass = [this] {
            std::lock_guard lock(m_policyLock);
            return m_policy;
        };
        m_policy.toProxy = {{"192.0.2.0", 24}};
        m_policy.passed = {{"10.0.0.0", 8}};
        m_policy.tcpPorts = {{1, 79}};
        m_policy.learnedPass = true;
        m_provider = std::make_unique<TransparentProxyProvider>(std::move(deps));
        ASSERT_FALSE(m_provider->StartProxy());
    }
    void TearDown() override { m_provider->StopProxy(0); }
    void SetPolicy(const platform::KernelPass& pass) {
        std::lock_guard lock(m_policyLock);
        m_policy = pass;
    }
    // The record once it equals the expected lines (the pass is installed on the provider's queue).
    Lines Settled(const Lines& expected) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        Lines lines = m_rules->KernelPassLines();
        while (lines != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            lines = m_rules->KernelPassLines();
        }
        return lines;
    }
    static Lines Sorted(Lines lines) {
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    Lines SettledSorted(const Lines& expected) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        Lines lines = Sorted(m_rules->KernelPassLines());
        while (lines != Sorted(expected) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            lines = Sorted(m_rules->KernelPassLines());
        }
        return lines;
    }
    static std::vector<platform::LearnedAddress> Addresses(const std::string& prefix, int count, bool toProxy) {
        std::vector<platform::LearnedAddress> addresses;
        for (int i = 0; i < count; ++i)
            addresses.push_back({prefix + std::to_string(i / 256) + "." + std::to_string(i % 256), toProxy, 600});
        return addresses;
    }

    test::FakeFlowBridge m_bridge;
    std::shared_ptr<platform::RecordingInterceptionRules> m_rules =
        std::make_shared<platform::RecordingInterceptionRules>();
    std::mutex m_policyLock;
    platform::KernelPass m_policy;
    std::unique_ptr<TransparentProxyProvider> m_provider;
};

TEST_F(KernelPassUpkeepTest, ThePolicysPassIsInstalledAtTheStartAndAfterAChange) {
    const Lines started{"proxy 192.0.2.0/24", "pass 10.0.0.0/8", "tcp 1-79", "learned pass"};
    EXPECT_EQ(m_rules->KernelPassLines(), started);
    EXPECT_EQ(m_rules->LearnCount(), 0);

    platform::KernelPass changed;
    changed.passed = {{"10.0.0.0", 8}, {"172.16.0.0", 12}};
    changed.udpPorts = {{1, 52}, {54, 79}};
    SetPolicy(changed);
    m_provider->KernelPassChanged();
    EXPECT_EQ(Settled({"pass 10.0.0.0/8", "pass 172.16.0.0/12", "udp 1-52", "udp 54-79"}),
              Lines({"pass 10.0.0.0/8", "pass 172.16.0.0/12", "udp 1-52", "udp 54-79"}));
    // The rules themselves stay as they were.
    EXPECT_EQ(m_rules->LastRules().size(), 24u);
}

TEST_F(KernelPassUpkeepTest, LearnedAddressesAreAddedInOneStepAndForgottenByKindOrOneByOne) {
    ASSERT_TRUE(
        m_provider->Learn({{"198.51.100.3", false, 600}, {"2001:db8::3", false, 600}, {"198.51.100.4", true, 600}}));
    EXPECT_EQ(m_rules->LearnCount(), 1);
    EXPECT_EQ(m_rules->KernelPassLines(),
              Lines({"proxy 192.0.2.0/24", "pass 10.0.0.0/8", "tcp 1-79", "learned pass", "learned 198.51.100.3 pass",
                     "learned 2001:db8::3 pass", "learned 198.51.100.4 proxy"}));

    m_provider->Forget(false, "198.51.100.3");
    EXPECT_EQ(m_rules->KernelPassLines(), Lines({"proxy 192.0.2.0/24", "pass 10.0.0.0/8", "tcp 1-79", "learned pass",
                                                 "learned 2001:db8::3 pass", "learned 198.51.100.4 proxy"}));
    m_provider->Forget(true, "");
    EXPECT_EQ(m_rules->KernelPassLines(),
              Lines({"proxy 192.0.2.0/24", "pass 10.0.0.0/8", "tcp 1-79", "learned pass", "learned 2001:db8::3 pass"}));
    // Nothing learned: nothing asked of the kernel.
    EXPECT_FALSE(m_provider->Learn({}));
    EXPECT_EQ(m_rules->LearnCount(), 1);

    // Stopped, the provider asks the kernel nothing more.
    m_provider->StopProxy(0);
    EXPECT_FALSE(m_provider->Learn({{"198.51.100.5", false, 600}}));
    EXPECT_EQ(m_rules->LearnCount(), 1);
    EXPECT_EQ(m_rules->KernelPassLines(), Lines{});
}

// Each DNS answer names its addresses again: one the kernel holds for at least half the time asked
// stays as it is, with no transaction of the kernel's; one with less left is renewed, and an
// address not held yet is added at once.
TEST_F(KernelPassUpkeepTest, AnAddressHeldLongEnoughIsNotRenewedForEveryAnswer) {
    ASSERT_TRUE(m_provider->Learn({{"198.51.100.3", false, 600}}));
    EXPECT_EQ(m_rules->LearnCount(), 1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(m_provider->Learn({{"198.51.100.3", false, 600}}));
    EXPECT_EQ(m_rules->LearnCount(), 1);
    // A new address with it: one transaction.
    EXPECT_TRUE(m_provider->Learn({{"198.51.100.3", false, 600}, {"198.51.100.4", false, 1}}));
    EXPECT_EQ(m_rules->LearnCount(), 2);
    // Less than half its second left: renewed.
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(m_provider->Learn({{"198.51.100.4", false, 1}}));
    EXPECT_EQ(m_rules->LearnCount(), 3);
    // A longer time asked than the one held (an answer of a longer lifetime): renewed.
    EXPECT_TRUE(m_provider->Learn({{"198.51.100.4", false, 600}}));
    EXPECT_EQ(m_rules->LearnCount(), 4);
    EXPECT_EQ(m_rules->KernelPassLines(), Lines({"proxy 192.0.2.0/24", "pass 10.0.0.0/8", "tcp 1-79", "learned pass",
                                                 "learned 198.51.100.3 pass", "learned 198.51.100.4 pass"}));
    // An address to the proxy inside a passed network is renewed by every answer: were the kernel
    // to let it go before the answer's time ran out, the network would pass its flows.
    ASSERT_TRUE(m_provider->Learn({{"10.1.2.3", true, 600}}));
    EXPECT_EQ(m_rules->LearnCount(), 5);
    EXPECT_TRUE(m_provider->Learn({{"10.1.2.3", true, 600}}));
    EXPECT_EQ(m_rules->LearnCount(), 6);
}

// A full set to the proxy takes no other flow's pass away: the addresses beyond it go to the proxy
// with their networks, until they are forgotten.
TEST_F(KernelPassUpkeepTest, AddressesToTheProxyBeyondTheSetGoThereByTheirNetworksAndThePassStays) {
    const auto full = Addresses("11.0.", static_cast<int>(platform::InterceptionRules::kMaxLearned), true);
    ASSERT_TRUE(m_provider->Learn(full));
    ASSERT_TRUE(m_provider->Learn({{"198.51.100.3", false, 600}}));
    // Beyond the IPv4 set (the kernel is not asked); the IPv6 set has room.
    EXPECT_FALSE(m_provider->Learn({{"198.51.100.4", true, 600}}));
    EXPECT_TRUE(m_provider->Learn({{"2001:db8:5::4", true, 600}}));
    // Learnt again, one of the set stays in it, renewed.
    EXPECT_TRUE(m_provider->Learn({{"11.0.0.7", true, 600}}));
    EXPECT_EQ(m_rules->LearnCount(), 4);
    Lines expected{
        "proxy 192.0.2.0/24",        "proxy 198.51.0.0/16",        "pass 10.0.0.0/8", "tcp 1-79", "learned pass",
        "learned 198.51.100.3 pass", "learned 2001:db8:5::4 proxy"};
    for (const auto& address : full) expected.push_back("learned " + address.address + " proxy");
    EXPECT_EQ(SettledSorted(expected), Sorted(expected));

    m_provider->Forget(true, "");
    const Lines forgotten{"proxy 192.0.2.0/24", "pass 10.0.0.0/8", "tcp 1-79", "learned pass",
                          "learned 198.51.100.3 pass"};
    EXPECT_EQ(Settled(forgotten), forgotten);
}

// A full set of passed addresses takes a new one in the place of the one learned longest ago (its
// flows reach the proxy again, which decides them).
TEST_F(KernelPassUpkeepTest, PassedAddressesBeyondTheSetTakeThePlaceOfTheOldest) {
    const int bound = static_cast<int>(platform::InterceptionRules::kMaxLearned);
    const auto full = Addresses("12.0.", bound, false);
    ASSERT_TRUE(m_provider->Learn(full));
    // The first one learnt again is the newest now (the kernel, holding it long enough, is not
    // asked); the next two give way.
    ASSERT_TRUE(m_provider->Learn({full[0]}));
    ASSERT_TRUE(m_provider->Learn({{"198.51.100.3", false, 600}, {"198.51.100.4", false, 600}}));
    EXPECT_EQ(m_rules->LearnCount(), 2);
    Lines expected{"proxy 192.0.2.0/24", "pass 10.0.0.0/8",           "tcp 1-79",
                   "learned pass",       "learned 198.51.100.3 pass", "learned 198.51.100.4 pass"};
    for (int i = 0; i < bound; ++i)
        if (i != 1 && i != 2) expected.push_back("learned " + full[i].address + " pass");
    EXPECT_EQ(Sorted(m_rules->KernelPassLines()), Sorted(expected));
}

// The snooper's table holds both families together, the kernel a set for each: an address the table
// drops for room leaves the kernel's set as well, so that a domain taken off later leaves none of its
// addresses passed.
TEST_F(KernelPassUpkeepTest, AnAddressTheSnooperDropsForRoomLeavesTheKernelsSets) {
    config::ManualSecondsClock clock{1000};
    config::DnsSnooper snooper(clock);
    snooper.SetLearnedAddressListener(std::make_shared<SnooperToKernelPass>(*m_provider));
    const auto v6 = [](const std::string& text) { return util::IP::IpAddr_t(boost::asio::ip::make_address(text)); };
    snooper.Restore({{v6("2001:db8::a"), true, "cdn.example.com", 600}});
    std::vector<config::DnsSnooper::LearnedEntry> entries;
    const auto others = Addresses("12.0.", static_cast<int>(config::DnsBypassTrie::kMaxEntries) - 1, false);
    for (const auto& other : others) entries.push_back({v6(other.address), true, "other.example.net", 600});
    entries.push_back({v6("2001:db8::b"), true, "cdn.example.com", 600});
    snooper.Restore(entries);
    Lines expected{"proxy 192.0.2.0/24", "pass 10.0.0.0/8", "tcp 1-79", "learned pass"};
    for (const auto& other : others) expected.push_back("learned " + other.address + " pass");
    Lines withB = expected;
    withB.push_back("learned 2001:db8::b pass");
    EXPECT_EQ(Sorted(m_rules->KernelPassLines()), Sorted(withB));

    snooper.ForgetDomains({"example.com"});
    EXPECT_EQ(Sorted(m_rules->KernelPassLines()), Sorted(expected));
}

}  // namespace
}  // namespace veyra::provider
