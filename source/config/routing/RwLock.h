#pragma once
// A small reader-writer lock for the routing lists: a look-up costs one atomic add and one
// subtract when no writer is active. A waiting writer blocks new readers, so rule updates are never
// starved by the packet threads.

#include <atomic>
#include <cstdint>
#include <thread>

namespace veyra::config {

class RwLock {
public:
    RwLock() = default;
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    void lock_shared() noexcept {
        for (;;) {
            const uint32_t seen = m_state.fetch_add(1, std::memory_order_acquire);
            if ((seen & kWriter) == 0) return;
            m_state.fetch_sub(1, std::memory_order_relaxed);
            WaitWhileWriter();
        }
    }
    void unlock_shared() noexcept { m_state.fetch_sub(1, std::memory_order_release); }

    void lock() noexcept {
        unsigned spins = 0;
        for (;;) {
            uint32_t seen = m_state.load(std::memory_order_relaxed);
            if ((seen & kWriter) == 0 &&
                m_state.compare_exchange_weak(seen, seen | kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
                break;
            }
            Pause(spins);
        }
        while ((m_state.load(std::memory_order_acquire) & ~kWriter) != 0) Pause(spins);
    }
    void unlock() noexcept { m_state.fetch_and(~kWriter, std::memory_order_release); }

private:
    static constexpr uint32_t kWriter = 0x80000000u;

    void WaitWhileWriter() noexcept {
        unsigned spins = 0;
        while (m_state.load(std::memory_order_relaxed) & kWriter) Pause(spins);
    }
    static void Pause(unsigned& spins) noexcept {
        if (++spins > 64) std::this_thread::yield();
    }

    std::atomic<uint32_t> m_state{0};
};

// Scoped holders.
class SharedHold {
public:
    explicit SharedHold(RwLock& lock) noexcept : m_lock(lock) { m_lock.lock_shared(); }
    ~SharedHold() { m_lock.unlock_shared(); }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;

private:
    RwLock& m_lock;
};

class ExclusiveHold {
public:
    explicit ExclusiveHold(RwLock& lock) noexcept : m_lock(lock) { m_lock.lock(); }
    ~ExclusiveHold() { m_lock.unlock(); }
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;

private:
    RwLock& m_lock;
};

}  // namespace veyra::config
