// The transparent proxy's settings, start and stop against the recording interception.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "../flow-core/FakeFlowBridge.h"
#include "fake/interception/RecordingInterceptionRules.h"
#include "fake/interception/SlowInterceptionRules.h"
#include "linux/interception/NftInterceptionRules.h"
#include "providers/transparent-proxy/RelayCpus.h"
#include "providers/transparent-proxy/TransparentProxyProvider.h"

namespace veyra::provider {
namespace {

// Starts and stops a provider on real loopback listeners and compares the rules it hands to a
// recorder, then checks the CPU plan of the relay threads and the nft text built from given
// settings. The fixture owns the bridge and the recorder, and Deps() wires both into the provider,
// so a test acts on the provider and reads the outcome from m_rules or m_bridge.
// ChangeTunnelSettings is static and reaches whichever provider is started, so tests call it
// between StartProxy and StopProxy, and expect false outside that span. The ruleset tests need no
// provider: they search the text of BuildInterceptionRuleset for rules and their order.
class TransparentProxyProviderTest : public ::testing::Test {
protected:
    TransparentProxyProvider::Dependencies Deps() {
        TransparentProxyProvider::Dependencies deps;
        // A raw pointer into the fixture: providers are locals of the test bodies, so they are
        // gone before the bridge is.
        deps.bridge = &m_bridge;
        deps.rules = m_rules;
        // The loopback interface stands for the tunnel, so the tests need no tunnel device.
        deps.resolvedTunnelInterface = [] { return std::optional<std::string>("lo"); };
        deps.storedTunnelInterface = deps.resolvedTunnelInterface;
        return deps;
    }
    // Waits until the provider's queue has run what was scheduled before.
    void Settle(TransparentProxyProvider& provider) {
        std::promise<void> done;
        auto core = provider.Core();
        // The completion handler releases the wait. It holds done by reference, which is sound
        // because this function does not return before the handler has set it.
        core->stop([&] { done.set_value(); });
        done.get_future().wait();
    }

