// The watchdog's keep-alives from the traffic loops: sent while every loop has run within the
// interval (or waits for input), withheld as soon as one of them has not, at most once per interval.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "util/threading_us/LoopWatch.h"

namespace veyra::util {
namespace {

using std::chrono::milliseconds;
using test::ManualTicker;

class LoopWatchTest : public ::testing::Test {
protected:
    // Interval 1 s; the loops report every 250 ms of the fake clock.
    std::shared_ptr<ManualTicker> m_clock = std::make_shared<ManualTicker>();
    std::atomic<int> m_sent{0};
    std::shared_ptr<LoopWatch> m_watch = LoopWatch::Create(
        milliseconds(1000), [this] { ++m_sent; }, m_clock);
};

TEST_F(LoopWatchTest, KeepAlivesGoOncePerIntervalWhileEveryLoopRuns) {
    auto a = m_watch->Register("a");
    auto b = m_watch->Register("b");
    EXPECT_EQ(m_watch->ReportPeriod(), milliseconds(250));
    a->Ran();  // the first report sends at once
    EXPECT_EQ(m_sent, 1);
    for (int step = 1; step <= 40; ++step) {  // 10 s
        m_clock->AdvanceMs(250);
        a->Ran();
        b->Ran();
    }
    EXPECT_EQ(m_sent, 11);
    EXPECT_EQ(m_watch->KeepAlivesSent(), 11u);
    EXPECT_TRUE(m_watch->Stalled().empty());
}

TEST_F(LoopWatchTest, KeepAlivesStopWhenOneLoopStopsAndComeBackWithIt) {
    auto a = m_watch->Register("relay 0");
    auto b = m_watch->Register("tunnel I/O");
    a->Ran();
    const int before = m_sent;
    // b stops: a alone keeps reporting for 10 s.
    for (int step = 1; step <= 40; ++step) {
        m_clock->AdvanceMs(250);
        a->Ran();
    }
    // b's last report counts for one interval: the keep-alive due 1 s later is the last one.
    EXPECT_EQ(m_sent, before + 1);
    EXPECT_EQ(m_watch->Stalled(), std::vector<std::string>{"tunnel I/O"});
    // b runs again: the next report sends.
    b->Ran();
    EXPECT_EQ(m_sent, before + 2);
    EXPECT_TRUE(m_watch->Stalled().empty());
}

TEST_F(LoopWatchTest, ALoopWaitingForInputCountsAsRunningAndABusyOneMustReport) {
    auto timer = m_watch->Register("queue");
    auto reader = m_watch->Register("read loop");
    reader->Waiting();  // blocked in a read for the next 5 s
    const int before = m_sent;
    for (int step = 1; step <= 20; ++step) {
        m_clock->AdvanceMs(250);
        timer->Ran();
    }
    EXPECT_EQ(m_sent, before + 5);
    // The read returned and handing its packets on never ends.
    reader->Ran();
    const int busy = m_sent;
    for (int step = 1; step <= 20; ++step) {
        m_clock->AdvanceMs(250);
        timer->Ran();
    }
    EXPECT_EQ(m_sent, busy + 1);  // the interval after its last report, then none
    EXPECT_EQ(m_watch->Stalled(), std::vector<std::string>{"read loop"});
}

TEST_F(LoopWatchTest, ALoopThatEndedNoLongerCounts) {
    auto a = m_watch->Register("a");
    auto b = m_watch->Register("b");
    a->Ran();
    const int before = m_sent;
    b.reset();  // the tunnel closed
    for (int step = 1; step <= 8; ++step) {
        m_clock->AdvanceMs(250);
        a->Ran();
    }
    EXPECT_EQ(m_sent, before + 2);
}

TEST_F(LoopWatchTest, NoLoopReportingSendsNothing) {
    auto a = m_watch->Register("a");
    m_clock->AdvanceMs(60000);
    EXPECT_EQ(m_sent, 0);
    EXPECT_EQ(m_watch->Stalled(), std::vector<std::string>{"a"});
}

// Real threads and the real clock: two loops report from their own threads; one of them is held in
// a handler, and the keep-alives stop until it is let go.
TEST(LoopWatchThreadsTest, AThreadHeldInItsWorkStopsTheKeepAlives) {
    std::atomic<int> sent{0};
    auto watch = LoopWatch::Create(milliseconds(100), [&] { ++sent; });
    std::atomic<bool> stop{false};
    std::mutex hold;
    auto loop = [&](const std::string& name, bool held) {
        auto report = watch->Register(name);
        while (!stop) {
            report->Ran();
            if (held) std::lock_guard wait(hold);
            std::this_thread::sleep_for(milliseconds(10));
        }
    };
    std::unique_lock held(hold);
    held.unlock();
    std::thread a(loop, "free", false);
    std::thread b(loop, "held", true);
    const auto waitFor = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + test::kWaitLimit;
        while (sent < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(5));
        return sent >= count;
    };
    EXPECT_TRUE(waitFor(3));
    held.lock();  // "held" is stuck in its work from its next report on
    std::this_thread::sleep_for(milliseconds(250));
    const int stuck = sent;
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_EQ(sent, stuck);
    EXPECT_EQ(watch->Stalled(), std::vector<std::string>{"held"});
    held.unlock();
    EXPECT_TRUE(waitFor(stuck + 2));
    stop = true;
    a.join();
    b.join();
}

}  // namespace
}  // namespace veyra::util
