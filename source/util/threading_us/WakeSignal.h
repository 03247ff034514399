#pragma once
// A condition variable paired with the mutex its waiters use. Notify passes through the mutex first,
// so a waiter that tested its condition under the mutex and is about to wait cannot miss it.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace veyra::util {

class WakeSignal {
public:
    explicit WakeSignal(std::mutex& mutex) : m_mutex(&mutex) {}

    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Locks and unlocks the paired mutex, then wakes one waiter.
    void Notify() {
        { std::lock_guard lock(*m_mutex); }
        m_condition.notify_one();
    }

    // Waits (lock holds the paired mutex) until pred is true.
    template <typename Predicate>
    void Wait(std::unique_lock<std::mutex>& lock, Predicate pred) {
        m_condition.wait(lock, pred);
    }

    // Waits until pred is true or the timeout has passed; returns pred's last value.
    template <typename Rep, typename Period, typename Predicate>
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> timeout, Predicate pred) {
        return m_condition.wait_for(lock, timeout, pred);
    }

private:
    std::condition_variable m_condition;
    std::mutex* m_mutex;
};

}  // namespace veyra::util
