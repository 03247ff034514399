#pragma once
// Base of every long-lived periodic activity: one dedicated thread that calls RunMonitor once per
// period, or at once after Trigger, until the monitor is stopped or RunMonitor asks to stop.
//
// Every subclass destructor calls Stop() first (the most derived one above all): the monitor thread
// calls the subclass's virtual operations until it has been stopped, so it must be stopped before
// any subclass part of the object is torn down.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/threading_us/ThreadGroup.h"

namespace veyra::util {

class AutoMonitor {
public:
    enum State : int { eIdle = 0, eStarting = 1, eRunning = 2, eStopping = 3 };

    // The period is stored in milliseconds. No thread exists until Start.
    template <typename Rep, typename Period>
    AutoMonitor(std::string name, std::chrono::duration<Rep, Period> period)
        : AutoMonitor(std::move(name), std::chrono::duration_cast<std::chrono::milliseconds>(period).count(),
                      PeriodTag{}) {}

    // Stops the monitor and, unless called on the monitor's own thread, waits until the monitor
    // thread has left the monitor. Subclasses call Stop in their own destructor first.
    virtual ~AutoMonitor();

    AutoMonitor(const AutoMonitor&) = delete;
    AutoMonitor& operator=(const AutoMonitor&) = delete;

    // Only from idle: creates the monitor thread and returns once it runs (after OnMonitorStart).
    // Raises std::system_error when the thread cannot be created; the monitor then stays idle.
    void Start();

    // Only while running: asks the thread to stop and joins it; on the monitor thread itself the
    // thread is detached and Stop returns at once. Called from another thread while a thread that
    // detached itself is still ending, it waits until that thread has left the monitor.
    void Stop();

    // Only while running: the next (or current) wait ends at once and the run gets timed = false.
    void Trigger();

    // False on a thread that detached itself; otherwise whether the state is running. No lock.
    bool IsRunning() const;

    // Whether the calling thread is this monitor's own thread.
    bool IsMonitorThread() const;

    State GetState() const { return static_cast<State>(m_state.load()); }
    const std::string& GetName() const { return m_name; }

    // The period in milliseconds; the next wait uses a new value. A value of 0 or less means no wait,
    // a value too large for the clock means waiting until triggered or stopped.
    int64_t GetPeriod() const { return m_period.load(); }
    void SetPeriod(int64_t milliseconds) { m_period.store(milliseconds); }
    template <typename Rep, typename Period>
    void SetPeriod(std::chrono::duration<Rep, Period> period) {
        SetPeriod(std::chrono::duration_cast<std::chrono::milliseconds>(period).count());
    }

protected:
    // Called on the monitor thread without the monitor lock; timed is false for a triggered run.
    // Returning false stops the monitor.
    virtual bool RunMonitor(bool timed) = 0;
    // Hooks, called with the monitor lock held; they must not call Start, Stop or Trigger.
    virtual void OnMonitorStart() {}          // on the monitor thread, before the state becomes running
    virtual void OnMonitorStop() {}           // on the monitor thread, before the state becomes idle
    virtual void OnMonitorStopRequested() {}  // on the thread that calls Stop

private:
    struct PeriodTag {};
    // Lock and condition variable, shared with the monitor thread so that it can release them
    // safely after the monitor has been destroyed.
    struct Sync {
        std::mutex mutex;
        std::condition_variable cv;
    };

    AutoMonitor(std::string name, int64_t periodMs, PeriodTag);
    static void ThreadBody(AutoMonitor* self, std::shared_ptr<Sync> sync);

    std::thread m_thread;
    std::atomic<int64_t> m_period;
    std::shared_ptr<Sync> m_sync;
    std::atomic<int> m_state{eIdle};
    bool m_trigger = false;
    std::string m_name;
};

}  // namespace veyra::util
