/*
 * Checks a ThreadPool from the names of its threads to its end: queued work is finished on Stop,
 * later work is dropped, and a pool may be stopped or destroyed by one of its own threads. The
 * tests use Latch to wait for pool threads, and shared pointers to decide which thread destroys
 * the pool. JoinOrDetach is tested on its own: a thread asked to join itself is detached, and
 * IsCurrentThreadDetached then answers true on it. Concurrent, a value behind a lock, comes last.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "util/threading_us/Concurrent.h"
#include "util/threading_us/HandedOverThreads.h"
#include "util/threading_us/ThreadPool.h"

namespace veyra::util {
namespace {

using test::Latch;
using test::TraceCapture;

TEST(ThreadPool, AnnouncesEachThreadWithItsGroupAndName) {
    TraceCapture trace;
    { ThreadPool pool("P", 3); }
    // The pool is destroyed by now, so its threads have been announced before the trace is read.
    const auto lines = trace.Sink().LinesContaining("created by ThreadGroup:");
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const std::string creator = "created by ThreadGroup:P-Group (P-Thread" + std::to_string(i) + ")";
        EXPECT_NE(lines[i].find(creator), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find("Thread "), std::string::npos);
        EXPECT_NE(lines[i].find("DEBUG"), std::string::npos) << lines[i];
    }
}

TEST(ThreadPool, NothingIsTracedWhenTracingIsOff) {
    TraceCapture trace;
    // Switched off after the capture has switched it on; the capture's destructor puts the earlier
    // setting back.
    logging::TraceEnabled() = false;
    ThreadPool pool("Quiet", 2);
    pool.Stop();
    EXPECT_TRUE(trace.Sink().LinesContaining("created by").empty());
}

TEST(ThreadPool, RunsPostedWorkOnPoolThreadsAndFinishesQueuedWorkOnStop) {
    ThreadPool pool("Work", 3);
    std::atomic<int> ran{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 10; ++i) {
        pool.Post([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            ++ran;
        });
    }
    // Also needed for the captured locals: mutex and threads are declared after the pool and would
    // be destroyed before it, with callables still queued.
    pool.Stop();
    EXPECT_EQ(ran.load(), 10);  // queued before Stop: all ran before Stop returned
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_TRUE(pool.IsStopping());
}

TEST(ThreadPool, OneThreadRunsCallablesInPostingOrder) {
    ThreadPool pool("Serial", 1);
    std::vector<int> order;  // only the pool thread writes it
    for (int i = 0; i < 100; ++i) pool.Post([&order, i] { order.push_back(i); });
    // Stop ends the pool thread, so order can be read without a lock.
    pool.Stop();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, PostAfterStopDropsTheCallableAtOnce) {
    auto pool = std::make_shared<ThreadPool>("Stopped", 2);
    pool->Stop();
    auto token = std::make_shared<int>(1);
    bool ran = false;
    pool->Post([token, &ran] { ran = true; });
    EXPECT_EQ(token.use_count(), 1);  // the refused callable was destroyed, not kept
    pool->Stop();                     // a second Stop is harmless
    pool.reset();                     // so is destruction after Stop
    EXPECT_FALSE(ran);
}

TEST(ThreadPool, OneThreadPoolMayStopItselfFromItsCallable) {
    TraceCapture trace;
    auto pool = std::make_shared<ThreadPool>("SelfStop", 1);
    Latch done;
    std::atomic<bool> detachedAfterStop{false};
    std::atomic<bool> laterPostRan{false};
    pool->Post([&] {
        pool->Stop();  // returns: the thread detaches instead of joining itself
        detachedAfterStop = IsCurrentThreadDetached();
        pool->Post([&] { laterPostRan = true; });
        // Counted last: the test resets pool after this wait, and the callable uses it up to here.
        done.Add();
    });
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_TRUE(detachedAfterStop.load());
    EXPECT_FALSE(IsCurrentThreadDetached());
    pool.reset();
    EXPECT_FALSE(laterPostRan.load());
}

TEST(ThreadPool, LastOwnerReleasedOnAPoolThreadLeavesNoDanglingContext) {
    auto pool = std::make_shared<ThreadPool>("LastOwner", 1);
    Latch done;
    // The capture below empties pool, so Post is called through this plain pointer.
    ThreadPool* raw = pool.get();
    raw->Post([pool = std::move(pool), &done]() mutable {
        pool.reset();  // not the last owner yet: the test released its copy by moving it here
        done.Add();
    });
    ASSERT_TRUE(done.WaitFor(1));
    // The callable held the last reference; its release destroyed the pool on its own thread. The
    // thread's run loop kept the context alive; nothing here may crash or be reported by a sanitizer.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(ThreadPool, LastOwnerReleasedOnOneOfSeveralPoolThreadsEndsEveryThread) {
    // The callable holds the last reference; its end destroys the pool on its own thread while that
    // thread's work still counts, so the other threads must be stopped, not waited for.
    struct LastOwner {
        std::shared_ptr<ThreadPool> pool;
        Latch* released;
        LastOwner(std::shared_ptr<ThreadPool> p, Latch* l) : pool(std::move(p)), released(l) {}
        // Empties the source, so moved-from objects return early from the destructor and the count
        // comes from the one real owner.
        LastOwner(LastOwner&& other) noexcept : pool(std::move(other.pool)), released(other.released) {}
        ~LastOwner() {
            if (!pool) return;
            pool.reset();  // returns once the pool has ended its other threads
            released->Add();
        }
    };
    for (const std::size_t threads : {2u, 4u}) {
        SCOPED_TRACE(threads);
        auto pool = std::make_shared<ThreadPool>("LastOfSeveral", threads);
        Latch released;
        ThreadPool* raw = pool.get();
        // The body is empty: the work is in the destructor, which runs when the finished callable
        // is dropped.
        raw->Post([owner = LastOwner(std::move(pool), &released)] {});
        // A pool destructor that waited for the work of its own thread would not get as far as
        // Add, and this wait would time out.
        ASSERT_TRUE(released.WaitFor(1));
        EXPECT_TRUE(HandedOverThreads::Components().WaitForAll(std::chrono::seconds(10)));
    }
}

TEST(ThreadPool, AcceptsMoveOnlyCallables) {
    ThreadPool pool("MoveOnly", 1);
    Latch ran;
    auto value = std::make_unique<int>(5);
    // The captured unique_ptr makes the lambda move-only, which std::function would not accept.
    pool.Post([v = std::move(value), &ran] {
        if (*v == 5) ran.Add();
    });
    EXPECT_TRUE(ran.WaitFor(1));
}

TEST(ThreadPool, ExposesItsContextForTimers) {
    ThreadPool pool("Context", 1);
    Latch ran;
    boost::asio::post(pool.GetIoContext(), [&] { ran.Add(); });
    EXPECT_TRUE(ran.WaitFor(1));
    EXPECT_EQ(pool.GetName(), "Context");
}

TEST(JoinOrDetach, JoinsOtherThreadsAndDetachesOnlyWithTheFlagForSelfJoin) {
    struct Case {
        const char* name;
        // Read in the cases that act on another thread; the self-join case starts a running worker
        // without looking at it.
        bool joinable;
        bool join;
        bool selfJoin;
        bool flagAfter;
    };
    const Case cases[] = {
        {"not joinable leaves flag", false, true, false, false},
        {"join other thread", true, true, false, false},
        {"detach wanted", true, false, false, false},
        {"join itself detaches", true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> flag{false};
        // Starts true, so a case that failed to store its result would be noticed.
        std::atomic<bool> joinableAfter{true};
        // Run every case on a fresh thread, so that each starts with a clear flag.
        std::thread runner([&] {
            if (c.selfJoin) {
                std::thread self;
                std::mutex m;
                std::condition_variable cv;
                bool handed = false;
                // The worker has to find its own std::thread object in self, which is filled after
                // the thread has started; handed tells it when. It is set back to false as the
                // sign that the results are stored.
                std::thread worker([&] {
                    std::unique_lock lock(m);
                    cv.wait(lock, [&] { return handed; });
                    JoinOrDetach(self, c.join);
                    flag = IsCurrentThreadDetached();
                    joinableAfter = self.joinable();
                    handed = false;
                    cv.notify_all();
                });
                {
                    std::lock_guard lock(m);
                    self = std::move(worker);
                    handed = true;
                }
                cv.notify_all();
                std::unique_lock lock(m);
                // self, m and cv live on this stack, so the runner may not return while the worker
                // still works with them.
                cv.wait(lock, [&] { return !handed; });
                return;
            }
            std::thread other;
            if (c.joinable) other = std::thread([] {});
            JoinOrDetach(other, c.join);
            // Asked on the thread that called JoinOrDetach, as the answer holds for the calling
            // thread.
            flag = IsCurrentThreadDetached();
            joinableAfter = other.joinable();
        });
        runner.join();
        EXPECT_EQ(flag.load(), c.flagAfter);
        // A std::thread that is still joinable ends the program when destroyed, so each case must
        // leave it joined, detached or empty.
        EXPECT_FALSE(joinableAfter.load());
    }
}

TEST(Concurrent, GetSetAndReadUnderTheLock) {
    Concurrent<std::string> value("start");
    EXPECT_EQ(value.Get(), "start");
    value.Set("next");
    std::string seen;
    value.Read([&](const std::string& v) { seen = v; });
    EXPECT_EQ(seen, "next");
    value.Modify([](std::string& v) { v += "!"; });
    EXPECT_EQ(value.Get(), "next!");
    // An empty function is not skipped: calling it throws, and the exception reaches the caller.
    EXPECT_THROW(value.Read(std::function<void(const std::string&)>()), std::bad_function_call);
}

TEST(Concurrent, SetWaitsWhileAReadFunctionRuns) {
    Concurrent<int> value(1);
    Latch inside;
    Latch release;
    std::atomic<bool> setDone{false};
    std::thread reader([&] {
        value.Read([&](const int& v) {
            EXPECT_EQ(v, 1);
            inside.Add();
            release.WaitFor(1);
            // Checked inside Read, where the lock is still held although release has been given.
            EXPECT_FALSE(setDone.load());  // the writer is still blocked
        });
    });
    ASSERT_TRUE(inside.WaitFor(1));
    std::thread writer([&] {
        value.Set(2);
        setDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(setDone.load());
    release.Add();
    reader.join();
    writer.join();
    EXPECT_EQ(value.Get(), 2);
}

TEST(Concurrent, ReadersNeverSeeATornValue) {
    struct Pair {
        long a = 0;
        long b = 0;
    };
    Concurrent<Pair> value;
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::thread writer([&] {
        while (reads.load() == 0) std::this_thread::yield();  // overlap with the reader
        // Each stored pair has b == -a, like the initial 0 and 0. A half-written value such as a =
        // 5 with b = -4 would break this.
        for (long i = 1; i < 20000; ++i) value.Set(Pair{i, -i});
        stop = true;
    });
    bool torn = false;
    do {
        // torn is a plain bool because the test thread alone uses it. Read looks at the value
        // under the lock, Get hands out a copy; both must be whole.
        value.Read([&](const Pair& p) { torn |= p.a != -p.b; });
        const Pair copy = value.Get();
        torn |= copy.a != -copy.b;
        ++reads;
    } while (!stop.load());
    writer.join();
    EXPECT_FALSE(torn);
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace veyra::util
