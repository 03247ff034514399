/*
 * Drives a monitor thread through its life: waiting, timed and triggered runs, stopping from
 * outside and from inside a run, and destruction while the thread is still active.
 * RecordingMonitor notes what the thread did, and latches let the test thread and the monitor
 * thread wait for each other at chosen points. Most monitors here have a period of one hour, so a
 * run seen in those tests comes from Trigger and carries timed == false. The last test pins the
 * name, period and capacity constants.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "TestSupport.h"
#include "util/threading_us/AutoMonitor.h"
#include "util/threading_us/MonitorNames.h"

namespace veyra::util {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::Latch;
using test::TraceCapture;

// Records every run (its timed flag) and every hook; the run's behaviour is replaceable.
class RecordingMonitor : public AutoMonitor {
public:
    template <typename Duration>
    RecordingMonitor(std::string name, Duration period) : AutoMonitor(std::move(name), period) {}
    // The monitor thread calls this class's overrides and uses its members, so it must be stopped
    // here, before they are destroyed; the base destructor would be too late.
    ~RecordingMonitor() override { Stop(); }

    std::vector<bool> Runs() const {
        std::lock_guard lock(m_mutex);
        return m_runs;
    }

    std::function<bool(bool)> onRun;  // set before Start
    std::function<void()> onStop;     // set before Start
    Latch runs;
    std::atomic<int> starts{0}, stops{0}, stopRequests{0};

protected:
    // The flag is recorded first and the latch counted last: once runs.WaitFor(n) succeeds, Runs()
    // holds at least n entries and n runs have finished their onRun. The lock is released before
    // onRun, so a blocking callback does not hold up Runs().
    bool RunMonitor(bool timed) override {
        {
            std::lock_guard lock(m_mutex);
            m_runs.push_back(timed);
        }
        const bool result = onRun ? onRun(timed) : true;
        runs.Add();
        return result;
    }
    void OnMonitorStart() override { ++starts; }
    void OnMonitorStop() override {
        // Runs before the count, so stops counts only hooks that have completed.
        if (onStop) onStop();
        ++stops;
    }
    void OnMonitorStopRequested() override { ++stopRequests; }

private:
    mutable std::mutex m_mutex;
    std::vector<bool> m_runs;
};

TEST(AutoMonitor, StoresThePeriodInMilliseconds) {
    struct Case {
        // A factory, because the constructor is a template on the duration type and each case
        // passes a different one.
        std::function<std::unique_ptr<RecordingMonitor>()> make;
        int64_t expected;
    };
    const Case cases[] = {
        {[] { return std::make_unique<RecordingMonitor>("ms", 250ms); }, 250},
        {[] { return std::make_unique<RecordingMonitor>("s", 3s); }, 3000},
        {[] { return std::make_unique<RecordingMonitor>("min", 2min); }, 120000},
        {[] { return std::make_unique<RecordingMonitor>("h", 24h); }, 86400000},
    };
    for (const Case& c : cases) {
        auto monitor = c.make();
        EXPECT_EQ(monitor->GetPeriod(), c.expected) << monitor->GetName();
        EXPECT_EQ(monitor->GetState(), AutoMonitor::eIdle);
    }
}

TEST(AutoMonitor, StartRunsTheStartHookAnnouncesTheThreadAndWaitsForTheFirstPeriod) {
    TraceCapture trace;
    RecordingMonitor monitor("Periodic", 150ms);
    // Taken before Start, so the measured span covers the whole first wait.
    const auto start = std::chrono::steady_clock::now();
    monitor.Start();
    EXPECT_EQ(monitor.GetState(), AutoMonitor::eRunning);
    EXPECT_TRUE(monitor.IsRunning());
    EXPECT_EQ(monitor.starts.load(), 1);
    EXPECT_EQ(trace.Sink().LinesContaining("created by AutoMonitor:Periodic").size(), 1u);
    ASSERT_TRUE(monitor.runs.WaitFor(1));
    // The bound is 10 ms below the period to tolerate timer rounding; there is no upper bound,
    // since a loaded machine may run late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);  // not at once
    ASSERT_TRUE(monitor.runs.WaitFor(2));
    const auto runs = monitor.Runs();
    EXPECT_TRUE(runs[0]);
    EXPECT_TRUE(runs[1]);
    monitor.Stop();
    EXPECT_EQ(monitor.GetState(), AutoMonitor::eIdle);
    EXPECT_EQ(monitor.stops.load(), 1);
    // A Stop from outside calls both hooks, the request hook and the stop hook, once each.
    EXPECT_EQ(monitor.stopRequests.load(), 1);
}

TEST(AutoMonitor, TriggerWakesOnceWithTimedFalseAndOnlyWhileRunning) {
    RecordingMonitor monitor("Triggered", 1h);
    monitor.Trigger();  // before Start: nothing
    monitor.Start();
    EXPECT_EQ(monitor.runs.Count(), 0);
    monitor.Trigger();
    ASSERT_TRUE(monitor.runs.WaitFor(1));
    // Leaves time for a surplus run to show up before the exact comparison.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(monitor.Runs(), std::vector<bool>{false});  // one wake-up per trigger
    monitor.Trigger();
    ASSERT_TRUE(monitor.runs.WaitFor(2));
    monitor.Stop();
    monitor.Trigger();  // after Stop: nothing
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(monitor.Runs(), (std::vector<bool>{false, false}));
}

TEST(AutoMonitor, TriggerDuringARunIsNotLost) {
    RecordingMonitor monitor("Busy", 1h);
    Latch inside, release;
    monitor.onRun = [&](bool) {
        // Only the first run blocks; the further one passes straight through.
        if (inside.Count() == 0) {
            inside.Add();
            release.WaitFor(1);
        }
        return true;
    };
    monitor.Start();
    monitor.Trigger();
    // Without this wait the next triggers could arrive before the first run began and merge with
    // the first one, leaving a single run. With it, three triggers give exactly two runs.
    ASSERT_TRUE(inside.WaitFor(1));
    monitor.Trigger();  // twice while the run executes: still one further run
    monitor.Trigger();
    release.Add();
    ASSERT_TRUE(monitor.runs.WaitFor(2));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(monitor.Runs(), (std::vector<bool>{false, false}));
}

TEST(AutoMonitor, StopIsPromptDuringALongWait) {
    RecordingMonitor monitor("LongWait", 1h);
    monitor.Start();
    const auto start = std::chrono::steady_clock::now();
    monitor.Stop();
    // Two seconds is generous for a slow machine yet far below the hour the thread would otherwise
    // sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(monitor.runs.Count(), 0);
    monitor.Stop();  // wrong state: nothing
    EXPECT_EQ(monitor.stopRequests.load(), 1);
}

TEST(AutoMonitor, RunMonitorReturningFalseDetachesAndAllowsANewStart) {
    RecordingMonitor monitor("OneShot", 1h);
    std::atomic<bool> runningSeenInside{true};
    monitor.onRun = [&](bool) { return false; };
    monitor.Start();
    monitor.Trigger();
    ASSERT_TRUE(monitor.runs.WaitFor(1));
    // The latch only says that the run is over, not that the thread has finished with the monitor.
    // Idle must be reached before onRun is replaced and Start is called again.
    ASSERT_TRUE(Eventually([&] { return monitor.GetState() == AutoMonitor::eIdle; }));
    EXPECT_EQ(monitor.stops.load(), 1);
    // The thread ended by its own return value, so the stop hook ran but nobody requested a stop.
    EXPECT_EQ(monitor.stopRequests.load(), 0);
    // A new Start creates a new thread.
    monitor.onRun = [&](bool) {
        runningSeenInside = monitor.IsRunning();
        return true;
    };
    monitor.Start();
    EXPECT_EQ(monitor.starts.load(), 2);
    monitor.Trigger();
    // The latch counts across both threads: one run before the restart plus one after it.
    ASSERT_TRUE(monitor.runs.WaitFor(2));
    EXPECT_TRUE(runningSeenInside.load());
}

TEST(AutoMonitor, StopFromInsideRunMonitorReturnsAtOnce) {
    RecordingMonitor monitor("SelfStop", 1h);
    // Both flags start as the opposite of what is expected, so a callback that never ran fails the
    // test.
    std::atomic<bool> runningAfterStop{true};
    std::atomic<bool> detached{false};
    monitor.onRun = [&](bool) {
        // A thread cannot join itself, so this Stop detaches it instead and the run carries on to
        // its end. Returning true afterwards does not bring another run.
        monitor.Stop();
        runningAfterStop = monitor.IsRunning();
        detached = IsCurrentThreadDetached();
        monitor.Trigger();  // no longer running: nothing
        return true;
    };
    monitor.Start();
    monitor.Trigger();
    ASSERT_TRUE(monitor.runs.WaitFor(1));
    ASSERT_TRUE(Eventually([&] { return monitor.GetState() == AutoMonitor::eIdle; }));
    EXPECT_FALSE(runningAfterStop.load());
    EXPECT_TRUE(detached.load());
    EXPECT_EQ(monitor.stops.load(), 1);
    EXPECT_EQ(monitor.Runs().size(), 1u);
}

// Releases the last owner of itself from inside its run.
class SelfReleasingMonitor : public AutoMonitor {
public:
    SelfReleasingMonitor(Latch& destroyed) : AutoMonitor("SelfDestroy", 5ms), m_destroyed(destroyed) {}
    ~SelfReleasingMonitor() override {
        Stop();
        // Counted before the base destructor runs, so the latch does not yet mean that the object
        // is completely gone.
        m_destroyed.Add();
    }
    // A deliberate ownership cycle that keeps the monitor alive until its run breaks it.
    std::shared_ptr<SelfReleasingMonitor> self;

protected:
    bool RunMonitor(bool) override {
        // Moved to a local first, so that the object is not destroyed through a member of its own.
        auto last = std::move(self);
        last.reset();  // the last owner: destruction runs here, on the monitor thread
        return true;   // touches nothing of the freed object
    }

private:
    Latch& m_destroyed;
};

TEST(AutoMonitor, DestroyedFromInsideItsOwnRunEndsWithoutTouchingIt) {
    Latch destroyed;
    auto monitor = std::make_shared<SelfReleasingMonitor>(destroyed);
    // Set before Start, because the monitor thread reads it in its first run.
    monitor->self = monitor;
    monitor->Start();
    monitor.reset();  // the monitor itself now holds its last reference; its first run releases it
    ASSERT_TRUE(destroyed.WaitFor(1));
    std::this_thread::sleep_for(20ms);  // the thread ends; a sanitizer reports any later access
}

TEST(AutoMonitor, PeriodZeroRunsBackToBack) {
    RecordingMonitor monitor("Spin", 0ms);
    monitor.Start();
    // Timeouts of zero length still count as timed runs, and fifty of them must fit into two
    // seconds.
    ASSERT_TRUE(monitor.runs.WaitFor(50, 2s));
    monitor.Stop();
    for (bool timed : monitor.Runs()) EXPECT_TRUE(timed);
}

TEST(AutoMonitor, ANewPeriodAppliesToTheNextWait) {
    RecordingMonitor monitor("Shortened", 1h);
    monitor.Start();
    monitor.SetPeriod(5ms);
    monitor.Trigger();  // ends the hour-long wait; later waits use 5 ms
    // Only one trigger was sent, so the other three runs can come only from the 5 ms period.
    ASSERT_TRUE(monitor.runs.WaitFor(4));
    const auto runs = monitor.Runs();
    EXPECT_FALSE(runs[0]);
    EXPECT_TRUE(runs[1]);
}

TEST(AutoMonitor, DestructorWaitsForAThreadThatDetachedItself) {
    Latch returning, release;
    std::atomic<bool> stopHookDone{false};
    auto monitor = std::make_unique<RecordingMonitor>("DetachedEnd", 1h);
    monitor->onRun = [&](bool) {
        returning.Add();
        return false;  // the thread detaches itself, then runs the stop hook
    };
    monitor->onStop = [&] {
        release.WaitFor(1);
        stopHookDone = true;
    };
    monitor->Start();
    monitor->Trigger();
    ASSERT_TRUE(returning.WaitFor(1));
    // The test thread is about to block in the destructor, so another thread has to release the
    // stop hook. If the destructor returned early, stopHookDone would still be false.
    std::thread releaser([&] {
        std::this_thread::sleep_for(30ms);
        release.Add();
    });
    monitor.reset();  // must wait until the detached thread has left the monitor
    EXPECT_TRUE(stopHookDone.load());
    releaser.join();
}

TEST(AutoMonitor, DestructorJoinsARunInProgress) {
    Latch inside, release;
    std::atomic<bool> runDone{false};
    auto monitor = std::make_unique<RecordingMonitor>("JoinRun", 1h);
    monitor->onRun = [&](bool) {
        inside.Add();
        release.WaitFor(1);
        // Set only after the release, so it proves that the destructor waited for the callback to
        // finish. The callback is itself a member of the monitor and must not be destroyed while
        // it executes.
        runDone = true;
        return true;
    };
    monitor->Start();
    monitor->Trigger();
    ASSERT_TRUE(inside.WaitFor(1));
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        release.Add();
    });
    monitor.reset();
    EXPECT_TRUE(runDone.load());
    releaser.join();
}

TEST(MonitorNames, ListTheAgentMonitorsAndPeriods) {
    using namespace monitors;
    EXPECT_EQ(kNetworkChangeSignalerName, "NetworkChangeSignalerImpl");
    // Durations compare by value, not by unit: a constant written as 1000ms would pass as well.
    EXPECT_EQ(kNetworkChangeSignalerPeriod, 1s);
    EXPECT_EQ(kHarWriterName, "HARWriter");
    EXPECT_EQ(kACCommName, "ACComm");
    EXPECT_EQ(kServiceControlInterfaceName, "ServiceControlInterface");
    EXPECT_EQ(kRoutingLogQueueName, "RoutingLogQueue");
    EXPECT_EQ(kRoutingLogQueuePeriod, 1ms);
    EXPECT_EQ(kPacketStatsQueueName, "PacketStatsQueue");
    EXPECT_EQ(kPacketStatsQueuePeriod, 1ms);
    EXPECT_EQ(kLockFreeQueueCapacity, 1024u);
    EXPECT_EQ(kConsoleUserInfoSignalerName, "ConsoleUserInfoSignaler_dsk");
    EXPECT_EQ(kConsoleUserInfoSignalerPeriod, 1min);
    EXPECT_EQ(kOutboundAddressSignalerName, "OutboundAddressSignaler");
    EXPECT_EQ(kConnectionManagerName, "VeyrConnectionManager");
    EXPECT_EQ(kIdentityCachePeriod, 5s);
    EXPECT_EQ(kClientContextMonitorName, "ClientContextMonitor");
    EXPECT_EQ(kBypassComponentPeriod, 15min);
    EXPECT_EQ(kStatsComponentName, "DBRTStatsComponent");
    EXPECT_EQ(kStatsComponentPeriod, 30min);
    EXPECT_EQ(kProxyInfoCollectorName, "ProxyInfoCollector");
    EXPECT_EQ(kProxyInfoCollectorPeriod, 24h);
    EXPECT_EQ(kSchedulerInitialPeriod, 1s);
}

}  // namespace
}  // namespace veyra::util
