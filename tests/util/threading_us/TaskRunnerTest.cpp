/*
 * Checks how a TaskRunner shares its runs among callers. GetFuture starts DoRunTask on another
 * thread or hands out the future of the run in flight, and the future ends with the run's result
 * or its exception. GatedRunner holds each run at a gate, so the tests decide whether a call comes
 * during a run or after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "util/threading_us/TaskRunner.h"

namespace veyra::util {
namespace {

using namespace std::chrono_literals;
using test::kWaitLimit;
using test::Latch;

// Counts its runs; each run waits until released and answers its run number, or throws when asked.
class GatedRunner : public TaskRunner<bool, true> {
public:
    std::atomic<int> runs{0};
    std::atomic<bool> throwNext{false};
    std::atomic<std::thread::id> runThread{};
    Latch started;
    // Counts up over all runs: run n passes once the total is n, so Add(2) opens the gate for runs
    // 1 and 2.
    Latch release;

protected:
    bool DoRunTask() override {
        const int run = ++runs;
        runThread = std::this_thread::get_id();
        started.Add();
        release.WaitFor(run);
        // exchange clears the request, so one request fails one run.
        if (throwNext.exchange(false)) throw std::runtime_error("probe failed");
        // The parity tells runs apart: run 1 answers true, run 2 false.
        return run % 2 == 1;
    }
};

TEST(TaskRunner, CallersDuringARunShareItsFutureAndStartNoSecondRun) {
    GatedRunner runner;
    auto first = runner.GetFuture();
    ASSERT_TRUE(runner.started.WaitFor(1));
    std::vector<std::shared_future<bool>> futures(3);
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) callers.emplace_back([&, i] { futures[i] = runner.GetFuture(); });
    for (auto& t : callers) t.join();
    // The three calls have returned by now with run 1 still held, so none of them waited for the
    // result.
    runner.release.Add();
    ASSERT_EQ(first.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_TRUE(first.get());
    for (auto& f : futures) {
        ASSERT_EQ(f.wait_for(kWaitLimit), std::future_status::ready);
        EXPECT_TRUE(f.get());
    }
    EXPECT_EQ(runner.runs.load(), 1);
    EXPECT_NE(runner.runThread.load(), std::this_thread::get_id());
}

TEST(TaskRunner, TheFirstCallAfterARunStartsANewRun) {
    GatedRunner runner;
    runner.release.Add(2);
    auto first = runner.GetFuture();
    ASSERT_EQ(first.wait_for(kWaitLimit), std::future_status::ready);
    // The run clears its in-flight future before publishing the result.
    auto second = runner.GetFuture();
    ASSERT_EQ(second.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_FALSE(second.get());
    EXPECT_EQ(runner.runs.load(), 2);
}

TEST(TaskRunner, ATaskThatThrowsCompletesTheFutureWithTheError) {
    GatedRunner runner;
    runner.throwNext = true;
    runner.release.Add(2);
    auto failed = runner.GetFuture();
    ASSERT_EQ(failed.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_THROW(failed.get(), std::runtime_error);
    // The failed run is no longer in flight: the next call starts a new one.
    auto next = runner.GetFuture();
    ASSERT_EQ(next.wait_for(kWaitLimit), std::future_status::ready);
    // False is the answer of run 2; the failed run took number 1.
    EXPECT_FALSE(next.get());
    EXPECT_EQ(runner.runs.load(), 2);
}

}  // namespace
}  // namespace veyra::util
