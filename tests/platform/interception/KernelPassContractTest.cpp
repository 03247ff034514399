// The kernel pass of the interception, one behaviour for two backends: the recording fake and the
// nftables rules, the latter in a network namespace made by the test (needs root). The policy part
// is installed with the rules and replaced whole; learned addresses expire by themselves, stay
// bounded, outlive a new apply and can be forgotten.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "fake/interception/RecordingInterceptionRules.h"
#include "interception/KernelPassMerge.h"
#include "linux/interception/NftInterceptionRules.h"
#include "tests/util/netchange_us/NetnsTestSupport.h"

namespace veyra::platform {
namespace {

using namespace std::chrono_literals;

struct Backend {
    std::string name;
    std::function<std::shared_ptr<InterceptionRules>()> make;
    bool inNamespace = false;
};

class KernelPassContractTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam().inNamespace) {
            if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for a network namespace and nftables";
            m_netns = std::make_unique<test::ScopedNetns>("veyra-kpass");
            ASSERT_TRUE(m_netns->Ok());
            ASSERT_TRUE(m_netns->Ip({"link", "set", "lo", "up"}));
        }
    }
    // Runs the body where the backend lives (the namespace, on a thread of its own).
    void Run(const std::function<void(InterceptionRules&)>& body) {
        std::thread inside([&] {
            if (m_netns) {
                const int ns = ::open(m_netns->Path().c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(ns, 0);
                const int entered = ::setns(ns, CLONE_NEWNET);
                ::close(ns);
                ASSERT_EQ(entered, 0);
            }
            auto rules = GetParam().make();
            body(*rules);
            (void)rules->Remove(Settings());
        });
        inside.join();
    }
    static InterceptionSettings Settings() {
        InterceptionSettings settings;
        settings.tableName = "veyra_kpass_test";
        settings.tcpPort = 4100;
        settings.udpPort = 4101;
        settings.ipv6 = false;
        settings.rules = {{"1.0.0.0", 8, 0, 0}, {"128.0.0.0", 1, 0, 0}};
        return settings;
    }
    static KernelPass Policy() {
        KernelPass pass;
        pass.toProxy = {{"10.20.0.0", 16}, {"198.18.0.10", 32}, {"fd00:1::", 64}};
        pass.passed = {{"10.0.0.0", 8}, {"10.1.0.0", 16}, {"192.168.0.0", 16}, {"fc00::", 7}};
        pass.tcpPorts = {{1, 79}, {81, 442}, {444, 65535}};
        pass.udpPorts = {{1, 52}, {54, 79}};
        pass.learnedPass = true;
        return pass;
    }
    static std::vector<std::string> Addresses(const KernelPassListing& listing, bool toProxy) {
        std::vector<std::string> found;
        for (const auto& address : listing.learned)
            if (address.toProxy == toProxy) found.push_back(address.address);
        std::sort(found.begin(), found.end());
        return found;
    }
    static uint32_t SecondsOf(const KernelPassListing& listing, const std::string& address) {
        for (const auto& learned : listing.learned)
            if (learned.address == address) return learned.seconds;
        return 0;
    }

    std::unique_ptr<test::ScopedNetns> m_netns;
};

TEST_P(KernelPassContractTest, ThePolicyIsInstalledWithTheRulesAndReplacedWhole) {
    Run([](InterceptionRules& rules) {
        InterceptionSettings settings = Settings();
        EXPECT_FALSE(rules.ListKernelPass(settings)) << "nothing installed yet";
        settings.kernelPass = Policy();
        std::string diagnostic;
        ASSERT_FALSE(rules.Apply(settings, diagnostic)) << diagnostic;
        auto listing = rules.ListKernelPass(settings);
        ASSERT_TRUE(listing);
        // Covered networks fold into their cover.
        EXPECT_EQ(listing->pass, MergedKernelPass(Policy()));
        EXPECT_EQ(listing->pass.passed.size(), 3u);

        // Another policy replaces the first one whole, ports and the learned pass included.
        KernelPass next;
        next.passed = {{"172.16.0.0", 12}};
        next.tcpPorts = {{22, 22}};
        settings.kernelPass = next;
        ASSERT_FALSE(rules.Apply(settings, diagnostic)) << diagnostic;
        listing = rules.ListKernelPass(settings);
        ASSERT_TRUE(listing);
        EXPECT_EQ(listing->pass, next);

        ASSERT_FALSE(rules.Remove(settings));
        EXPECT_FALSE(rules.ListKernelPass(settings));
    });
}

