// A connected tunnel after the agent could not run, against the datapod emulator: the tunnel's
// boot-time clock jumps ahead (the machine slept: its monotonic clock, and with it every timer of
// the tunnel, stood still). A gap longer than ping-restart closes the tunnel at once as dead; a
// shorter one sends a keepalive at once and wants the datapod heard anew within its ping period
// (a few seconds more), else the tunnel is dead long before ping-restart; a merely late tick
// changes nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/TraceCapture.h"
#include "util/clock_us/Ticker.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/openvpn-comm/EmulatorSupport.h"

namespace veyra::openvpn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// The system's boot-time clock, plus the time the test says the machine slept.
class SleepingBootClock final : public util::Ticker {
public:
    int64_t Now() override { return util::GetBootTicker()->Now() + m_slept.load(); }
    void Sleep(seconds slept) { m_slept += std::chrono::nanoseconds(slept).count(); }

private:
    std::atomic<int64_t> m_slept{0};
};

struct GapCase {
    const char* name;
    std::vector<std::string> emulator;
    seconds slept;
    // The datapod's traffic after the gap: echo replies to requests the test sends.
    bool traffic;
    // How long the tunnel lives after the gap, or none: still connected after `watch`.
    std::optional<seconds> closedWithin;
    std::optional<seconds> notBefore;
    seconds watch;
    const char* logged;  // in the trace after the gap (empty: no line that says the agent could not run)
};

class EmulatorRunGapTest : public ::testing::TestWithParam<GapCase> {};

TEST_P(EmulatorRunGapTest, TheTunnelIsCheckedAtOnce) {
    if (!test::CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    const GapCase& param = GetParam();
    test::Emulator emulator(param.emulator);
    ASSERT_NE(emulator.Port(), 0);
    test::TraceCapture trace;
    test::EmulatorHarness harness(emulator.Port());
    auto boot = std::make_shared<SleepingBootClock>();
    harness.context.bootClock = boot;
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message() << "\n" << emulator.Seen();
    if (param.traffic) {
        ASSERT_TRUE(test::PingThroughTunnel(*tunnel, *harness.delegate, "10.8.0.1"));
    }
    std::this_thread::sleep_for(milliseconds(500));
    const uint32_t pingsBefore = tunnel->PingsSent();

    boot->Sleep(param.slept);
    const auto woke = steady_clock::now();
    std::optional<milliseconds> closedAfter;
    bool keepaliveAtOnce = false;
    while (steady_clock::now() - woke < param.watch) {
        if (!keepaliveAtOnce && tunnel->PingsSent() > pingsBefore)
            keepaliveAtOnce = steady_clock::now() - woke < milliseconds(700);
        if (tunnel->GetStatus()) {
            closedAfter = std::chrono::duration_cast<milliseconds>(steady_clock::now() - woke);
            break;
        }
        if (param.traffic) (void)test::PingThroughTunnel(*tunnel, *harness.delegate, "10.8.0.1", 1, milliseconds(300));
        std::this_thread::sleep_for(milliseconds(50));
    }
    std::string lines;
    for (const auto& line : trace.Lines()) lines += line + "\n";
    if (param.closedWithin) {
        ASSERT_TRUE(closedAfter) << lines;
        EXPECT_LE(*closedAfter, *param.closedWithin) << lines;
        if (param.notBefore) {
            EXPECT_GE(*closedAfter, *param.notBefore) << lines;
        }
        EXPECT_EQ(tunnel->GetStatus(), util::MakeErrorCode(util::eTimeout));
        std::lock_guard lock(harness.manager->m_lock);
        ASSERT_FALSE(harness.manager->errors.empty());
        EXPECT_EQ(harness.manager->errors.front(), std::make_pair(static_cast<int>(util::eTimeout), 1));
    } else {
        EXPECT_FALSE(closedAfter) << closedAfter->count() << " ms\n" << lines;
        EXPECT_TRUE(tunnel->IsConnected());
    }
    if (*param.logged == '\0') {
        EXPECT_EQ(lines.find("could not run"), std::string::npos) << lines;
    } else {
        EXPECT_NE(lines.find(param.logged), std::string::npos) << lines;
        // Whatever follows, the datapod hears from the tunnel as soon as it runs again.
        if (!param.closedWithin || *param.closedWithin > seconds(2)) {
            EXPECT_TRUE(keepaliveAtOnce) << lines;
        }
    }
}

// The datapod pushes ping 5, ping-restart 20.
INSTANTIATE_TEST_SUITE_P(
    Gaps, EmulatorRunGapTest,
    ::testing::Values(
        // Asleep longer than ping-restart: the datapod has not been heard for that long.
        GapCase{"LongerThanPingRestartIsDeadAtOnce",
                {"--ping", "5", "--ping-restart", "20"},
                seconds(30),
                false,
                seconds(2),
                std::nullopt,
                seconds(5),
                "Server has not sent a packet to Tunnel#"},
        // Asleep for less: the datapod answers the traffic that goes on, the tunnel stays.
        GapCase{"ShorterWithTheDatapodAnsweringStays",
                {"--ping", "5", "--ping-restart", "20"},
                seconds(10),
                true,
                std::nullopt,
                std::nullopt,
                seconds(10),
                "the server answered after the agent could not run"},
        // Asleep for less, and the datapod lost the session: dead after ping + 3 s, not ping-restart.
        GapCase{"ShorterWithTheDatapodSilentIsDeadAfterItsPingPeriod",
                {"--ping", "5", "--ping-restart", "20", "--silent"},
                seconds(10),
                false,
                seconds(10),
                seconds(7),
                seconds(15),
                "Server has not answered Tunnel#"},
        // A tick late by less than the allowance is a busy machine, not a gap.
        GapCase{"ALateTickIsNoGap",
                {"--ping", "5", "--ping-restart", "20"},
                seconds(3),
                false,
                std::nullopt,
                std::nullopt,
                seconds(3),
                ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veyra::openvpn
