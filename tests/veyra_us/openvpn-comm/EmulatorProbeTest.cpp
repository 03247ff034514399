// A datapod that dies while tunnelled traffic waits for it, against the datapod emulator over UDP:
// a keepalive goes out about a second after the unanswered traffic, the closed port answers it
// with ICMP and the tunnel ends as refused, long before the keepalive period (10 s here). A datapod
// that is alive takes the keepalives and the tunnel stays; a tunnel with nothing waiting sends none.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "veyra_us/openvpn-comm/EmulatorSupport.h"

namespace veyra::openvpn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// An ICMP timestamp request through the tunnel: the emulator answers echo requests only, so this
// one waits for an answer that never comes.
util::AutoBuffer Unanswered(OpenVPNComm& tunnel) {
    util::AutoBuffer packet = test::IcmpEcho(tunnel.GetTunnelAddress(), "10.8.0.1", 1);
    packet.Data()[20] = 13;
    return packet;
}

struct ProbeCase {
    const char* name;
    bool waiting;                               // traffic went out that the datapod does not answer
    bool answered;                              // traffic went out that the datapod answered
    bool killed;                                // the datapod dies right after
    seconds watch;                              // how long the tunnel is watched
    std::optional<milliseconds> refusedWithin;  // ended as refused within, or still up after watch
    uint32_t minProbes, maxProbes;
};

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

class EmulatorProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(EmulatorProbeTest, ADeadDatapodIsFoundWhileTrafficWaits) {
    if (!test::CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    const ProbeCase& c = GetParam();
    test::Emulator emulator({"--ping", "10", "--ping-restart", "60"});
    ASSERT_NE(emulator.Port(), 0);
    test::EmulatorHarness harness(emulator.Port());
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message() << "\n" << emulator.Seen();
    // The tunnel is handed out as the sign-on answer arrives; its acknowledgement leaves the I/O
    // thread a moment later. The set-up is over on the wire once the datapod has it: a datapod that
    // dies before would have the acknowledgement meet its closed port, and the tunnel end at once.
    ASSERT_TRUE(emulator.Saw("SIGN-ON ANSWER ACKED")) << emulator.Seen();
    if (c.answered) {
        ASSERT_TRUE(test::PingThroughTunnel(*tunnel, *harness.delegate, "10.8.0.1"));
    }
    if (c.waiting) {
        ASSERT_TRUE(tunnel->SendPacket(Unanswered(*tunnel)));
        // The datapod has it before it dies: otherwise the packet itself meets the closed port
        // and ends the tunnel before any probe is due.
        ASSERT_TRUE(emulator.Saw("ICMP 13 unanswered")) << emulator.Seen();
    }
    const auto start = steady_clock::now();
    if (c.killed) emulator.Kill();
    std::optional<milliseconds> ended;
    while (steady_clock::now() - start < c.watch) {
        if (tunnel->GetStatus()) {
            ended = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
            break;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    std::printf("[ figures  ] %s: %s, %u probes\n", c.name,
                ended ? ("ended after " + std::to_string(ended->count()) + " ms").c_str() : "still up",
                tunnel->ProbesSent());
    if (c.refusedWithin) {
        ASSERT_TRUE(ended) << "the tunnel was still up after " << c.watch.count() << " s";
        EXPECT_LE(*ended, *c.refusedWithin);
        EXPECT_EQ(tunnel->GetStatus(), boost::system::error_code(ECONNREFUSED, boost::system::system_category()))
            << tunnel->GetStatus().message();
        std::lock_guard lock(harness.manager->m_lock);
        ASSERT_FALSE(harness.manager->errors.empty());
        EXPECT_EQ(harness.manager->errors.front(), std::make_pair(ECONNREFUSED, 1));
    } else {
        EXPECT_FALSE(ended) << tunnel->GetStatus().message();
        EXPECT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message();
    }
    EXPECT_GE(tunnel->ProbesSent(), c.minProbes) << emulator.Seen();
    EXPECT_LE(tunnel->ProbesSent(), c.maxProbes) << emulator.Seen();
    // The probes of a live datapod reach it as keepalives.
    if (!c.killed && c.minProbes > 0) {
        EXPECT_TRUE(emulator.Saw("KEEPALIVE")) << emulator.Seen();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EmulatorProbeTest,
                         ::testing::Values(
                             // About 1 s after the traffic the probe finds the port closed.
                             ProbeCase{"DeadWhileTrafficWaits", true, false, true, seconds(6), milliseconds(2500), 1,
                                       1},
                             // Alive but not answering that traffic: probes after 1, 2 and 4 s, and the tunnel stays.
                             ProbeCase{"AliveWhileTrafficWaits", true, false, false, seconds(5), std::nullopt, 2, 3},
                             // Answered traffic, or none: nothing waits, no probe (the death is found at the next
                             // keepalive, or by the next packet sent).
                             ProbeCase{"DeadAfterAnsweredTraffic", false, true, true, seconds(3), std::nullopt, 0, 0},
                             ProbeCase{"AliveAfterAnsweredTraffic", false, true, false, seconds(3), std::nullopt, 0, 0},
                             ProbeCase{"DeadWhileIdle", false, false, true, seconds(3), std::nullopt, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veyra::openvpn