TEST_P(KernelPassContractTest, LearnedAddressesExpireAndOutliveANewApply) {
    Run([](InterceptionRules& rules) {
        InterceptionSettings settings = Settings();
        settings.kernelPass = Policy();
        std::string diagnostic;
        ASSERT_FALSE(rules.Apply(settings, diagnostic)) << diagnostic;
        ASSERT_FALSE(rules.Learn(settings, {{"198.51.100.3", false, 600},
                                            {"2001:db8::3", false, 600},
                                            {"203.0.113.9", true, 600},
                                            {"198.51.100.4", false, 1}}));
        auto listing = rules.ListKernelPass(settings);
        ASSERT_TRUE(listing);
        EXPECT_EQ(Addresses(*listing, false),
                  (std::vector<std::string>{"198.51.100.3", "198.51.100.4", "2001:db8::3"}));
        EXPECT_EQ(Addresses(*listing, true), (std::vector<std::string>{"203.0.113.9"}));
        EXPECT_GT(SecondsOf(*listing, "198.51.100.3"), 590u);
        EXPECT_LE(SecondsOf(*listing, "198.51.100.3"), 600u);

        // A new apply (here fail-closed) keeps what has time left; the short one expires by itself.
        settings.failClosed = true;
        ASSERT_FALSE(rules.Apply(settings, diagnostic)) << diagnostic;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            listing = rules.ListKernelPass(settings);
            ASSERT_TRUE(listing);
            if (Addresses(*listing, false).size() == 2 || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(Addresses(*listing, false), (std::vector<std::string>{"198.51.100.3", "2001:db8::3"}));
        EXPECT_EQ(Addresses(*listing, true), (std::vector<std::string>{"203.0.113.9"}));
        EXPECT_GT(SecondsOf(*listing, "198.51.100.3"), 550u);

        // Learnt again, an address takes its new time.
        ASSERT_FALSE(rules.Learn(settings, {{"198.51.100.3", false, 3600}}));
        listing = rules.ListKernelPass(settings);
        ASSERT_TRUE(listing);
        EXPECT_GT(SecondsOf(*listing, "198.51.100.3"), 3500u);

        // Forgotten: one of a kind, then all of a kind; the other kind stays.
        ASSERT_FALSE(rules.Forget(settings, false, "2001:db8::3"));
        listing = rules.ListKernelPass(settings);
        EXPECT_EQ(Addresses(*listing, false), (std::vector<std::string>{"198.51.100.3"}));
        ASSERT_FALSE(rules.Forget(settings, false, ""));
        listing = rules.ListKernelPass(settings);
        EXPECT_TRUE(Addresses(*listing, false).empty());
        EXPECT_EQ(Addresses(*listing, true), (std::vector<std::string>{"203.0.113.9"}));

        // Several at once, of both kinds, one never learned among them.
        ASSERT_FALSE(rules.Learn(
            settings, {{"203.0.113.10", true, 600}, {"198.51.100.7", false, 600}, {"2001:db8::7", false, 600}}));
        ASSERT_FALSE(rules.ForgetSome(settings, {{"203.0.113.9", true, 0},
                                                 {"198.51.100.7", false, 0},
                                                 {"198.51.100.8", false, 0},
                                                 {"2001:db8::7", false, 0}}));
        listing = rules.ListKernelPass(settings);
        ASSERT_TRUE(listing);
        EXPECT_TRUE(Addresses(*listing, false).empty());
        EXPECT_EQ(Addresses(*listing, true), (std::vector<std::string>{"203.0.113.10"}));
        settings.failClosed = false;
        ASSERT_FALSE(rules.Remove(settings));
    });
}

TEST_P(KernelPassContractTest, LearnedAddressesStayBoundedAndWrongOnesAreRefused) {
    Run([](InterceptionRules& rules) {
        InterceptionSettings settings = Settings();
        std::string diagnostic;
        EXPECT_TRUE(rules.Learn(settings, {{"198.51.100.3", false, 60}})) << "no table installed";
        ASSERT_FALSE(rules.Apply(settings, diagnostic)) << diagnostic;
        // Not an address, a network, or an address with something appended: refused, none added.
        for (const char* wrong : {"198.51.100", "10.0.0.0/8", "1.2.3.4 }; flush ruleset; {", "::g"})
            EXPECT_TRUE(rules.Learn(settings, {{"198.51.100.5", false, 60}, {wrong, false, 60}})) << wrong;
        auto listing = rules.ListKernelPass(settings);
        ASSERT_TRUE(listing);
        EXPECT_TRUE(listing->learned.empty());

        std::vector<LearnedAddress> full;
        for (std::size_t i = 0; i < InterceptionRules::kMaxLearned; ++i)
            full.push_back({"10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
                                std::to_string(i & 255),
                            false, 600});
        ASSERT_FALSE(rules.Learn(settings, full));
        // One more of the same kind and family does not fit; a renewal, the other family and the
        // other kind do.
        EXPECT_TRUE(rules.Learn(settings, {{"11.0.0.1", false, 600}}));
        EXPECT_FALSE(rules.Learn(settings, {{"10.0.0.1", false, 900}}));
        EXPECT_FALSE(rules.Learn(settings, {{"2001:db8::1", false, 600}, {"11.0.0.1", true, 600}}));
        listing = rules.ListKernelPass(settings);
        ASSERT_TRUE(listing);
        EXPECT_EQ(listing->learned.size(), InterceptionRules::kMaxLearned + 2);
        EXPECT_EQ(Addresses(*listing, true), (std::vector<std::string>{"11.0.0.1"}));
        EXPECT_GT(SecondsOf(*listing, "10.0.0.1"), 800u);
    });
}

// A fail-closed apply that fails (here: a rule nftables refuses) never lifts blocking rules: those in
// force stay as they were, and without any, blocking ones are installed; a fail-open one leaves nothing.
TEST_P(KernelPassContractTest, AFailedFailClosedApplyKeepsOrInstallsBlockingRules) {
    Run([](InterceptionRules& rules) {
        InterceptionSettings settings = Settings();
        settings.failClosed = true;
        settings.kernelPass = Policy();
        std::string diagnostic;
        ASSERT_FALSE(rules.Apply(settings, diagnostic)) << diagnostic;

        InterceptionSettings refused = settings;
        refused.kernelPass = {};
        refused.rules.push_back({"1.0.0.999", 8, 0, 0});
        EXPECT_TRUE(rules.Apply(refused, diagnostic));
        EXPECT_FALSE(diagnostic.empty());
        EXPECT_EQ(rules.InstalledFailClosed(settings), std::optional<bool>(true));
        auto listing = rules.ListKernelPass(settings);
        ASSERT_TRUE(listing) << "the rules in force went";
        EXPECT_EQ(listing->pass, MergedKernelPass(Policy())) << "the rules in force changed";

        // Nothing in force: blocking rules are.
        ASSERT_FALSE(rules.Remove(settings));
        EXPECT_TRUE(rules.Apply(refused, diagnostic));
        EXPECT_EQ(rules.InstalledFailClosed(settings), std::optional<bool>(true)) << diagnostic;
        // Fail-open rules in force: replaced by blocking ones.
        settings.failClosed = false;
        ASSERT_FALSE(rules.Apply(settings, diagnostic)) << diagnostic;
        EXPECT_TRUE(rules.Apply(refused, diagnostic));
        EXPECT_EQ(rules.InstalledFailClosed(settings), std::optional<bool>(true)) << diagnostic;

        // Fail-open, nothing stays.
        refused.failClosed = false;
        EXPECT_TRUE(rules.Apply(refused, diagnostic));
        EXPECT_EQ(rules.InstalledFailClosed(settings), std::nullopt);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Backends, KernelPassContractTest,
    ::testing::Values(Backend{"fake", [] { return std::make_shared<RecordingInterceptionRules>(); }, false},
                      Backend{"nftables", [] { return std::make_shared<NftInterceptionRules>(); }, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veyra::platform
