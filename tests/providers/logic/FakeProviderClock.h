#pragma once
// A provider clock that moves only when the test advances it; waits end when their condition
// holds or the advanced time reaches their deadline.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "providers/logic/ProviderServices.h"

namespace veyra::provider::test {

class FakeProviderClock final : public ProviderClock {
public:
    int64_t NowMs() override { return m_now.load(); }
    bool WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, int64_t deadlineMs,
                   const std::function<bool()>& done) override {
        {
            std::lock_guard guard(m_mutex);
            m_condition = &condition;
            m_lock = lock.mutex();
            ++m_waiters;
        }
        m_waiterArrived.notify_all();
        condition.wait(lock, [&] { return done() || m_now.load() >= deadlineMs; });
        {
            std::lock_guard guard(m_mutex);
            --m_waiters;
            m_condition = nullptr;
            m_lock = nullptr;
        }
        return done();
    }
    // Moves the time on and wakes the waiter. The wake happens under the waiter's own lock, so it
    // is not lost and the waiter cannot leave (and free its condition) before it.
    void Advance(int64_t ms) {
        std::condition_variable* condition = nullptr;
        std::mutex* lock = nullptr;
        {
            std::lock_guard guard(m_mutex);
            condition = m_condition;
            lock = m_lock;
        }
        if (lock == nullptr) {
            m_now += ms;
            return;
        }
        std::lock_guard waiterLock(*lock);
        m_now += ms;
        condition->notify_all();
    }
    // Returns once some thread is waiting.
    void AwaitWaiter(int count = 1) {
        std::unique_lock guard(m_mutex);
        m_waiterArrived.wait(guard, [&] { return m_waiters >= count; });
    }

private:
    std::atomic<int64_t> m_now{0};
    std::mutex m_mutex;
    std::condition_variable m_waiterArrived;
    std::condition_variable* m_condition = nullptr;
    std::mutex* m_lock = nullptr;
    int m_waiters = 0;
};

}  // namespace veyra::provider::test