    test::FakeFlowBridge m_bridge;
    std::shared_ptr<platform::RecordingInterceptionRules> m_rules =
        std::make_shared<platform::RecordingInterceptionRules>();
};

std::vector<std::string> Fixed() {
    return {"1.0.0.0/8 0 0",  "2.0.0.0/7 0 0",   "4.0.0.0/6 0 0", "8.0.0.0/5 0 0", "16.0.0.0/4 0 0", "32.0.0.0/3 0 0",
            "64.0.0.0/2 0 0", "128.0.0.0/1 0 0", "1::/16 0 0",    "2::/15 0 0",    "4::/14 0 0",     "8::/13 0 0",
            "10::/12 0 0",    "20::/11 0 0",     "40::/10 0 0",   "80::/9 0 0",    "100::/8 0 0",    "200::/7 0 0",
            "400::/6 0 0",    "800::/5 0 0",     "1000::/4 0 0",  "2000::/3 0 0",  "4000::/2 0 0",   "8000::/1 0 0"};
}

TEST_F(TransparentProxyProviderTest, StartInstallsTheFixedRulesAndStopRemovesThem) {
    EXPECT_FALSE(TransparentProxyProvider::ChangeTunnelSettings(true, 8080)) << "no provider started yet";
    TransparentProxyProvider provider(Deps());
    // StartProxy returns an error code, so false means that it started.
    ASSERT_FALSE(provider.StartProxy());
    EXPECT_EQ(m_rules->LastRules(), Fixed());
    ASSERT_EQ(m_rules->State().size(), 3u);
    // The expected text is built from the provider's own ports, which ties the installed table to
    // the sockets that really listen.
    EXPECT_EQ(m_rules->State()[0], "table inet veyra_tproxy tcp " + std::to_string(provider.TcpPort()) + " udp " +
                                       std::to_string(provider.UdpPort()));
    EXPECT_NE(provider.TcpPort(), 0);
    EXPECT_TRUE(provider.StartProxy()) << "a second start is refused";
    provider.StopProxy(0);
    EXPECT_TRUE(m_rules->State().empty());
    EXPECT_FALSE(TransparentProxyProvider::ChangeTunnelSettings(true, 8080)) << "a stopped provider takes no change";
}

// A stop takes fail-open rules (with nothing to divert to, they would take the machine's network) and
// leaves fail-closed ones, which block until the next start replaces them: the failure mode as it is
// at the stop decides, also when the rules have not followed a change of it yet.
TEST_F(TransparentProxyProviderTest, AStopLeavesFailClosedRulesInForceAndTakesFailOpenOnes) {
    struct Case {
        bool closedAtStart;
        bool closedAtStop;
    };
    // The mixed pairs matter most. With open at the start and closed at the stop, the recorder
    // holds fail-open rules until StopProxy, so the stop itself has to bring in the closed ones.
    for (const Case c : {Case{false, false}, Case{true, true}, Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(std::string(c.closedAtStart ? "closed" : "open") + " at the start, " +
                     (c.closedAtStop ? "closed" : "open") + " at the stop");
        // A recorder for each case, so that rules left by a fail-closed stop are not counted in
        // the next case.
        auto rules = std::make_shared<platform::RecordingInterceptionRules>();
        // Shared with the callback, which reads it when it is called: storing a new value changes
        // the failure mode without telling the provider.
        auto closed = std::make_shared<std::atomic<bool>>(c.closedAtStart);
        auto deps = Deps();
        deps.rules = rules;
        deps.failOpen = [closed] { return !closed->load(); };
        // Deps are copied here, not moved, because deps.interception is still needed for the
        // checks below.
        TransparentProxyProvider provider(deps);
        ASSERT_FALSE(provider.StartProxy());
        EXPECT_EQ(rules->InstalledFailClosed(deps.interception), c.closedAtStart);
        *closed = c.closedAtStop;
        provider.StopProxy(0);
        if (c.closedAtStop) {
            ASSERT_EQ(rules->State().size(), 3u);
            EXPECT_EQ(rules->InstalledFailClosed(deps.interception), true);
            EXPECT_EQ(rules->LastRules(), Fixed()) << "the blocking rules lost their include rules";
        } else {
            EXPECT_TRUE(rules->State().empty());
        }
        // The next start replaces whatever stayed.
        ASSERT_FALSE(provider.StartProxy());
        // Still three entries: the new start took the place of the blocking rules instead of
        // adding to them.
        EXPECT_EQ(rules->State().size(), 3u);
        *closed = false;
        // The mode is open again by now, so this stop leaves nothing behind.
        provider.StopProxy(0);
        EXPECT_TRUE(rules->State().empty());
    }
}

// A change of the settings is in force when it returns, however long the rules take: the operation
// mode that asked for it (capture once the tunnel is connected) is reported only after it.
TEST_F(TransparentProxyProviderTest, ASettingsChangeHasItsRulesInstalledWhenItReturns) {
    // The wrapper passes the rules on to m_rules, so the outcome is still read from the recorder.
    auto slow = std::make_shared<platform::SlowInterceptionRules>(m_rules);
    auto deps = Deps();
    deps.rules = slow;
    TransparentProxyProvider provider(std::move(deps));
    ASSERT_FALSE(provider.StartProxy());
    // Slowed after the start, so that the delay falls on the changes alone.
    slow->slow = true;
    // Both steps alter the list, from the full one to none and back, so a call that returned too
    // early would show the list of the step before. For the same reason there is no Settle here.
    for (const bool capture : {false, true}) {
        EXPECT_TRUE(TransparentProxyProvider::ChangeTunnelSettings(capture, 0));
        EXPECT_EQ(m_rules->LastRules(), capture ? Fixed() : std::vector<std::string>{}) << capture;
    }
    slow->slow = false;
    provider.StopProxy(0);
}

// The local proxy's port is never captured: its clients must reach it themselves, so that it sees
// which user made each connection.
TEST_F(TransparentProxyProviderTest, SettingsChangesLeaveTheProxyPortOutOfCapture) {
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(provider.StartProxy());
    struct Case {
        bool includeRules;
        uint16_t port;
        std::vector<std::string> rules;
    };
    // The first two cases differ in the port alone and expect the same list: a rule made for port
    // 8080 would show up as an extra line.
    const Case cases[] = {{true, 8080, Fixed()}, {true, 0, Fixed()}, {false, 8080, {}}};
    for (const auto& c : cases) {
        EXPECT_TRUE(TransparentProxyProvider::ChangeTunnelSettings(c.includeRules, c.port));
        Settle(provider);
        EXPECT_EQ(m_rules->LastRules(), c.rules) << c.includeRules << " " << c.port;
    }
    provider.StopProxy(0);
}

TEST_F(TransparentProxyProviderTest, RefusedRulesFailTheStartWithNothingLeft) {
    // Applies to one call, which is why the second StartProxy below can succeed on the same
    // recorder.
    m_rules->FailNextApply(boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
                           "Error: syntax error");
    TransparentProxyProvider provider(Deps());
    // The error of the rules comes back from the start as it was.
    EXPECT_EQ(provider.StartProxy(), boost::system::errc::invalid_argument);
    EXPECT_FALSE(provider.IsStarted());
    // A failed start must not leave the provider registered for settings changes.
    EXPECT_FALSE(TransparentProxyProvider::ChangeTunnelSettings(true, 0));
    // The next start works.
    EXPECT_FALSE(provider.StartProxy());
    provider.StopProxy(0);
}

// An application on cpu connects to the listener (and is refused: the listener is the proxy's
// own); success once the proxy has reset the connection, else the step that went otherwise.
::testing::AssertionResult ConnectFrom(int cpu, uint16_t port) {
    // Written by the thread and read after join(), which orders the two without a lock.
    std::string failed;
    // A thread of its own, so that the test's thread is not left bound to the cpu.
    std::thread application([&] {
        if (const auto error = KeepThreadOn({cpu})) {
            failed = "not kept on the cpu: " + error.message();
            return;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            failed = std::string("socket: ") + std::strerror(errno);
            return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        char byte;
        // The kernel can complete a connect before the proxy has accepted, so success here is not
        // enough. The read blocks until the proxy ends the connection, and the caller looks at the
        // bridge's record right after it. End of stream gives 0 and a reset gives -1; both pass,
        // and data fails.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            failed = std::string("connect: ") + std::strerror(errno);
        else if (::read(fd, &byte, 1) > 0)
            failed = "the proxy answered with data";
        ::close(fd);
    });
    application.join();
    if (failed.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << failed;
}

TEST_F(TransparentProxyProviderTest, ConnectionsAreTakenOnTheCpuOfTheirApplication) {
    const std::vector<int> cpus = AllowedCpus();
    // With one CPU there is no wrong thread to tell from the right one.
    if (cpus.size() < 2) GTEST_SKIP() << "a single CPU";
    const std::size_t all = std::min(cpus.size(), TransparentProxyProvider::kMaxRelayThreads);
    // One thread per CPU, and two threads sharing the CPUs: a connection goes to the thread whose
    // CPUs include the application's, whichever CPU that is.
    for (const std::size_t threads : {all, std::size_t{2}}) {
        // The same function with the same CPUs and thread count tells the test which thread should
        // take a connection.
        const RelayCpuPlan plan = PlanRelayCpus(cpus, threads);
        ASSERT_EQ(plan.threadCpus.size(), threads);
        auto deps = Deps();
        deps.relayThreads = threads;
        deps.relaysOnApplicationCpus = true;
        TransparentProxyProvider provider(deps);
        ASSERT_FALSE(provider.StartProxy());
        for (int round = 0; round < 3; ++round) {
            for (const int cpu : cpus) {
                ASSERT_TRUE(ConnectFrom(cpu, provider.TcpPort())) << "cpu " << cpu;
                // The last lookup belongs to the connection just made, because connections are
                // made one at a time.
                const int decided = m_bridge.TcpLookupCpus().back();
                // The plan gives a CPU to one thread, so the search finds its list: with CPUs 0 to
                // 4 and two threads, cpu 4 is found in {0, 2, 4}.
                const auto& share = *std::find_if(plan.threadCpus.begin(), plan.threadCpus.end(), [&](const auto& own) {
                    return std::find(own.begin(), own.end(), cpu) != own.end();
                });
                // A thread may run on any CPU of its list, so the exact one is not demanded: for
                // an application on cpu 4, a lookup on cpu 0 is right and one on cpu 1 is wrong.
                EXPECT_NE(std::find(share.begin(), share.end(), decided), share.end())
                    << threads << " threads: connected on cpu " << cpu << ", taken on cpu " << decided;
            }
        }
        provider.StopProxy(0);
    }
}

TEST(RelayCpuPlanTest, ThreadsShareTheCpusAndOneThreadOrTooManyAreLeftToTheKernel) {
    struct Case {
        std::vector<int> cpus;
        std::size_t threads;
        std::vector<std::vector<int>> threadCpus;
    };
    // CPUs are dealt out in turn, the one at index i to thread i modulo the thread count, so five
    // CPUs and two threads give {0, 2, 4} and {1, 3}. It is the index that counts, not the CPU's
    // number, as 2, 3, 5, 7 shows. One thread, more threads than CPUs, or no CPUs give an empty
    // plan.
    const Case cases[] = {
        {{2, 3, 5, 7}, 4, {{2}, {3}, {5}, {7}}},
        {{0, 1, 2, 3, 4}, 2, {{0, 2, 4}, {1, 3}}},
        {{0, 1, 2, 3}, 1, {}},
        {{4, 5}, 3, {}},
        {{}, 2, {}},
    };
    for (const Case& c : cases) {
        const RelayCpuPlan plan = PlanRelayCpus(c.cpus, c.threads);
        EXPECT_EQ(plan.threadCpus, c.threadCpus) << c.threads << " threads";
        // Steering and thread lists come together or not at all.
        EXPECT_EQ(plan.steering.empty(), c.threadCpus.empty()) << c.threads << " threads";
    }
}

TEST(InterceptionRulesetTest, SkipsTheAgentsMarkAndLoopbackAndDivertsToTheListeners) {
    platform::InterceptionSettings settings;
    settings.tableName = "t";
    settings.agentMark = 0x5a;
    settings.tcpPort = 4000;
    settings.udpPort = 4001;
    settings.ipv6 = false;
    // Address, prefix length, port and protocol, with 6 for TCP. A zero port and protocol become a
    // match on both TCP and UDP.
    settings.rules = {{"127.0.0.1", 32, 8080, 6}, {"1.0.0.0", 8, 0, 0}, {"8000::", 1, 0, 0}};
    const std::string ruleset = platform::BuildInterceptionRuleset(settings);
    // Gives the first position of the text. An absent one gives npos, the largest value, which
    // fails as the left side of an EXPECT_LT.
    const auto at = [&](const std::string& text) { return ruleset.find(text); };
    ASSERT_NE(at("meta mark 0x5a return"), std::string::npos) << ruleset;
    // The agent's own packets leave first; diverted, they would come back to the agent.
    EXPECT_LT(at("meta mark 0x5a return"), at("ip daddr 127.0.0.1/32 tcp dport 8080 meta mark set 0x1"));
    // A rule for a loopback address has to stand before the loopback return, or its packets would
    // have left the chain by then.
    EXPECT_LT(at("tcp dport 8080"), at("oif \"lo\" return"));
    EXPECT_LT(at("oif \"lo\" return"), at("ip daddr 1.0.0.0/8 meta l4proto { tcp, udp } meta mark set 0x1"));
    // Without IPv6 listeners IPv6 is never marked, and never let through undecided either.
    EXPECT_EQ(at("ip6 daddr 8000::/1 meta l4proto { tcp, udp } meta mark set"), std::string::npos) << ruleset;
    EXPECT_NE(at("ip6 daddr 8000::/1 meta l4proto { tcp, udp } drop"), std::string::npos) << ruleset;
    EXPECT_EQ(at("tproxy ip6"), std::string::npos) << ruleset;
    EXPECT_NE(at("meta l4proto tcp tproxy ip to 127.0.0.1:4000 accept"), std::string::npos);
    EXPECT_NE(at("meta l4proto udp tproxy ip to 127.0.0.1:4001 accept"), std::string::npos);
    // Arriving packets that were not diverted leave the prerouting chain at its first rule.
    EXPECT_EQ(at("chain prerouting {\n    type filter hook prerouting priority mangle; policy accept;\n"
                 "    meta mark != 0x1 accept\n    meta nfproto ipv4 meta mark 0x1"),
              at("chain prerouting {"))
        << ruleset;
    // rfind from position 0 matches the beginning alone. Adding the table before deleting it lets
    // the delete succeed when there was no table yet, so one text serves a first install and a
    // replacement.
    EXPECT_EQ(ruleset.rfind("add table inet t\ndelete table inet t\n", 0), 0u);
}

TEST(InterceptionRulesetTest, NothingMarkedLeavesAndFailClosedDropsWhatCannotBeDiverted) {
    platform::InterceptionSettings settings;
    settings.agentMark = 0x5a;
    settings.tunnelInterface = "veyra0";
    settings.rules = {{"127.0.0.1", 32, 8080, 6}, {"1.0.0.0", 8, 0, 0}, {"8000::", 1, 0, 0}};
    struct Case {
        bool failClosed;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::vector<std::string> always{"meta mark 0x1 oifname != \"lo\" drop",
                                          "oifname \"veyra0\" meta mark != 0x5a drop",
                                          "ip6 daddr 8000::/1 meta l4proto { tcp, udp } meta mark set 0x1"};
    // The rule with a port gets no drop of other protocols even when fail-closed, as it covers one
    // TCP port and not a whole network. An owned table goes away with the socket that made it,
    // which suits fail-open; a fail-closed one must outlast its process.
    for (const Case& c : {Case{false,
                               {"comment \"fail-open\"", "flags owner"},
                               {"l4proto != { tcp, udp } drop", "fail-closed", "meta mark 0x1 drop"}},
                          Case{true,
                               {"comment \"fail-closed\"", "ip daddr 1.0.0.0/8 meta l4proto != { tcp, udp } drop",
                                "ip6 daddr 8000::/1 meta l4proto != { tcp, udp } drop",
                                "ip6 daddr { fe80::/10, ff00::/8 } return", "meta mark 0x1 drop"},
                               {"127.0.0.1/32 meta l4proto != { tcp, udp } drop", "fail-open", "flags owner"}}}) {
        // One settings object for both modes, so the two texts differ through this flag alone.
        settings.failClosed = c.failClosed;
        const std::string ruleset = platform::BuildInterceptionRuleset(settings);
        std::vector<std::string> present = c.present;
        present.insert(present.end(), always.begin(), always.end());
        for (const auto& text : present) EXPECT_NE(ruleset.find(text), std::string::npos) << text << "\n" << ruleset;
        for (const auto& text : c.absent) EXPECT_EQ(ruleset.find(text), std::string::npos) << text << "\n" << ruleset;
        // The drops come after every diversion, and only after link-local traffic is let go.
        if (c.failClosed) {
            // fe80::/10 and ff00::/8 lie inside 8000::/1, and neighbour discovery is ICMPv6,
            // neither TCP nor UDP: were the drop first, IPv6 would stop working on the local link.
            EXPECT_LT(ruleset.find("ip6 daddr { fe80::/10, ff00::/8 } return"),
                      ruleset.find("ip daddr 1.0.0.0/8 meta l4proto != { tcp, udp } drop"));
            // What no listener takes (none runs after a stop) is dropped, after the diversions.
            EXPECT_LT(ruleset.rfind("tproxy ip6 to [::1]"), ruleset.find("meta mark 0x1 drop")) << ruleset;
            EXPECT_LT(ruleset.find("chain prerouting"), ruleset.find("meta mark 0x1 drop")) << ruleset;
        }
    }
}

// The kernel pass comes after the agent's own and loopback traffic and before the include rules;
// what the agent must see (other protocols, DNS, the networks to the proxy) goes on to them, and
// IPv6 that cannot be diverted is never passed.
TEST(InterceptionRulesetTest, TheKernelPassComesBeforeTheIncludeRulesAndLetsNoUndivertibleTrafficGo) {
    platform::InterceptionSettings settings;
    settings.agentMark = 0x5a;
    settings.rules = {{"1.0.0.0", 8, 0, 0}, {"8000::", 1, 0, 0}};
    settings.kernelPass.passed = {{"10.0.0.0", 8}};
    settings.kernelPass.toProxy = {{"10.20.0.0", 16}};
    settings.kernelPass.tcpPorts = {{1, 79}};
    for (const bool ipv6 : {true, false}) {
        for (const bool learnedPass : {true, false}) {
            settings.ipv6 = ipv6;
            settings.kernelPass.learnedPass = learnedPass;
            // The learned address is given in all four rounds, so its set is filled even when
            // learnedPass is off.
            const std::string ruleset =
                platform::BuildInterceptionRuleset(settings, false, {{"198.51.100.3", false, 60}});
            const auto at = [&](const std::string& text) { return ruleset.find(text); };
            // The first rule that passes a flow; what the agent must see has to return before this
            // position.
            const auto firstPass = at("ct mark set ct mark or 0x100 accept");
            ASSERT_NE(firstPass, std::string::npos) << ruleset;
            EXPECT_LT(at("meta mark 0x5a return"), at("jump kernel_pass")) << ruleset;
            EXPECT_LT(at("oif \"lo\" return"), at("jump kernel_pass")) << ruleset;
            // A connection that already carries the pass bit leaves before the jump, without being
            // looked up again.
            EXPECT_LT(at("ct mark and 0x100 == 0x100 return"), at("jump kernel_pass")) << ruleset;
            EXPECT_LT(at("jump kernel_pass"), at("ip daddr 1.0.0.0/8 meta l4proto { tcp, udp } meta mark set 0x1"));
            // Diverted connections get a different bit, 0x200. Both are set with "or", which keeps
            // the other bits of the connection mark.
            EXPECT_NE(at("meta mark set 0x1 ct mark set ct mark or 0x200 return"), std::string::npos) << ruleset;
            for (const char* first :
                 {"meta l4proto != { tcp, udp } return", "th dport 53 return", "ip daddr @proxy4 return",
                  "ip daddr @learnedproxy4 return", "ip6 daddr @proxy6 return"})
                EXPECT_LT(at(first), firstPass) << first << "\n" << ruleset;
            // Compares two truths: without IPv6 the return must stand before the first pass, and
            // with IPv6 it must not.
            EXPECT_EQ(at("meta nfproto ipv6 return") < firstPass, !ipv6) << ruleset;
            // The flag decides whether the set is consulted, not whether it is filled: the element
            // below is expected either way.
            EXPECT_EQ(at("@learnedpass4 ct mark") != std::string::npos, learnedPass) << ruleset;
            EXPECT_NE(at("elements = { 10.0.0.0/8 }"), std::string::npos) << ruleset;
            EXPECT_NE(at("elements = { 198.51.100.3 timeout 60s }"), std::string::npos) << ruleset;
        }
    }
}

}  // namespace
}  // namespace veyra::provider
