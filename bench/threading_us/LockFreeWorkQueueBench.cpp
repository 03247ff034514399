// Throughput of LockFreeWorkQueue (producers enqueue, its monitor thread drains) against a
// mutex-guarded std::deque drained the same way, with 1 and 4 producer threads. After the runs it
// prints how many times the deque's item rate the lock-free queue reached.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/threading_us/LockFreeWorkQueue.h"

namespace {

// With four producers one benchmark iteration moves 4 * 50,000 = 200,000 items, so that starting
// and joining the threads weighs little beside the queue work.
constexpr int kItemsPerProducer = 50000;

// Items per second of the last run of each benchmark, keyed by "<kind>/<producers>".
std::map<std::string, double>& Rates() {
    static std::map<std::string, double> rates;
    return rates;
}

// The monitor thread drains back to back (period 0) and counts what it processed.
class CountingQueue final : public veyra::util::LockFreeWorkQueue<uint64_t> {
public:
    CountingQueue() : LockFreeWorkQueue("BenchQueue", std::chrono::milliseconds(0)) {}
    // Stop has to be called here, while `processed` and the ProcessItem override still exist: the
    // base destructor runs after both are gone.
    ~CountingQueue() override { Stop(); }
    std::atomic<uint64_t> processed{0};

protected:
    bool ProcessItem(const uint64_t& item) override {
        benchmark::DoNotOptimize(item);
        // Relaxed is enough because the counter only tells how many items are done and publishes
        // no other data.
        processed.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
};

// The baseline: one mutex around a deque, a consumer thread taking one item at a time.
class MutexDequeQueue {
public:
    MutexDequeQueue() : m_consumer([this] { Consume(); }) {}
    // The consumer looks at the flag between items, so whatever is still queued is abandoned.
    // RunProducers leaves nothing behind, as it waits for the full count before it returns.
    ~MutexDequeQueue() {
        m_stop = true;
        m_consumer.join();
    }
    // The deque has no capacity limit, so this never reports "full"; the bool is there to let
    // RunProducers use the same retry loop for both queues.
    bool Enqueue(uint64_t item) {
        std::lock_guard lock(m_mutex);
        m_items.push_back(item);
        return true;
    }
    std::atomic<uint64_t> processed{0};

private:
    void Consume() {
        while (!m_stop.load(std::memory_order_relaxed)) {
            std::unique_lock lock(m_mutex);
            if (m_items.empty()) {
                // Yielding with the mutex held would keep the producers from adding the very item
                // this thread waits for.
                lock.unlock();
                std::this_thread::yield();
                continue;
            }
            const uint64_t item = m_items.front();
            m_items.pop_front();
            lock.unlock();
            benchmark::DoNotOptimize(item);
            processed.fetch_add(1, std::memory_order_relaxed);
        }
    }

    std::mutex m_mutex;
    std::deque<uint64_t> m_items;
    std::atomic<bool> m_stop{false};
    // Declared last so that the mutex, the deque and the flag are constructed before the thread
    // starts to use them.
    std::thread m_consumer;
};

// Each iteration starts from a drained queue, so the target is exact: in the third iteration with
// four producers, 400,000 processed + 200,000 = 600,000.
template <typename Queue>
void RunProducers(benchmark::State& state, Queue& queue, const char* kind) {
    const int producers = static_cast<int>(state.range(0));
    const uint64_t perIteration = static_cast<uint64_t>(producers) * kItemsPerProducer;
    uint64_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const uint64_t target = queue.processed.load() + perIteration;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&queue] {
                for (uint64_t i = 0; i < kItemsPerProducer; ++i) {
                    while (!queue.Enqueue(i)) std::this_thread::yield();  // full: let the consumer catch up
                }
            });
        }
        // The join proves only that everything was enqueued; the wait after it charges the
        // draining to the measured time as well.
        for (auto& t : threads) t.join();
        while (queue.processed.load() < target) std::this_thread::yield();
        total += perIteration;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(static_cast<int64_t>(total));
    // The library may call the function several times with growing iteration counts; each call
    // overwrites the entry, which leaves the last one's rate.
    if (seconds > 0) Rates()[std::string(kind) + "/" + std::to_string(producers)] = total / seconds;
}

void BM_LockFreeWorkQueue(benchmark::State& state) {
    CountingQueue queue;
    queue.Start();
    RunProducers(state, queue, "LockFreeWorkQueue");
    queue.Stop();
}

void BM_MutexDeque(benchmark::State& state) {
    MutexDequeQueue queue;
    RunProducers(state, queue, "MutexDeque");
}

// Real time, because the work is done on threads whose CPU time the benchmark's main thread does
// not show.
BENCHMARK(BM_LockFreeWorkQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexDeque)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // These counts must match the Arg values registered above. A benchmark left out by a filter
    // has no entry, and its pair is skipped.
    for (int producers : {1, 4}) {
        const auto lockFree = Rates().find("LockFreeWorkQueue/" + std::to_string(producers));
        const auto deque = Rates().find("MutexDeque/" + std::to_string(producers));
        if (lockFree == Rates().end() || deque == Rates().end() || deque->second <= 0) continue;
        std::printf("%d producer%s: LockFreeWorkQueue %.2f M items/s, mutex-guarded deque %.2f M items/s, ratio %.2f\n",
                    producers, producers == 1 ? "" : "s", lockFree->second / 1e6, deque->second / 1e6,
                    lockFree->second / deque->second);
    }
    return 0;
}
