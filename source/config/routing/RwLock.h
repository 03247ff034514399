#pragma once
// A reader-writer lock for the routing lists, built for many readers on many cores: each reader
// thread counts itself in one of several cache lines of its own, so look-ups on different cores do
// not contend for one counter. A writer announces itself first; new readers then wait, so rule
// updates are never starved by the packet threads. Not recursive.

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
        std::atomic<uint32_t>& readers = m_slots[SlotIndex()].readers;
        for (;;) {
            readers.fetch_add(1, std::memory_order_seq_cst);
            if (m_writer.load(std::memory_order_seq_cst) == 0) return;
            readers.fetch_sub(1, std::memory_order_release);
            unsigned spins = 0;
            while (m_writer.load(std::memory_order_relaxed) != 0) Pause(spins);
        }
    }
    void unlock_shared() noexcept { m_slots[SlotIndex()].readers.fetch_sub(1, std::memory_order_release); }

    void lock() noexcept {
        unsigned spins = 0;
        while (m_writer.exchange(1, std::memory_order_seq_cst) != 0) {
            while (m_writer.load(std::memory_order_relaxed) != 0) Pause(spins);
        }
        for (Slot& slot : m_slots) {
            while (slot.readers.load(std::memory_order_seq_cst) != 0) Pause(spins);
        }
    }
    void unlock() noexcept { m_writer.store(0, std::memory_order_release); }

private:
    static constexpr unsigned kSlots = 16;
    struct alignas(64) Slot {
        std::atomic<uint32_t> readers{0};
    };

    static unsigned SlotIndex() noexcept {
        static std::atomic<unsigned> next{0};
        thread_local const unsigned index = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
        return index;
    }
    static void Pause(unsigned& spins) noexcept {
        if (++spins > 64) std::this_thread::yield();
    }

    Slot m_slots[kSlots];
    alignas(64) std::atomic<uint32_t> m_writer{0};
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
