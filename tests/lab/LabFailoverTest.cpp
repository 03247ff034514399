// The running agent when its tunnel goes in the middle of ordinary use: the datapod in use, the last
// one of the connect list, dies (the agent goes round to the first one at once, not after the failed
// mode's wait), and the client's address changes (one reconnect, and the web tunnelled again within
// seconds, not thrown away and rebuilt a second time). Each test prints the figures it measured.

#include <cstdio>

#include "tests/lab/LabFixture.h"

namespace veyra::lab {
namespace {

using std::chrono::duration;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr const char* kTunnelled = "client 198.51.100.11\n";

class LabFailoverTest : public LabAgentFixture {
protected:
    void SetUp() override { SetUpLab("fo"); }
    // One short fetch from the client namespace: what the web server answers, or curl's error.
    std::string QuickFetch(const std::string& path) const {
        return Shell(m_lab->InClient("curl -sS --max-time 1 http://web.lab.test/" + path)).output;
    }
    // Fetches until one goes through the first datapod's tunnel; the seconds since start, or -1 when
    // none did within the limit. The fetches before it are counted, and when the first of them went
    // around the tunnel (fail-open, the tunnel known to be down) is noted (-1: none did).
    double SecondsUntilTunnelled(steady_clock::time_point start, seconds limit, const std::string& tag,
                                 int& untunnelled, double& firstDirect) const {
        untunnelled = 0;
        firstDirect = -1;
        for (int n = 0; steady_clock::now() - start < limit; ++n) {
            const std::string answer = QuickFetch(tag + "-" + std::to_string(n));
            const double at = duration<double>(steady_clock::now() - start).count();
            if (answer == kTunnelled) return at;
            if (firstDirect < 0 && answer.rfind("client 10.77.1.", 0) == 0) firstDirect = at;
            ++untunnelled;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }
    // In the cloud namespace: traffic to an address is refused (a datapod that is not there) or let
    // through again.
    Result RefuseAddress(const std::string& address) const {
        const fs::path rules = m_lab->State() / "run/refuse.nft";
        std::ofstream(rules) << "table inet labrefuse {\n  chain in {\n    type filter hook input priority -10;\n"
                             << "    ip daddr " << address << " reject\n  }\n}\n";
        return Shell("ip netns exec " + m_lab->Prefix() + "-cloud nft -f '" + rules.string() + "'");
    }
    Result AllowAgain() const {
        return Shell("ip netns exec " + m_lab->Prefix() + "-cloud nft delete table inet labrefuse");
    }
};

TEST_F(LabFailoverTest, TheLastDatapodDyingMovesTheAgentToTheFirstAtOnce) {
    // The agent starts on the last datapod of the list: the first one refuses until then.
    ASSERT_EQ(RefuseAddress("10.77.1.11").status, 0);
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod2", seconds(90))) << m_agent->Status() << "\n"
                                                                   << m_agent->Diagnostic();
    ASSERT_EQ(m_agent->Fetch("http://web.lab.test/on-datapod2").output, "client 198.51.100.12\n");
    ASSERT_EQ(AllowAgain().status, 0);

    // The first datapod listens again; the one in use dies.
    const std::string pid = ReadFile(m_lab->State() / "pids/datapod2.pid");
    ASSERT_FALSE(pid.empty());
    const size_t triedBefore = m_agent->Count("Attempting to connect to datapod2");
    const size_t exhaustedBefore = m_agent->Count("last POP in the connect list");
    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
    const auto killed = steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return ::kill(std::stoi(pid), 0) != 0; }, seconds(10)));
    int untunnelled = 0;
    double direct = -1;
    const double after = SecondsUntilTunnelled(killed, seconds(90), "after-last", untunnelled, direct);
    std::printf(
        "[ figures  ] tunnelled through datapod1 %.1f s after datapod2's death (%d fetches before it, the first "
        "direct one at %.1f s)\n",
        after, untunnelled, direct);
    EXPECT_GE(after, 0) << m_agent->Diagnostic();
    // The closed port's answer tells the agent at once that the tunnel is lost, and datapod1 comes
    // next. Before, the dead datapod was tried again first (5 s), and before that the list counted as
    // exhausted after it (a minute).
    EXPECT_LE(after, 5.0) << m_agent->Diagnostic();
    EXPECT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(10))) << m_agent->Status();
    // The dead datapod was not tried again before datapod1, and the list did not count as
    // exhausted.
    const std::string diagnostic = m_agent->Diagnostic();
    EXPECT_EQ(m_agent->Count("Attempting to connect to datapod2"), triedBefore) << diagnostic;
    EXPECT_EQ(m_agent->Count("last POP in the connect list"), exhaustedBefore) << diagnostic;
}

