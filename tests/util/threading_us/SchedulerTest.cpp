/*
 * Checks when a Scheduler runs its tasks, first on a ticker that the tests move by hand and then
 * on the real clock. In the fixture a test moves the ticker, triggers a pass and waits until
 * OnTasksRun has counted it; the recorded times, the period and the task count then show what the
 * pass did. The tests own their tasks through shared pointers and must hold them as long as runs
 * are expected. WakeSignal and ScopeExit are tested at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "util/threading_us/Scheduler.h"
#include "util/threading_us/ScopeExit.h"
#include "util/threading_us/WakeSignal.h"

namespace veyra::util {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::Latch;
using test::ManualTicker;

using Task = Scheduler::Task;

// A scheduler on a manual ticker; tests move the ticker and trigger a pass.
class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override { scheduler.Start(); }

    // Records the ticker time of each run; body (optional) runs afterwards on the scheduler thread.
    Task Recorder(std::function<void()> body = {}) {
        // Notes the time before body runs, so a body that moves the ticker does not change its own
        // entry. ran is counted last: once ran.WaitFor(n) succeeds, n times are stored and n
        // bodies have ended.
        return std::make_shared<std::function<void()>>([this, body] {
            {
                std::lock_guard lock(mutex);
                times.push_back(ticker->NowMs());
            }
            // Called with the mutex free: std::mutex is not recursive, so a body that used Times()
            // would otherwise block itself.
            if (body) body();
            ran.Add();
        });
    }
    std::vector<int64_t> Times() {
        std::lock_guard lock(mutex);
        return times;
    }
    // Moves the ticker and lets the scheduler look at its tasks; waits until the pass is over.
    void AdvanceTo(int64_t ms) {
        ticker->SetMs(ms);
        // Read before the trigger: read after it, the count could already include the pass, and
        // the wait would run into its limit.
        passes = scheduler.runs.load();
        scheduler.Trigger();
        ASSERT_TRUE(Eventually([&] { return scheduler.runs.load() > passes; }));
    }

    class CountingScheduler : public Scheduler {
    public:
        using Scheduler::Scheduler;
        ~CountingScheduler() override { Stop(); }  // the most derived class stops the thread first
        std::atomic<int> runs{0};
        std::atomic<std::size_t> maxCount{0};  // most tasks run in one pass

    protected:
        bool OnTasksRun(std::size_t count) override {
            if (count > maxCount) maxCount = count;
            // Counted after maxCount is stored, so a test that sees the new pass also sees its
            // task count.
            ++runs;
            return true;
        }
    };

    std::shared_ptr<ManualTicker> ticker = std::make_shared<ManualTicker>();
    std::mutex mutex;
    std::vector<int64_t> times;
    Latch ran;
    int passes = 0;
    CountingScheduler scheduler{"Test scheduler", ticker};  // last: destroyed first
};

TEST_F(SchedulerTest, RepeatingTaskIsDueFromItsDueTimeNotFromTheEndOfItsRun) {
    // Each run takes 2 s of ticker time.
    auto task = Recorder([this] { ticker->AdvanceMs(2000); });
    scheduler.ScheduleTask(5s, task, true);
    AdvanceTo(4999);
    EXPECT_TRUE(Times().empty());
    AdvanceTo(5000);
    ASSERT_TRUE(ran.WaitFor(1));
    EXPECT_TRUE(Eventually([&] { return scheduler.GetPeriod() == 3000; }));  // next due at 10 s, now 7 s
    // ran was counted after the body's 2 s step, so the ticker is set once that step is done and
    // cannot end up at 12 s.
    AdvanceTo(10000);
    ASSERT_TRUE(ran.WaitFor(2));
    AdvanceTo(15000);
    ASSERT_TRUE(ran.WaitFor(3));
    EXPECT_EQ(Times(), (std::vector<int64_t>{5000, 10000, 15000}));
}

TEST_F(SchedulerTest, ARunLongerThanThePeriodIsFollowedAtOnceByTheNext) {
    std::atomic<int> calls{0};
    auto task = Recorder([&] {
        if (++calls == 1) ticker->AdvanceMs(6000);  // first run: 6 s of a 5 s period
    });
    scheduler.ScheduleTask(5s, task, true);
    AdvanceTo(5000);
    ASSERT_TRUE(ran.WaitFor(2));  // 11 s > 10 s due: in the same pass
    EXPECT_EQ(Times(), (std::vector<int64_t>{5000, 11000}));
    EXPECT_TRUE(Eventually([&] { return scheduler.maxCount.load() == 2u; }));
    // 15000 - 11000 = 4000: the due times stay on the 5 s grid although the first run overshot it.
    EXPECT_TRUE(Eventually([&] { return scheduler.GetPeriod() == 4000; }));  // next due 15 s
}

TEST_F(SchedulerTest, AScheduleCallWakesASchedulerWaitingWithoutLimit) {
    AdvanceTo(0);
    EXPECT_EQ(scheduler.GetPeriod(), std::numeric_limits<int64_t>::max());  // empty: waits until woken
    auto task = Recorder();
    scheduler.ScheduleTask(1min, task, false);
    // No Trigger here: the call to ScheduleTask alone must end the unlimited wait.
    ASSERT_TRUE(Eventually([&] { return scheduler.GetPeriod() == 60000; }));  // the wait was recomputed
    AdvanceTo(60000);
    ASSERT_TRUE(ran.WaitFor(1));
    AdvanceTo(180000);
    EXPECT_EQ(Times(), (std::vector<int64_t>{60000}));  // one-shot
    EXPECT_EQ(scheduler.GetTaskCount(), 0u);
}

TEST_F(SchedulerTest, TasksDueByNowAllRunInOnePass) {
    auto a = Recorder();
    auto b = Recorder();
    auto early = Recorder();
    scheduler.ScheduleTask(2s, a, false);
    scheduler.ScheduleTask(2000ms, b, false);
    scheduler.ScheduleTask(1s, early, false);
    // The ticker jumps past 1 s, so early runs late and records 2000 like the two tasks due at
    // that moment.
    AdvanceTo(2000);
    ASSERT_TRUE(ran.WaitFor(3));
    EXPECT_EQ(Times(), (std::vector<int64_t>{2000, 2000, 2000}));
    EXPECT_TRUE(Eventually([&] { return scheduler.maxCount.load() == 3u; }));
}

TEST_F(SchedulerTest, ReleasedOrDisconnectedTasksNoLongerRun) {
    std::atomic<int> released{0}, disconnected{0}, kept{0};
    auto r = std::make_shared<std::function<void()>>([&] { ++released; });
    auto d = std::make_shared<std::function<void()>>([&] { ++disconnected; });
    auto k = std::make_shared<std::function<void()>>([&] { ++kept; });
    scheduler.ScheduleTask(1s, r, true);
    auto connection = scheduler.ScheduleTask(1s, d, true);
    scheduler.ScheduleTask(1s, k, true);
    AdvanceTo(1000);
    ASSERT_TRUE(Eventually([&] { return kept.load() == 1; }));
    // The test held the only owner, as the scheduler does not keep a task alive.
    r.reset();
    connection.disconnect();
    AdvanceTo(2000);
    AdvanceTo(3000);
    ASSERT_TRUE(Eventually([&] { return kept.load() == 3; }));
    EXPECT_EQ(released.load(), 1);
    EXPECT_EQ(disconnected.load(), 1);
    // Both ended tasks have left the count by now; k is still scheduled.
    EXPECT_EQ(scheduler.GetTaskCount(), 1u);
    EXPECT_FALSE(scheduler.ScheduleTask(1s, Task(), false).connected());
}

TEST_F(SchedulerTest, ATaskMayScheduleAnotherFromTheSchedulerThread) {
    auto second = Recorder();
    // Runs on the scheduler thread, so ScheduleTask must not need a lock that is held around the
    // run. At ticker time 1000 the delay of 1 s makes second due at 2000.
    auto first = Recorder([&] { scheduler.ScheduleTask(1s, second, false); });
    scheduler.ScheduleTask(1s, first, false);
    AdvanceTo(1000);
    ASSERT_TRUE(ran.WaitFor(1));
    AdvanceTo(2000);
    ASSERT_TRUE(ran.WaitFor(2));
    EXPECT_EQ(Times(), (std::vector<int64_t>{1000, 2000}));
}

TEST_F(SchedulerTest, StopKeepsTasksAndDestructionDropsThemUnrun) {
    auto task = Recorder();
    scheduler.ScheduleTask(1s, task, true);
    scheduler.Stop();
    // AdvanceTo would not do here: it waits for a pass, and a stopped scheduler makes none.
    ticker->SetMs(5000);
    scheduler.Start();  // goes on with the same heap: due at 1, 2, 3, 4 and 5 s, all overdue
    scheduler.Trigger();
    ASSERT_TRUE(ran.WaitFor(5));
    EXPECT_EQ(Times(), (std::vector<int64_t>{5000, 5000, 5000, 5000, 5000}));
    // Polled, because the fifth run counts ran before the task is put back.
    EXPECT_TRUE(Eventually([&] { return scheduler.GetTaskCount() == 1u; }));  // back in the heap, due at 6 s
}

TEST(SchedulerRealClock, RunsADelayedTaskOnItsOwnThreadAfterTheDelay) {
    Scheduler scheduler("Real", GetDefaultTicker());
    scheduler.Start();
    Latch ran;
    std::atomic<std::thread::id> thread{};
    auto task = std::make_shared<std::function<void()>>([&] {
        thread = std::this_thread::get_id();
        ran.Add();
    });
    const auto start = std::chrono::steady_clock::now();
    scheduler.ScheduleTask(30ms, task, true);
    ASSERT_TRUE(ran.WaitFor(3));
    // Three periods of 30 ms make 90 ms; 5 ms are left as tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 85ms);
    EXPECT_NE(thread.load(), std::this_thread::get_id());
}

TEST(SchedulerRealClock, DestructionWithPendingTasksRunsNone) {
    std::atomic<int> calls{0};
    auto task = std::make_shared<std::function<void()>>([&] { ++calls; });
    {
        Scheduler scheduler("Dropped", GetDefaultTicker());
        scheduler.Start();
        scheduler.ScheduleTask(1h, task, false);
    }
    EXPECT_EQ(calls.load(), 0);
    // The destroyed scheduler left no owner behind, so the test's pointer is the last one.
    EXPECT_EQ(task.use_count(), 1);
}

TEST(WakeSignal, AWaiterThatTestedItsConditionCannotMissTheNotification) {
    // Many rounds vary whether the waiter tests ready before or after it is set. A lost
    // notification would leave join() hanging.
    for (int round = 0; round < 200; ++round) {
        std::mutex mutex;
        WakeSignal signal(mutex);
        bool ready = false;
        std::thread waiter([&] {
            std::unique_lock lock(mutex);
            signal.Wait(lock, [&] { return ready; });
        });
        {
            std::lock_guard lock(mutex);
            ready = true;
        }
        // Needs no lock: ready changed under the mutex, so the waiter either sees it in its test
        // or is already waiting when this arrives.
        signal.Notify();
        waiter.join();
    }
    std::mutex mutex;
    WakeSignal signal(mutex);
    std::unique_lock lock(mutex);
    EXPECT_FALSE(signal.WaitFor(lock, 5ms, [] { return false; }));
}

TEST(ScopeExit, RunsItsFunctionAndSwallowsItsException) {
    int runs = 0;
    {
        ScopeExit guard([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
    // Destructors are noexcept by default, so an exception that left the guard would end the
    // program before the macro could catch it.
    EXPECT_NO_THROW({
        ScopeExit guard([&] {
            ++runs;
            throw std::runtime_error("cleanup failed");
        });
    });
    EXPECT_EQ(runs, 2);
    { ScopeExit empty; }
    { ScopeExit empty{std::function<void()>()}; }
}

}  // namespace
}  // namespace veyra::util
