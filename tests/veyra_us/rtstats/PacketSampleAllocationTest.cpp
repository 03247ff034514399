// The cost of one traffic sample, counted in heap allocations: the tunnel's push into its
// statistics queue and the packet window's per-sample work allocate nothing; the record through
// the logging core (on the queue's own thread, off the packet path) stays within a fixed few. At
// 100,000 samples a second a window still writes one row. This binary replaces the global operator
// new (tests/support).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "StatsFakes.h"
#include "support/AllocationCounter.h"
#include "veyra_us/openvpn-comm/PacketStatsQueue.h"

namespace veyra {
namespace {

using namespace std::chrono;
namespace R = RTStatsComponent;

// Windows as the packet handler makes them, counted instead of written.
class CountingWindows final
    : public util::stats::TimedAggregatingHandler<R::TunPacketStats, seconds, 5, rtstats::TunPacketAggStats> {
public:
    using TimedAggregatingHandler::TimedAggregatingHandler;
    std::vector<std::pair<TimePoint, rtstats::TunPacketAggStats>> windows;

protected:
    void Aggregate(TimePoint window, const rtstats::TunPacketAggStats& sums) override {
        windows.emplace_back(window, sums);
    }
};

TEST(PacketSampleCost, TheTunnelsPushAllocatesNothing) {
    PacketStatsQueue queue;  // not started: the ring only
    long allocations = -1;
    {
        test::AllocationCounter counter;
        for (uint32_t i = 0; i < 1000; ++i) ASSERT_TRUE(queue.Push(i % 2, 7, 1400, false));
        allocations = counter.Count();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_TRUE(queue.Push(1, 7, 1, false));
    for (int i = 0; i < 23; ++i) queue.Push(1, 7, 1, false);
    EXPECT_FALSE(queue.Push(1, 7, 1, false)) << "1,024 samples fill the ring; the next one is dropped";
}

TEST(PacketSampleCost, ASampleInsideAWindowAllocatesNothing) {
    test::FakeClocks clocks;
    clocks.SetWall(test::Utc(2024, 5, 20, 10));
    CountingWindows handler(clocks.ticker, [&clocks] { return clocks.Wall(); });
    handler.windows.reserve(4);
    long allocations = -1;
    {
        test::AllocationCounter counter;
        for (int i = 0; i < 1000; ++i) handler(system_clock::now(), R::TunPacketStats{i % 2, 7, 100, i % 3 == 0});
        allocations = counter.Count();
    }
    EXPECT_EQ(allocations, 0);
}

TEST(PacketSampleCost, ASampleThroughTheLoggingCoreStaysWithinAFewAllocations) {
    test::StatsComponentFixture f;
    f.component->Start();
    util::LogStats(R::TunPacketStats{0, 7, 100, false});  // first use: the logger and the type's name
    long allocations = -1;
    {
        test::AllocationCounter counter;
        util::LogStats(R::TunPacketStats{0, 7, 100, false});
        allocations = counter.Count();
    }
    std::printf("heap allocations per sample through the logging core: %ld\n", allocations);
    EXPECT_LE(allocations, 4);
    f.component->Stop();
}

TEST(PacketWindows, AHundredThousandSamplesASecondStillWriteOneRowPerWindow) {
    test::FakeClocks clocks;
    clocks.SetWall(test::Utc(2024, 5, 20, 10, 0, 0, 250));
    CountingWindows handler(clocks.ticker, [&clocks] { return clocks.Wall(); });
    // 30 seconds at 100,000 samples a second, 10 µs apart.
    for (int i = 0; i < 3'000'000; ++i) {
        handler(system_clock::time_point{}, R::TunPacketStats{1, 7, 1000, false});
        clocks.Advance(microseconds(10));
    }
    handler.Flush();
    ASSERT_EQ(handler.windows.size(), 6u);
    uint64_t packets = 0;
    for (std::size_t i = 0; i + 1 < handler.windows.size(); ++i) {
        EXPECT_EQ(handler.windows[i].first, test::Utc(2024, 5, 20, 10, 0, 5 * static_cast<int>(i + 1)));
        EXPECT_EQ(handler.windows[i].second.outCount, 500'000u);
        packets += handler.windows[i].second.outCount;
    }
    packets += handler.windows.back().second.outCount;
    EXPECT_EQ(packets, 3'000'000u);
}

TEST(PacketWindows, ASummedSampleCountsItsPackets) {
    test::FakeClocks clocks;
    clocks.SetWall(test::Utc(2024, 5, 20, 10));
    CountingWindows handler(clocks.ticker, [&clocks] { return clocks.Wall(); });
    handler(system_clock::time_point{}, R::TunPacketStats{1, 7, 4200, false, 3});
    handler(system_clock::time_point{}, R::TunPacketStats{0, 7, 520, false, 10});
    handler(system_clock::time_point{}, R::TunPacketStats{0, 7, 8192, true, 2});  // accelerated: bytes only
    handler(system_clock::time_point{}, R::TunPacketStats{1, 7, 1400, false});
    handler.Flush();
    ASSERT_EQ(handler.windows.size(), 1u);
    const auto& sums = handler.windows[0].second;
    EXPECT_EQ(sums.outSize, 5600u);
    EXPECT_EQ(sums.outCount, 4u);
    EXPECT_EQ(sums.inSize, 520u + 8192u);  // the accelerated bytes among them
    EXPECT_EQ(sums.inCount, 10u);
    EXPECT_EQ(sums.inAcclSize, 8192u);
}

}  // namespace
}  // namespace veyra