TEST_F(LabFailoverTest, ANewAddressReconnectsOnce) {
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status() << "\n"
                                                                   << m_agent->Diagnostic();
    ASSERT_EQ(QuickFetch("before-change"), kTunnelled);
    // A while on the network, as a laptop is before its address changes (the lookup client takes a
    // second forced lookup within 3 s of the previous one for a repetition and leaves it).
    std::this_thread::sleep_for(seconds(6));
    // The new address comes and the old one goes as a new lease's would, the default route kept all
    // along (through the new address): the tunnel's socket, bound to the old one, fails at once.
    const std::string device = m_lab->Prefix() + "ck";
    ASSERT_EQ(Shell(m_lab->InClient("sysctl -qw net.ipv4.conf." + device + ".promote_secondaries=1")).status, 0);
    const size_t connected = m_agent->Count("Connection to Veyr successful");
    const size_t closed = m_agent->Count("Veyr Agent has closed the connection");

    const Result changed = Shell(m_lab->InClient("sh -c 'ip addr add 10.77.1.3/24 dev " + device +
                                                 " && ip route replace default via 10.77.1.1 src 10.77.1.3" +
                                                 " && ip addr del 10.77.1.2/24 dev " + device + "'"));
    const auto start = steady_clock::now();
    ASSERT_EQ(changed.status, 0) << changed.output;
    int untunnelled = 0;
    double firstDirect = -1;
    const double after = SecondsUntilTunnelled(start, seconds(60), "after-change", untunnelled, firstDirect);
    // The next seconds: every fetch stays in the tunnel (no second reconnect lets any out). Each
    // failed one is noted with when it began, how long it took and curl's answer.
    int direct = 0, failed = 0, total = 0;
    std::string failures;
    for (const auto settled = steady_clock::now(); steady_clock::now() - settled < seconds(12); ++total) {
        const auto began = steady_clock::now();
        const std::string answer = QuickFetch("settled-" + std::to_string(total));
        if (answer == "client 10.77.1.3\n") {
            ++direct;
        } else if (answer != kTunnelled) {
            ++failed;
            char line[96];
            std::snprintf(line, sizeof line, "settled-%d at %.1f s after the change, %.2f s: ", total,
                          duration<double>(began - start).count(),
                          duration<double>(steady_clock::now() - began).count());
            failures += line + answer + (answer.empty() || answer.back() != '\n' ? "\n" : "");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const size_t reconnects = m_agent->Count("Connection to Veyr successful") - connected;
    const size_t closings = m_agent->Count("Veyr Agent has closed the connection") - closed;
    std::printf(
        "[ figures  ] tunnelled again %.1f s after the change (%d fetches before); in the next 12 s %d fetches: %d "
        "direct, %d failed; %zu reconnects, %zu closings by the agent\n",
        after, untunnelled, total, direct, failed, reconnects, closings);
    EXPECT_GE(after, 0) << m_agent->Diagnostic();
    EXPECT_LE(after, 3.0) << m_agent->Diagnostic();
    EXPECT_EQ(direct, 0);
    EXPECT_EQ(failed, 0) << failures << m_agent->Diagnostic();
    EXPECT_EQ(reconnects, 1u) << m_agent->Diagnostic();
    EXPECT_NE(m_lab->WebLog().find("http 198.51.100.11 web.lab.test /settled-"), std::string::npos);
}

}  // namespace
}  // namespace veyra::lab
