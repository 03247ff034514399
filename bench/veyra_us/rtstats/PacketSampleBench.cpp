// The cost of one traffic sample: the tunnel's push into its statistics queue, and the sample
// through LogStats into the running statistics component's packet window, against a bare record
// of the logging core with one attribute to a sink that does nothing; and the 5-second windows
// under 100,000 samples a second (a clock the benchmark moves by 10 µs a sample): the rows written
// per window. After the runs it prints the nanoseconds per sample, the ratio of LogStats to the
// bare record and the rows per window.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/log/attributes/constant.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "RunTimes.h"
#include "util/stats-collector_us/StatsCollector.h"
#include "veyra_us/openvpn-comm/PacketStatsQueue.h"
#include "veyra_us/rtstats/DBRTStatsComponent.h"

namespace {

namespace R = veyra::RTStatsComponent;

void BM_QueuePush(benchmark::State& state) {
    veyra::PacketStatsQueue queue;  // drained every millisecond by its own thread, as in a tunnel
    queue.Start();
    uint32_t size = 0;
    int64_t dropped = 0;
    for (auto _ : state) dropped += queue.Push(1, 7, ++size, false) ? 0 : 1;
    state.counters["dropped"] = static_cast<double>(dropped);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePush);

void BM_LogStatsPacketSample(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "veyra-bench-stats";
    std::filesystem::create_directories(dir);
    veyra::StatsComponentOptions options;
    options.path = dir / "veyra.stats";
    veyra::DBRTStatsComponent component(std::move(options));
    component.Start();
    uint32_t size = 0;
    for (auto _ : state) veyra::util::LogStats(R::TunPacketStats{0, 7, ++size, false});
    component.Stop();
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogStatsPacketSample);

class SteppedTicker final : public veyra::util::Ticker {
public:
    int64_t Now() override { return nanos.load(std::memory_order_relaxed); }
    std::atomic<int64_t> nanos{0};
};

double& RowsPerWindow() {
    static double rows = 0;
    return rows;
}

void BM_PacketWindowsAt100kPerSecond(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "veyra-bench-windows";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto ticker = std::make_shared<SteppedTicker>();
    const auto wallStart = std::chrono::system_clock::time_point(std::chrono::seconds(1'714'521'600));
    veyra::StatsComponentOptions options;
    options.path = dir / "veyra.stats";
    options.ticker = ticker;
    options.now = [ticker, wallStart] { return wallStart + std::chrono::nanoseconds(ticker->Now()); };
    veyra::DBRTStatsComponent component(std::move(options));
    component.Start();
    int64_t samples = 0;
    for (auto _ : state) {
        veyra::util::LogStats(R::TunPacketStats{1, 7, 1200, false});
        ticker->nanos.fetch_add(10'000, std::memory_order_relaxed);  // 100,000 samples a second
        ++samples;
    }
    component.Stop();  // the last window is written
    SQLite::Statement count(*component.GetDatabase(), "SELECT count(*), sum(out_count) FROM tunnel_packet;");
    count.executeStep();
    const double rows = static_cast<double>(count.getColumn(0).getInt64());
    const double windows = static_cast<double>((samples + 499'999) / 500'000);  // 500,000 samples in 5 seconds
    state.counters["rows"] = rows;
    state.counters["windows"] = windows;
    state.counters["samples_stored"] = static_cast<double>(count.getColumn(1).getInt64());
    RowsPerWindow() = rows / windows;
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PacketWindowsAt100kPerSecond)->Iterations(3'000'000);

class NullBackend final : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view& record) {
        benchmark::DoNotOptimize(boost::log::extract<R::TunPacketStats>("bare", record));
    }
};

void BM_BareLoggingRecord(benchmark::State& state) {
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<NullBackend>>();
    sink->set_filter(boost::log::expressions::has_attr<R::TunPacketStats>("bare"));
    boost::log::core::get()->add_sink(sink);
    uint32_t size = 0;
    for (auto _ : state) {
        boost::log::attribute_set attributes;
        attributes.insert("bare",
                          boost::log::attributes::constant<R::TunPacketStats>(R::TunPacketStats{0, 7, ++size, false}));
        if (auto record = boost::log::core::get()->open_record(attributes))
            boost::log::core::get()->push_record(std::move(record));
    }
    boost::log::core::get()->remove_sink(sink);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareLoggingRecord);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    veyra::bench::RunTimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& nanos = reporter.times;
    const double push = nanos["BM_QueuePush"];
    const double logStats = nanos["BM_LogStatsPacketSample"];
    const double bare = nanos["BM_BareLoggingRecord"];
    std::printf("ns per sample: queue push %.1f, LogStats %.1f, bare logging record %.1f\n", push, logStats, bare);
    if (bare > 0) std::printf("LogStats / bare logging record: %.2f\n", logStats / bare);
    std::printf("100,000 samples a second: %.1f ns per sample, %.2f rows per 5-second window\n",
                nanos["BM_PacketWindowsAt100kPerSecond/iterations:3000000"], RowsPerWindow());
    benchmark::Shutdown();
    return 0;
}
