#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "util/threading_us/LockFreeWorkQueue.h"
#include "util/threading_us/WorkQueue.h"

namespace veyra::util {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::Latch;

// Records the items it processes and the thread they ran on; refuses the item equal to failOn.
template <typename Base>
class RecordingQueue : public Base {
public:
    template <typename Duration>
    RecordingQueue(std::string name, Duration period) : Base(std::move(name), period) {}
    ~RecordingQueue() override { this->Stop(); }

    std::vector<int> Items() const {
        std::lock_guard lock(m_mutex);
        return m_items;
    }
    std::vector<std::size_t> Drains() const {
        std::lock_guard lock(m_mutex);
        return m_drains;
    }

    int failOn = -1;
    std::atomic<bool> offThread{true};
    std::atomic<int> timedRuns{0}, triggeredRuns{0};
    std::thread::id callerThread = std::this_thread::get_id();
    Latch processed;

protected:
    bool RunMonitor(bool timed) override {
        ++(timed ? timedRuns : triggeredRuns);
        return Base::RunMonitor(timed);
    }
    bool ProcessItem(const int& item) override {
        if (std::this_thread::get_id() == callerThread) offThread = false;
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(item);
        }
        processed.Add();
        return item != failOn;
    }
    bool OnQueueDrained(std::size_t count) override {
        std::lock_guard lock(m_mutex);
        m_drains.push_back(count);
        return true;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<int> m_items;
    std::vector<std::size_t> m_drains;
};

using Queue = RecordingQueue<WorkQueue<int>>;
using RingQueue = RecordingQueue<LockFreeWorkQueue<int, 1024, false>>;

TEST(WorkQueue, DrainsInOrderOnItsMonitorThreadWokenByEachEnqueue) {
    Queue queue("Ordered", 1h);  // only the enqueue wake-ups can drive it
    queue.Start();
    for (int i = 0; i < 50; ++i) queue.Enqueue(i);
    ASSERT_TRUE(queue.processed.WaitFor(50));
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(queue.Items(), expected);
    EXPECT_TRUE(queue.offThread.load());
    ASSERT_TRUE(Eventually([&] {
        std::size_t sum = 0;
        for (auto d : queue.Drains()) sum += d;
        return sum == 50;
    }));
}

TEST(WorkQueue, ItemsQueuedWhileStoppedWaitForTheNextStart) {
    Queue queue("Later", 1h);
    queue.Enqueue(1);
    queue.Enqueue(2);
    EXPECT_EQ(queue.GetQueueSize(), 2u);
    queue.Start();
    queue.Trigger();
    ASSERT_TRUE(queue.processed.WaitFor(2));
    EXPECT_EQ(queue.Items(), (std::vector<int>{1, 2}));
}

TEST(WorkQueue, ProcessItemFalseStopsWithTheRestStillQueued) {
    Queue queue("Failing", 1h);
    queue.failOn = 2;
    queue.Enqueue(1);
    queue.Enqueue(2);
    queue.Enqueue(3);
    queue.Start();
    queue.Trigger();
    ASSERT_TRUE(queue.processed.WaitFor(2));
    ASSERT_TRUE(Eventually([&] { return queue.GetState() == AutoMonitor::eIdle; }));
    EXPECT_EQ(queue.Items(), (std::vector<int>{1, 2}));
    EXPECT_EQ(queue.GetQueueSize(), 1u);
    EXPECT_TRUE(queue.Drains().empty());
    queue.failOn = -1;
    queue.Start();
    queue.Trigger();
    ASSERT_TRUE(queue.processed.WaitFor(3));
    EXPECT_EQ(queue.Items(), (std::vector<int>{1, 2, 3}));
}

TEST(WorkQueue, DestructionDiscardsQueuedItems) {
    auto token = std::make_shared<int>(0);
    struct Holder : WorkQueue<std::shared_ptr<int>> {
        Holder() : WorkQueue("Discard", std::chrono::hours(1)) {}
        ~Holder() override { Stop(); }
        bool ProcessItem(const std::shared_ptr<int>&) override {
            ++processed;
            return true;
        }
        std::atomic<int> processed{0};
    };
    {
        Holder queue;
        queue.Enqueue(token);
        queue.Enqueue(token);
        EXPECT_EQ(token.use_count(), 3);
    }
    EXPECT_EQ(token.use_count(), 1);
}

TEST(LockFreeWorkQueue, Holds1024ItemsRefusesTheNextAndDrainsAllInOrder) {
    RingQueue queue("Ring", 1ms);
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(queue.Enqueue(i)) << i;
    EXPECT_FALSE(queue.Enqueue(1024));  // full: refused, nothing stored
    queue.Start();
    ASSERT_TRUE(queue.processed.WaitFor(1024));
    const auto items = queue.Items();
    ASSERT_EQ(items.size(), 1024u);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(items[i], i);
    EXPECT_TRUE(queue.offThread.load());
    // After the drain every slot is free again.
    queue.Stop();
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(queue.Enqueue(i));
    EXPECT_FALSE(queue.Enqueue(0));
}

TEST(LockFreeWorkQueue, ConsumerPollsWithoutBeingWoken) {
    RingQueue queue("Polled", 1ms);
    queue.Start();
    ASSERT_TRUE(queue.Enqueue(7));
    ASSERT_TRUE(queue.processed.WaitFor(1));  // picked up by a periodic run
    ASSERT_TRUE(Eventually([&] { return queue.timedRuns.load() >= 5; }));
    queue.Stop();
    EXPECT_EQ(queue.triggeredRuns.load(), 0);  // the enqueue woke nothing
}

TEST(LockFreeWorkQueue, AQuietConsumerRestsATrickleWaitsForItsLookAndABurstWakesIt) {
    using Ring = LockFreeWorkQueue<int, 1024, false>;
    constexpr int kWakeEvery = static_cast<int>(Ring::kWakeEvery);
    RingQueue queue("Resting", 1ms);
    queue.Start();
    ASSERT_TRUE(Eventually([&] { return queue.IsResting(); }));
    EXPECT_EQ(queue.GetPeriod(), Ring::kRestingPeriod.count());
    // One item: found by the next (resting) look, nobody woke the monitor; then it polls at its own
    // period again, for a quiet spell, before it rests once more.
    ASSERT_TRUE(queue.Enqueue(0));
    ASSERT_TRUE(queue.processed.WaitFor(1));
    EXPECT_EQ(queue.triggeredRuns.load(), 0);
    const int runsAfterTrickle = queue.timedRuns.load();
    // The run that took the item ends its rest after the item is counted: wait for that first (or
    // for a quiet spell long enough to have rested again since).
    ASSERT_TRUE(Eventually(
        [&] { return !queue.IsResting() || queue.timedRuns.load() - runsAfterTrickle >= Ring::kRunsBeforeResting; }));
    ASSERT_TRUE(Eventually([&] { return queue.IsResting(); }));
    // (the count was read after the item's run; a loaded machine may have run a few more before it)
    EXPECT_GE(queue.timedRuns.load() - runsAfterTrickle, Ring::kRunsBeforeResting / 2);
    // A burst: the producer of the kWakeEvery-th item wakes the resting monitor (tried again when the
    // monitor's own look came first).
    int next = 1;
    bool woken = false;
    for (int attempt = 0; attempt < 5 && !woken; ++attempt) {
        ASSERT_TRUE(Eventually([&] { return queue.IsResting(); }));
        const int before = queue.triggeredRuns.load();
        do {
            ASSERT_TRUE(queue.Enqueue(next));
        } while (next++ % kWakeEvery != kWakeEvery - 1);
        ASSERT_TRUE(queue.processed.WaitFor(next));
        woken = queue.triggeredRuns.load() > before;
    }
    EXPECT_TRUE(woken);
    queue.Stop();
    std::vector<int> expected(static_cast<std::size_t>(next));
    for (int i = 0; i < next; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(queue.Items(), expected);
}

TEST(LockFreeWorkQueue, AConsumerWithALongPeriodNeverRests) {
    RingQueue queue("LongPeriod", 30ms);
    queue.Start();
    ASSERT_TRUE(Eventually([&] { return queue.timedRuns.load() >= 3; }));
    queue.Stop();
    EXPECT_FALSE(queue.IsResting());
    EXPECT_EQ(queue.GetPeriod(), 30);
}

TEST(LockFreeWorkQueue, SteadyItemsLengthenThePeriodAPauseRestoresItAndABurstWakesIt) {
    using Ring = LockFreeWorkQueue<int, 1024, false>;
    // Enough for a kWakeEvery-th item to find a quarter of the ring waiting.
    constexpr int kBurst = static_cast<int>(Ring::kCapacity / 4 + Ring::kWakeEvery);
    RingQueue queue("Busy", 1ms);
    queue.Start();
    // One producer, an item every half millisecond: every look finds a few, and the monitor looks
    // less often.
    std::atomic<bool> producing{true};
    std::atomic<bool> burst{false};
    std::atomic<int> next{0};
    std::atomic<int> refused{0};
    std::thread producer([&] {
        while (producing.load()) {
            const int count = burst.exchange(false) ? kBurst : 1;
            for (int i = 0; i < count; ++i) {
                if (queue.Enqueue(next.load()))
                    ++next;
                else
                    ++refused;
            }
            std::this_thread::sleep_for(500us);
        }
    });
    struct Joiner {
        std::atomic<bool>& producing;
        std::thread& thread;
        ~Joiner() {
            producing = false;
            if (thread.joinable()) thread.join();
        }
    } joiner{producing, producer};
    ASSERT_TRUE(Eventually([&] { return queue.GetPeriod() == Ring::kLongestBusyPeriod.count(); }, 20s));
    EXPECT_FALSE(queue.IsResting());
    // A burst while it waits: the producer of a kWakeEvery-th item that finds a quarter of the ring
    // waiting wakes it (tried again when its own look came first).
    bool woken = false;
    for (int attempt = 0; attempt < 5 && !woken; ++attempt) {
        ASSERT_TRUE(Eventually([&] { return queue.GetPeriod() == Ring::kLongestBusyPeriod.count(); }, 20s));
        const int before = queue.triggeredRuns.load();
        burst = true;
        woken = Eventually([&] { return queue.triggeredRuns.load() > before; }, 100ms);
    }
    EXPECT_TRUE(woken);
    producing = false;
    producer.join();
    EXPECT_EQ(refused.load(), 0);  // the ring never filled
    // The pause: the own period first, then the rest.
    ASSERT_TRUE(Eventually([&] { return queue.IsResting(); }));
    EXPECT_EQ(queue.GetPeriod(), Ring::kRestingPeriod.count());
    queue.Stop();
    const int total = next.load();
    std::vector<int> expected(static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(queue.Items(), expected);
}

TEST(LockFreeWorkQueue, ADrainTakesWhatWasStoredAtOnceAndWaitsForTheRunsEnd) {
    RingQueue queue("Drained", std::chrono::hours(1));
    EXPECT_FALSE(queue.Drain(10ms));  // not running
    queue.Start();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.Enqueue(i));
    ASSERT_TRUE(queue.Drain(10s));
    // Nothing waited for the period: the items and the run's end are there when Drain returns.
    EXPECT_EQ(queue.Items(), (std::vector<int>{0, 1, 2, 3, 4}));
    ASSERT_FALSE(queue.Drains().empty());
    const auto drains = queue.Drains();
    EXPECT_NE(std::find(drains.begin(), drains.end(), 5u), drains.end());
    EXPECT_TRUE(queue.Drain(10s));  // nothing new: at once
    queue.Stop();
    EXPECT_FALSE(queue.Drain(10ms));
}

TEST(LockFreeWorkQueue, ProcessItemFalseStopsAndKeepsTheRest) {
    RingQueue queue("RingFailing", 1ms);
    queue.failOn = 2;
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(queue.Enqueue(i));
    queue.Start();
    ASSERT_TRUE(Eventually([&] { return queue.GetState() == AutoMonitor::eIdle; }));
    EXPECT_EQ(queue.Items(), (std::vector<int>{1, 2}));
    queue.failOn = -1;
    queue.Start();
    ASSERT_TRUE(queue.processed.WaitFor(3));
    EXPECT_EQ(queue.Items(), (std::vector<int>{1, 2, 3}));
}

TEST(LockFreeWorkQueue, ManyProducersLoseNothingAndKeepEachProducersOrder) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 20000;
    RingQueue queue("MultiProducer", 1ms);
    queue.Start();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                const int item = p * kPerProducer + i;
                while (!queue.Enqueue(item)) std::this_thread::yield();  // full: wait for the consumer
            }
        });
    }
    for (auto& t : producers) t.join();
    ASSERT_TRUE(queue.processed.WaitFor(kProducers * kPerProducer, std::chrono::seconds(30)));
    queue.Stop();
    const auto items = queue.Items();
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kProducers * kPerProducer));
    std::vector<int> next(kProducers, 0);
    for (int item : items) {
        const int p = item / kPerProducer;
        ASSERT_EQ(item % kPerProducer, next[p]) << "producer " << p << " out of order";
        ++next[p];
    }
}

TEST(LockFreeWorkQueue, DestructionDestroysItemsLeftInTheRing) {
    auto token = std::make_shared<int>(0);
    struct Holder : LockFreeWorkQueue<std::shared_ptr<int>> {
        Holder() : LockFreeWorkQueue("RingDiscard", std::chrono::hours(1)) {}
        ~Holder() override { Stop(); }
        bool ProcessItem(const std::shared_ptr<int>&) override { return true; }
    };
    {
        Holder queue;
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.Enqueue(token));
        EXPECT_EQ(token.use_count(), 6);
    }
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace veyra::util
