#pragma once
// A monitor that runs delayed and repeating tasks on its own thread, in order of due time.
// A task is a shared pointer to a function; the scheduler follows it only through a weak reference,
// so a task whose owner released it (or disconnected its connection) no longer runs.

#include <algorithm>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/clock_us/Ticker.h"
#include "util/threading_us/AutoMonitor.h"

namespace veyra::util {

template <typename Unit = std::chrono::milliseconds>
class SchedulerT : public AutoMonitor {
public:
    using Task = std::shared_ptr<std::function<void()>>;

    // A monitor with a period of 1 second and no task; the owner starts it like any monitor.
    SchedulerT(std::string name, std::shared_ptr<Ticker> ticker)
        : AutoMonitor(std::move(name), std::chrono::seconds(1)), m_ticker(std::move(ticker)) {}

    // Stops the monitor and drops every task without running it.
    ~SchedulerT() override { Stop(); }

    // Runs the task once after delay, or every delay when repeat is set (each due time measured from
    // the previous due time, not from the end of the run). An empty task gives an empty connection.
    // May be called from any thread, also from a running task.
    template <typename Rep, typename Period>
    boost::signals2::connection ScheduleTask(std::chrono::duration<Rep, Period> delay, const Task& task, bool repeat) {
        const int64_t now = m_ticker->Now();
        if (!task) return {};
        const int64_t delayUnits = std::chrono::duration_cast<Unit>(delay).count();
        Entry entry;
        entry.due = delayUnits + now / kNanosPerUnit;
        entry.period = repeat ? delayUnits : 0;
        entry.signal = std::make_shared<boost::signals2::signal<void()>>();
        std::function<void()>* raw = task.get();
        boost::signals2::signal<void()>::slot_type slot([raw] { (*raw)(); });
        slot.track_foreign(std::weak_ptr<std::function<void()>>(task));
        entry.connection = entry.signal->connect(slot);
        boost::signals2::connection result = entry.connection;
        {
            std::lock_guard lock(m_taskMutex);
            m_heap.push_back(std::move(entry));
            std::push_heap(m_heap.begin(), m_heap.end(), Later);
        }
        if (IsRunning()) Trigger();
        return result;
    }

    std::size_t GetTaskCount() const {
        std::lock_guard lock(m_taskMutex);
        return m_heap.size();
    }

protected:
    virtual void OnSchedulerStart() {}
    virtual void OnSchedulerStop() {}
    virtual void OnSchedulerStopRequested() {}
    // Called after each run with the number of tasks run; returning false stops the monitor.
    virtual bool OnTasksRun(std::size_t /*count*/) { return true; }

    bool RunMonitor(bool /*timed*/) override {
        std::size_t count = 0;
        while (IsRunning()) {
            const int64_t now = m_ticker->Now() / kNanosPerUnit;
            std::unique_lock lock(m_taskMutex);
            if (m_heap.empty()) {
                SetPeriod(std::numeric_limits<int64_t>::max());
                break;
            }
            if (now < m_heap.front().due) {
                SetPeriod(std::chrono::duration_cast<std::chrono::milliseconds>(Unit(m_heap.front().due - now)));
                break;
            }
            std::pop_heap(m_heap.begin(), m_heap.end(), Later);
            Entry entry = std::move(m_heap.back());
            m_heap.pop_back();
            lock.unlock();
            (*entry.signal)();  // runs this task only, unless its owner released or disconnected it
            if (detail::MonitorDestroyedFlag()) return false;  // the task destroyed the scheduler
            lock.lock();
            if (entry.period > 0 && entry.connection.connected()) {
                entry.due += entry.period;
                m_heap.push_back(std::move(entry));
                std::push_heap(m_heap.begin(), m_heap.end(), Later);
            } else {
                entry.connection.disconnect();
            }
            lock.unlock();
            Trigger();
            ++count;
        }
        return OnTasksRun(count);
    }

    void OnMonitorStart() override { OnSchedulerStart(); }
    void OnMonitorStop() override { OnSchedulerStop(); }
    void OnMonitorStopRequested() override { OnSchedulerStopRequested(); }

private:
    static constexpr int64_t kNanosPerUnit = std::chrono::duration_cast<std::chrono::nanoseconds>(Unit(1)).count();

    struct Entry {
        int64_t due = 0;     // in Unit on the ticker's scale
        int64_t period = 0;  // in Unit; 0 for a one-shot task
        boost::signals2::connection connection;
        // One signal per task, so that an emission can only ever run the task it was taken for.
        std::shared_ptr<boost::signals2::signal<void()>> signal;
    };
    // Min-heap on the due time: the earliest due entry on top.
    static bool Later(const Entry& a, const Entry& b) { return a.due > b.due; }

    std::shared_ptr<Ticker> m_ticker;
    mutable std::mutex m_taskMutex;
    std::vector<Entry> m_heap;
};

// The scheduler of the agent: arithmetic in milliseconds.
using Scheduler = SchedulerT<std::chrono::milliseconds>;

}  // namespace veyra::util
