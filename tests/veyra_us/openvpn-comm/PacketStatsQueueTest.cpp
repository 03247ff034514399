// The tunnel's statistics queue hands a drain's samples of one tunnel, direction and kind on as one
// record: bytes and packets add up to what was pushed, in a record per kind instead of one per packet.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "util/stats-collector_us/StatsCollector.h"
#include "veyra_us/openvpn-comm/PacketStatsQueue.h"

namespace veyra {
namespace {

using namespace std::chrono_literals;
using RTStatsComponent::TunPacketStats;

struct Recorder {
    template <typename Time>
    void operator()(const Time&, const TunPacketStats& sample) {
        std::lock_guard lock(mutex);
        samples.push_back(sample);
    }
    std::vector<TunPacketStats> Samples() {
        std::lock_guard lock(mutex);
        return samples;
    }
    std::mutex mutex;
    std::vector<TunPacketStats> samples;
};

struct Sums {
    uint64_t bytes = 0;
    uint64_t packets = 0;
    bool operator==(const Sums&) const = default;
};
using Key = std::tuple<int32_t, int32_t, bool>;  // direction, tunnel, accelerated

TEST(PacketStatsQueueTest, ADrainsSamplesReachTheStatisticsSummedPerTunnelDirectionAndKind) {
    auto recorder = std::make_shared<Recorder>();
    const auto collector = util::MakeStatsCollector<TunPacketStats>(recorder);
    PacketStatsQueue queue;
    // Pushed before the monitor starts, so that its first drain takes them all: the send path's
    // packets, the acknowledgements between them, another tunnel's, accelerated chunks, and
    // samples of no direction (handed on as they are).
    std::map<Key, Sums> pushed;
    unsigned count = 0;
    const auto push = [&](int32_t direction, uint32_t tunnel, uint32_t size, bool accelerated) {
        ASSERT_TRUE(queue.Push(direction, tunnel, size, accelerated));
        Sums& sums = pushed[{direction, static_cast<int32_t>(tunnel), accelerated}];
        sums.bytes += size;
        ++sums.packets;
        ++count;
    };
    for (uint32_t i = 0; i < 600; ++i) {
        push(1, 7, 1400 + i % 3, false);
        if (i % 3 == 0) push(0, 7, 52, false);
        if (i % 50 == 0) push(1, 8, 100, false);
        if (i % 40 == 0) push(0, 7, 4096, true);
        if (i % 200 == 0) push(3, 7, 9, false);
    }
    ASSERT_LT(count, PacketStatsQueue::kCapacity);
    queue.Start();
    std::map<Key, Sums> received;
    std::size_t records = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received != pushed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        const auto samples = recorder->Samples();
        records = samples.size();
        received.clear();
        for (const auto& sample : samples) {
            Sums& sums = received[{sample.direction, sample.tunnelId, sample.accelerated}];
            sums.bytes += sample.size;
            sums.packets += sample.packets;
        }
    }
    queue.Stop();
    ASSERT_EQ(received, pushed) << "every byte and packet pushed reaches the statistics once";
    // The other tunnel's samples stand between the first one's: a handful of records, never one
    // per packet.
    EXPECT_LE(records, 40u) << count << " samples in " << records << " records";
}

TEST(PacketStatsQueueTest, ASumThatWouldNotFitStartsANewRecord) {
    auto recorder = std::make_shared<Recorder>();
    const auto collector = util::MakeStatsCollector<TunPacketStats>(recorder);
    PacketStatsQueue queue;
    const uint32_t big = 0x7fffffffu;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.Push(1, 7, big, false));
    queue.Start();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    uint64_t bytes = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        bytes = 0;
        for (const auto& sample : recorder->Samples()) bytes += sample.size;
        if (bytes == 3ull * big) break;
        std::this_thread::sleep_for(5ms);
    }
    queue.Stop();
    EXPECT_EQ(bytes, 3ull * big);
    EXPECT_EQ(recorder->Samples().size(), 2u);
}

TEST(PacketStatsQueueTest, SteadySamplesAreAllCountedAndADrainHandsOnWhatWaits) {
    // A tunnel's steady stream of samples (a few to each of the monitor's looks, which then come
    // less often): every one is counted, and at the tunnel's release the drain hands on at once
    // what is still waiting, summed.
    auto recorder = std::make_shared<Recorder>();
    const auto collector = util::MakeStatsCollector<TunPacketStats>(recorder);
    PacketStatsQueue queue;
    queue.Start();
    uint64_t bytes = 0;
    uint64_t packets = 0;
    const auto totals = [&] {
        uint64_t b = 0, p = 0;
        for (const auto& sample : recorder->Samples()) b += sample.size, p += sample.packets;
        return std::pair{b, p};
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (queue.GetPeriod() != PacketStatsQueue::kLongestBusyPeriod.count() &&
           std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(queue.Push(1, 7, 1400, false, 4));
        bytes += 1400, packets += 4;
        std::this_thread::sleep_for(500us);
    }
    ASSERT_EQ(queue.GetPeriod(), PacketStatsQueue::kLongestBusyPeriod.count());
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(queue.Push(0, 7, 52, false));
        bytes += 52, ++packets;
    }
    ASSERT_TRUE(queue.Drain(10s));
    EXPECT_EQ(totals(), std::pair(bytes, packets)) << "counted when the drain returns";
    queue.Stop();
}

// A record type of its own, with a collector that counts what it gets.
struct UnrelatedRecord {
    int value = 0;
};
struct UnrelatedRecordCounter {
    template <typename Time>
    void operator()(const Time&, const UnrelatedRecord&) {
        ++count;
    }
    std::atomic<int> count{0};
};

TEST(PacketStatsQueueTest, RecordsReachEveryCollectorOfTheirTypeAsCollectorsComeAndGo) {
    // Records are built only while a collector of their type is registered: the collector left
    // after another is gone still gets them, and a collector of another type takes none.
    const auto other = std::make_shared<UnrelatedRecordCounter>();
    const auto otherCollector = util::MakeStatsCollector<UnrelatedRecord>(other);
    const TunPacketStats sample{1, 7, 1400, false, 3};
    util::LogStats(sample);  // no collector of its type: goes nowhere
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    auto firstCollector = util::MakeStatsCollector<TunPacketStats>(first);
    {
        const auto secondCollector = util::MakeStatsCollector<TunPacketStats>(second);
        util::LogStats(sample);
    }
    util::LogStats(sample);
    firstCollector.reset();
    util::LogStats(sample);
    EXPECT_EQ(first->Samples().size(), 2u);
    EXPECT_EQ(second->Samples().size(), 1u);
    ASSERT_FALSE(first->Samples().empty());
    EXPECT_EQ(first->Samples()[0].size, 1400u);
    EXPECT_EQ(first->Samples()[0].packets, 3u);
    EXPECT_EQ(other->count.load(), 0);
    util::LogStats(UnrelatedRecord{5});
    EXPECT_EQ(other->count.load(), 1);
}

}  // namespace
}  // namespace veyra
