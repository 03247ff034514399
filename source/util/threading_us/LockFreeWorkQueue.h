#pragma once
// A fixed ring of Capacity items, filled without locks or allocations by any number of producer
// threads and drained in order by the monitor thread, which polls it once per period. A monitor whose
// polls found nothing for kRunsBeforeResting periods in a row rests: it looks only every
// kRestingPeriod (an idle agent is not woken a thousand times a second) until items come again.
// A monitor whose polls find a few items (steady traffic, far from filling the ring) looks less
// often: when of kBusyRunsBeforeLengthening polls at one period at least half found items and none
// found kFewItems or more, it doubles its period, up to kLongestBusyPeriod; a poll that finds twice
// kFewItems or more, or such a spell of polls of which more than three quarters found nothing,
// halves it again. Rings of fewer than 256 items, and a monitor whose polls mostly find nothing
// (a trickle), keep their own period and rest as above. The producer of every kWakeEvery-th item
// wakes the monitor at once while it rests and half of kWakeEvery items or more wait, or while it
// looks less often and a quarter of the ring waits: the ring never fills while the monitor waits,
// and a trickle waits for its look.
//
// Each slot carries a sequence number: a producer claims a position with one compare-and-swap on the
// write index, stores the item and publishes it by advancing the slot's sequence (release order); the
// consumer takes the slot when its sequence shows it published, and frees it for the next lap after
// ProcessItem has returned. A full ring refuses the item.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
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
    static constexpr int kBusyRunsBeforeLengthening = 8;
    static constexpr std::size_t kFewItems = Capacity >= 256 ? Capacity / 16 : 0;
    static constexpr std::chrono::milliseconds kLongestBusyPeriod{16};

    template <typename Rep, typename Period>
    LockFreeWorkQueue(std::string name, std::chrono::duration<Rep, Period> period)
        : AutoMonitor(std::move(name), period), m_period(GetPeriod()), m_busyPeriod(m_period) {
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
        // (a waiting monitor missed here still looks within its resting or lengthened period)
        if ((pos & (kWakeEvery - 1)) == kWakeEvery - 1) {
            const uint64_t wakeAt = m_wakeAt.load(std::memory_order_relaxed);
            if (wakeAt != 0 && pos + 1 - m_readIndex.load(std::memory_order_relaxed) >= wakeAt &&
                m_wakeAt.exchange(0, std::memory_order_acq_rel) != 0)
                Trigger();
        }
        return true;
    }

    // Whether the monitor rests (looks only every kRestingPeriod).
    bool IsResting() const { return m_resting.load(std::memory_order_relaxed); }

    // Has the monitor take at once every item stored before the call and waits, at most timeout,
    // until it has processed them and ended that run (OnQueueDrained has returned). False when
    // they were not all processed in time, the monitor does not run, or this is its own thread.
    template <typename Rep, typename Period>
    bool Drain(std::chrono::duration<Rep, Period> timeout) {
        if (IsMonitorThread() || GetState() != eRunning) return false;
        const uint64_t target = m_writeIndex.load(std::memory_order_acquire);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (int round = 0; m_drainedIndex.load(std::memory_order_acquire) < target; ++round) {
            if (GetState() != eRunning || std::chrono::steady_clock::now() >= deadline) return false;
            // (a slot claimed but not yet published before the call is taken by a later run)
            if (round % 8 == 0) Trigger();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }

protected:
    // Called on the monitor thread for each item in order; returning false stops the monitor.
    virtual bool ProcessItem(const T& item) = 0;
    virtual bool OnQueueDrained(std::size_t /*processed*/) { return true; }
    virtual void OnQueueStart() {}
    virtual void OnQueueStop() {}
    virtual void OnQueueStopRequested() {}

    bool RunMonitor(bool timed) override {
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
        Rest(count, timed);
        const bool keepRunning = OnQueueDrained(count);
        if (detail::MonitorDestroyedFlag()) return false;  // destroyed by OnQueueDrained: touch nothing
        m_drainedIndex.store(m_readIndex.load(std::memory_order_relaxed), std::memory_order_release);
        return keepRunning;
    }

    void OnMonitorStart() override { OnQueueStart(); }
    void OnMonitorStop() override { OnQueueStop(); }
    void OnMonitorStopRequested() override { OnQueueStopRequested(); }

private:
    static constexpr uint64_t kMask = Capacity - 1;

    // On the monitor thread after each run: rests after a quiet spell, looks less often while its
    // looks find a few items and more often again when they mostly find none, or one finds many or
    // was woken by a producer, and polls at its own period again once items come after a rest (a
    // period of its own as long as the resting one never rests or lengthens).
    void Rest(std::size_t processed, bool timed) {
        if (m_period >= kRestingPeriod.count() || m_period <= 0) return;
        if (processed == 0) {
            CountBusyRun(true, false);
            if (m_slowed || ++m_emptyRuns < kRunsBeforeResting) return;
            m_slowed = true;
            m_resting.store(true, std::memory_order_seq_cst);
            m_wakeAt.store(std::max<uint64_t>(1, kWakeEvery / 2), std::memory_order_seq_cst);
            SetPeriod(kRestingPeriod);
            return;
        }
        m_emptyRuns = 0;
        if (m_slowed) {
            m_slowed = false;
            m_resting.store(false, std::memory_order_relaxed);
            SetBusyPeriod(m_period);
            return;
        }
        if (processed >= 2 * kFewItems || !timed) {  // many, or a producer woke it: a shorter period
            if (m_busyPeriod != m_period) SetBusyPeriod(std::max(m_period, m_busyPeriod / 2));
            return;
        }
        CountBusyRun(false, processed >= kFewItems);
    }

    // One poll at the current period. After kBusyRunsBeforeLengthening of them the period doubles
    // when at least half found items and none found kFewItems or more, and halves when more than
    // three quarters found nothing (the traffic paused).
    void CountBusyRun(bool empty, bool many) {
        if (kFewItems == 0) return;
        m_windowEmpty += empty ? 1 : 0;
        m_windowMany = m_windowMany || many;
        if (++m_windowRuns < kBusyRunsBeforeLengthening) return;
        if (m_windowEmpty * 2 <= kBusyRunsBeforeLengthening && !m_windowMany &&
            m_busyPeriod * 2 <= kLongestBusyPeriod.count()) {
            SetBusyPeriod(m_busyPeriod * 2);
        } else if (m_windowEmpty * 4 > 3 * kBusyRunsBeforeLengthening && m_busyPeriod != m_period) {
            SetBusyPeriod(std::max(m_period, m_busyPeriod / 2));
        } else {
            m_windowRuns = m_windowEmpty = 0;
            m_windowMany = false;
        }
    }

    // The period while not resting; while it is longer than the own one, a producer wakes the
    // monitor when a quarter of the ring waits.
    void SetBusyPeriod(int64_t milliseconds) {
        m_windowRuns = m_windowEmpty = 0;
        m_windowMany = false;
        m_busyPeriod = milliseconds;
        m_wakeAt.store(milliseconds != m_period ? Capacity / 4 : 0, std::memory_order_seq_cst);
        SetPeriod(milliseconds);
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

    const int64_t m_period;  // milliseconds: the own period
    int64_t m_busyPeriod;    // on the monitor thread: milliseconds, while not resting
    int m_emptyRuns = 0;     // on the monitor thread
    // On the monitor thread: the polls at the current period, those that found nothing, and
    // whether one found kFewItems or more.
    int m_windowRuns = 0;
    int m_windowEmpty = 0;
    bool m_windowMany = false;
    bool m_slowed = false;  // on the monitor thread: the resting period is in force
    alignas(64) std::atomic<bool> m_resting{false};
    // While not 0, the producer of a kWakeEvery-th item wakes the monitor when this many items wait.
    alignas(64) std::atomic<uint64_t> m_wakeAt{0};
    alignas(64) std::atomic<uint64_t> m_drainedIndex{0};  // the read index when a run last ended
    alignas(64) std::atomic<uint64_t> m_writeIndex{0};
    alignas(64) std::atomic<uint64_t> m_readIndex{0};
    alignas(64) std::array<Slot, Capacity> m_slots;
};

}  // namespace veyra::util
