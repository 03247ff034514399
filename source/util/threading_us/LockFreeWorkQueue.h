#pragma once
// A fixed ring of Capacity items, filled without locks or allocations by any number of producer
// threads and drained in order by the monitor thread, which polls it once per period. A monitor whose
// polls found nothing for kRunsBeforeResting periods in a row rests: it looks only every
// kRestingPeriod (an idle agent is not woken a thousand times a second) until items come again, and
// the producer of every kWakeEvery-th item wakes a resting monitor at once, so that the ring never
// fills while it rests.
//
// Each slot carries a sequence number: a producer claims a position with one compare-and-swap on the
// write index, stores the item and publishes it by advancing the slot's sequence (release order); the
// consumer takes the slot when its sequence shows it published, and frees it for the next lap after
// ProcessItem has returned. A full ring refuses the item.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "util/threading_us/AutoMonitor.h"

namespace veyra::util {

template <typename T, std::size_t Capacity = 1024, bool Reserved = false>
class LockFreeWorkQueue : public AutoMonitor {
    static_assert(Capacity >= 2 && (Capacity & (Capacity - 1)) == 0, "the capacity must be a power of two");
    static_assert(!Reserved, "only the plain polled form is provided");
    static_assert(std::atomic<uint64_t>::is_always_lock_free, "the ring's indexes must be lock-free atomics");

public:
    static constexpr std::size_t kCapacity = Capacity;
    static constexpr int kRunsBeforeResting = 50;
    static constexpr std::chrono::milliseconds kRestingPeriod{20};
    static constexpr uint64_t kWakeEvery = Capacity < 128 ? Capacity / 2 : 128;

    template <typename Rep, typename Period>
    LockFreeWorkQueue(std::string name, std::chrono::duration<Rep, Period> period)
        : AutoMonitor(std::move(name), period), m_period(GetPeriod()) {
        for (std::size_t i = 0; i < Capacity; ++i) m_slots[i].sequence.store(i, std::memory_order_relaxed);
    }

    // Stops the monitor; items left in the ring are destroyed unprocessed.
    ~LockFreeWorkQueue() override {
        Stop();
        while (TakeOldest([](T&) {})) {
        }
    }

    // Stores the item; false, storing nothing, when the ring is full. Safe from any number of
    // threads at once; allocates nothing, and takes no lock and wakes nothing unless the monitor
    // rests and the item is a kWakeEvery-th one.
    bool Enqueue(T item) {
        uint64_t pos = m_writeIndex.load(std::memory_order_relaxed);
        Slot* slot;
        for (;;) {
            slot = &m_slots[pos & kMask];
            const uint64_t seq = slot->sequence.load(std::memory_order_acquire);
            const int64_t diff = static_cast<int64_t>(seq) - static_cast<int64_t>(pos);
            if (diff == 0) {
                if (m_writeIndex.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
            } else if (diff < 0) {
                return false;  // the slot still holds the item of the previous lap: full
            } else {
                pos = m_writeIndex.load(std::memory_order_relaxed);
            }
        }
        slot->item.emplace(std::move(item));
        slot->sequence.store(pos + 1, std::memory_order_release);
        // (a resting monitor missed here still looks within its resting period)
        if ((pos & (kWakeEvery - 1)) == kWakeEvery - 1 && m_resting.load(std::memory_order_relaxed) &&
            m_resting.exchange(false, std::memory_order_acq_rel))
            Trigger();
        return true;
    }

    // Whether the monitor rests (looks only every kRestingPeriod).
    bool IsResting() const { return m_resting.load(std::memory_order_relaxed); }

protected:
    // Called on the monitor thread for each item in order; returning false stops the monitor.
    virtual bool ProcessItem(const T& item) = 0;
    virtual bool OnQueueDrained(std::size_t /*processed*/) { return true; }
    virtual void OnQueueStart() {}
    virtual void OnQueueStop() {}
    virtual void OnQueueStopRequested() {}

    bool RunMonitor(bool /*timed*/) override {
        std::size_t count = 0;
        bool failed = false;
        while (!failed && IsRunning()) {
            bool ok = true;
            if (!TakeOldest([this, &ok](T& item) { ok = ProcessItem(item); })) break;
            if (detail::MonitorDestroyedFlag()) return false;  // destroyed by ProcessItem: touch nothing
            ++count;
            failed = !ok;
        }
        if (failed || IsCurrentThreadDetached()) return false;
        Rest(count);
        return OnQueueDrained(count);
    }

    void OnMonitorStart() override { OnQueueStart(); }
    void OnMonitorStop() override { OnQueueStop(); }
    void OnMonitorStopRequested() override { OnQueueStopRequested(); }

private:
    static constexpr uint64_t kMask = Capacity - 1;

    // On the monitor thread after each run: rests after a quiet spell, polls at its own period again
    // once items come (a period of its own as long as the resting one never rests).
    void Rest(std::size_t processed) {
        if (m_period >= kRestingPeriod.count() || m_period <= 0) return;
        if (processed > 0) {
            m_emptyRuns = 0;
            if (!m_slowed) return;
            m_slowed = false;
            m_resting.store(false, std::memory_order_relaxed);
            SetPeriod(m_period);
            return;
        }
        if (m_slowed || ++m_emptyRuns < kRunsBeforeResting) return;
        m_slowed = true;
        m_resting.store(true, std::memory_order_seq_cst);
        SetPeriod(kRestingPeriod);
    }

    struct alignas(64) Slot {  // one cache line (at least) per slot: producers do not share lines
        std::atomic<uint64_t> sequence{0};
        std::optional<T> item;
    };

    // Single consumer: hands the oldest published item to fn, then frees its slot. False when empty.
    template <typename Fn>
    bool TakeOldest(Fn&& fn) {
        const uint64_t pos = m_readIndex.load(std::memory_order_relaxed);
        Slot& slot = m_slots[pos & kMask];
        if (slot.sequence.load(std::memory_order_acquire) != pos + 1) return false;
        // The item is moved out first: fn may destroy the queue (its last owner released inside
        // ProcessItem), and then nothing below may run.
        T item = std::move(*slot.item);
        fn(item);
        if (detail::MonitorDestroyedFlag()) return true;
        slot.item.reset();
        m_readIndex.store(pos + 1, std::memory_order_relaxed);
        slot.sequence.store(pos + Capacity, std::memory_order_release);
        return true;
    }

    const int64_t m_period;  // milliseconds, while not resting
    int m_emptyRuns = 0;     // on the monitor thread
    bool m_slowed = false;   // on the monitor thread: the resting period is in force
    alignas(64) std::atomic<bool> m_resting{false};
    alignas(64) std::atomic<uint64_t> m_writeIndex{0};
    alignas(64) std::atomic<uint64_t> m_readIndex{0};
    alignas(64) std::array<Slot, Capacity> m_slots;
};

}  // namespace veyra::util
