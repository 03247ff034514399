#pragma once
// An unbounded queue drained in arrival order on the thread of its monitor, woken on every enqueue.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "util/threading_us/AutoMonitor.h"

namespace veyra::util {

template <typename T>
class WorkQueue : public AutoMonitor {
public:
    template <typename Rep, typename Period>
    WorkQueue(std::string name, std::chrono::duration<Rep, Period> period) : AutoMonitor(std::move(name), period) {}

    // Stops the monitor; items still queued are discarded unprocessed.
    ~WorkQueue() override { Stop(); }

    // Appends the item; wakes the monitor when it runs. Items queued while it does not run stay queued.
    void Enqueue(T item) {
        {
            std::lock_guard lock(m_queueMutex);
            m_queue.push_back(std::move(item));
        }
        if (IsRunning()) Trigger();
    }

    std::size_t GetQueueSize() const {
        std::lock_guard lock(m_queueMutex);
        return m_queue.size();
    }

protected:
    // Called on the monitor thread without any lock; returning false stops the monitor (items still
    // queued stay queued).
    virtual bool ProcessItem(const T& item) = 0;
    // Called after a drain with the number of items processed; returning false stops the monitor.
    virtual bool OnQueueDrained(std::size_t /*processed*/) { return true; }
    virtual void OnQueueStart() {}
    virtual void OnQueueStop() {}
    virtual void OnQueueStopRequested() {}

    bool RunMonitor(bool /*timed*/) override {
        std::size_t count = 0;
        while (IsRunning()) {
            std::unique_lock lock(m_queueMutex);
            if (m_queue.empty()) break;
            T item = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            if (!ProcessItem(item)) return false;
            if (IsCurrentThreadDetached()) return false;
            ++count;
        }
        if (IsCurrentThreadDetached()) return false;
        return OnQueueDrained(count);
    }

    void OnMonitorStart() override { OnQueueStart(); }
    void OnMonitorStop() override { OnQueueStop(); }
    void OnMonitorStopRequested() override { OnQueueStopRequested(); }

    // Held only to add or remove one item; never together with the monitor lock.
    mutable std::mutex m_queueMutex;
    std::deque<T> m_queue;
};

}  // namespace veyra::util
