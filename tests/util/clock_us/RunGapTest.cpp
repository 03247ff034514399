// The gaps in a loop's running, told from the monotonic and the boot-time clock at each turn:
// a stopped process (both clocks ran on), a suspended machine (only the boot-time clock did), and
// the turns that are merely late.

#include <gtest/gtest.h>

#include <atomic>

#include "util/clock_us/RunGap.h"

namespace veyra::util {
namespace {

using std::chrono::milliseconds;

class GapTestClock final : public Ticker {
public:
    int64_t Now() override { return m_now; }
    void Advance(milliseconds by) { m_now += std::chrono::nanoseconds(by).count(); }

private:
    int64_t m_now = 1'000'000'000;
};

struct TurnCase {
    const char* name;
    milliseconds monotonic;  // each clock's advance between the two turns
    milliseconds boot;
    bool gap;
    milliseconds length;
    milliseconds suspended;
};

class RunGapTest : public ::testing::TestWithParam<TurnCase> {};

// A loop of 250 ms that allows 5 s of lateness.
TEST_P(RunGapTest, TellsTheGapBetweenTwoTurns) {
    const TurnCase& param = GetParam();
    auto monotonic = std::make_shared<GapTestClock>();
    auto boot = std::make_shared<GapTestClock>();
    RunGapDetector detector(milliseconds(250), milliseconds(5000), monotonic, boot);
    EXPECT_FALSE(detector.Turn());  // the first turn only starts the count
    monotonic->Advance(param.monotonic);
    boot->Advance(param.boot);
    const auto gap = detector.Turn();
    ASSERT_EQ(gap.has_value(), param.gap);
    if (gap) {
        EXPECT_EQ(gap->length, param.length);
        EXPECT_EQ(gap->suspended, param.suspended);
    }
    // The next turn on time shows nothing: the gap is told once.
    monotonic->Advance(milliseconds(250));
    boot->Advance(milliseconds(250));
    EXPECT_FALSE(detector.Turn());
}

INSTANTIATE_TEST_SUITE_P(
    Turns, RunGapTest,
    ::testing::Values(
        TurnCase{"OnTime", milliseconds(250), milliseconds(250), false, {}, {}},
        // A busy machine: seconds late, within the allowance.
        TurnCase{"OrdinaryPause", milliseconds(4000), milliseconds(4000), false, {}, {}},
        TurnCase{"JustWithinTheAllowance", milliseconds(5250), milliseconds(5250), false, {}, {}},
        TurnCase{"JustPastTheAllowance", milliseconds(5251), milliseconds(5251), true, milliseconds(5251), {}},
        // SIGSTOP for 70 s: both clocks ran on.
        TurnCase{"StoppedProcess", milliseconds(70000), milliseconds(70000), true, milliseconds(70000), {}},
        // Suspended for 70 s: the monotonic clock stood still, the timer fired on time by it.
        TurnCase{"SuspendedMachine", milliseconds(250), milliseconds(70250), true, milliseconds(70250),
                 milliseconds(70000)},
        // Partly stopped, partly suspended.
        TurnCase{"StoppedThenSuspended", milliseconds(30000), milliseconds(90000), true, milliseconds(90000),
                 milliseconds(60000)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunGapResetTest, TheTurnAfterAResetStartsTheCountAgain) {
    auto monotonic = std::make_shared<GapTestClock>();
    auto boot = std::make_shared<GapTestClock>();
    RunGapDetector detector(milliseconds(250), milliseconds(5000), monotonic, boot);
    EXPECT_FALSE(detector.Turn());
    detector.Reset();
    boot->Advance(milliseconds(60000));
    EXPECT_FALSE(detector.Turn());
    boot->Advance(milliseconds(60000));
    EXPECT_TRUE(detector.Turn());
}

TEST(BootTickerTest, RunsAtLeastAsFarAsTheSteadyClockAndNeverBack) {
    auto boot = GetBootTicker();
    EXPECT_EQ(boot.get(), GetBootTicker().get());
    const auto steadyStart = std::chrono::steady_clock::now();
    const int64_t bootStart = boot->Now();
    int64_t last = bootStart;
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = boot->Now();
        EXPECT_GE(now, last);
        last = now;
    }
    const int64_t steadySpan = std::chrono::nanoseconds(std::chrono::steady_clock::now() - steadyStart).count();
    // The boot-time clock's span covers the steady one's (read inside it), give or take a read.
    EXPECT_LE(last - bootStart, steadySpan + 1'000'000);
}

}  // namespace
}  // namespace veyra::util
