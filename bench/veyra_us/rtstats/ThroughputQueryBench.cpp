// The throughput events' queries over a full retention period of traffic rows: 14 days of one
// row every 5 seconds (17,280 rows a day, 241,920 rows). Measured: the newest interval's start, the
// interval query of one 5-minute period at the end of the rows (what each run of the task reads),
// one whole run of the task over that period, and the catch-up query over all 14 days (a first run
// after the receiver was set). Prints milliseconds per query against the goal of 50 ms.

#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "RunTimes.h"
#include "veyra_us/rtstats/DBRTStatsComponent.h"
#include "veyra_us/rtstats/ThroughputEvents.h"

namespace {

using namespace std::chrono;
using Clock = system_clock;

constexpr int kDays = 14;
// One row every 5 seconds: 86,400 seconds a day / 5.
constexpr int kRowsPerDay = 17'280;
const Clock::time_point kFirst = Clock::time_point(seconds(1'714'521'600));  // 2024-05-01 00:00 UTC
// Midnight after the last day, 2024-05-15 00:00 UTC. The last row falls just under 5 seconds
// before it.
const Clock::time_point kEnd = kFirst + hours(24 * kDays);

// Builds the database on disk once and removes it again at the end.
struct Rows {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "veyra-bench-throughput";
    std::unique_ptr<veyra::DBRTStatsComponent> component;

    Rows() {
        // Clears what an interrupted run may have left, so the fixed connection id and the row
        // count start from an empty directory.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        veyra::StatsComponentOptions options;
        options.path = dir / "veyra.stats";
        // Matches the 60 passed directly to the queries below, so the whole task run and the bare
        // queries work at the same resolution.
        options.throughputResolution = [] { return 60u; };
        options.eventsWanted = [] { return false; };
        component = std::make_unique<veyra::DBRTStatsComponent>(std::move(options));
        auto& db = *component->GetDatabase();
        // The packet rows all name this connection through tunnel_conn_id 1.
        db.exec(
            "INSERT INTO tunnel_connection (id, tunnel_id, connect_time, protocol, datacenter_ip, datacenter_name, "
            "user, proxy, local_ip, conn_uuid, region, port) VALUES (1, 1, '2024-05-01 00:00:00.000', 'UDP', "
            "'198.51.100.1', 'dc', 'alice', '', '', 'uuid-1', 'us-east1', 443);");
        // One transaction for all the inserts; otherwise SQLite would commit each of the 241,920
        // rows on its own, and the setup would take far longer.
        SQLite::Transaction transaction(db);
        SQLite::Statement insert(db,
                                 "INSERT INTO tunnel_packet (time, in_size, in_count, out_size, out_count, "
                                 "in_accl_size, out_accl_size, tunnel_conn_id) VALUES (?, ?, 10, ?, 10, 0, 0, 1);");
        for (int i = 0; i < kDays * kRowsPerDay; ++i) {
            // The added milliseconds vary the times but stay below one second, so the rows remain
            // in time order: row 999 is at 4,995.999 s and row 1000 at 5,000.000 s.
            veyra::util::BindTime(insert, 1, kFirst + seconds(5 * i) + milliseconds(i % 1000));
            insert.bind(2, 1000 + i % 500);
            insert.bind(3, 2000);
            insert.exec();
            insert.reset();
        }
        transaction.commit();
    }
    // The component goes first, so that it lets go of its database before the files are deleted.
    ~Rows() {
        component.reset();
        std::filesystem::remove_all(dir);
    }
};

// Built on first use and shared by the benchmarks. Each of them calls it before its timed loop,
// which keeps the long setup out of the results.
Rows& TheRows() {
    static Rows rows;
    return rows;
}

void BM_NewestIntervalStart(benchmark::State& state) {
    auto& db = *TheRows().component->GetDatabase();
    for (auto _ : state) benchmark::DoNotOptimize(veyra::rtstats::NewestIntervalStart(db, 60));
}
BENCHMARK(BM_NewestIntervalStart)->Unit(benchmark::kMillisecond);

void BM_IntervalQueryOnePeriod(benchmark::State& state) {
    auto& db = *TheRows().component->GetDatabase();
    size_t events = 0;
    // Reads 23:54 to 23:59 on the last day, a five-minute span that ends a minute before the end
    // of the data.
    for (auto _ : state)
        events = veyra::rtstats::QueryThroughputIntervals(db, 60, kEnd - minutes(6), kEnd - minutes(1)).size();
    state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_IntervalQueryOnePeriod)->Unit(benchmark::kMillisecond);

void BM_ThroughputRunOnePeriod(benchmark::State& state) {
    auto& rows = TheRows();
    auto& db = *rows.component->GetDatabase();
    size_t events = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Puts the stored mark back to 23:54 before each run, whatever the previous run left
        // there, so that every iteration starts from the same point. The timer is paused to leave
        // this write out of the result.
        db.exec("INSERT INTO event_kvp (id, value) VALUES ('last-throughput-sent', '" +
                veyra::util::FormatStatsTime(kEnd - minutes(6)) +
                "') ON CONFLICT(id) DO UPDATE SET value=excluded.value;");
        state.ResumeTiming();
        // Reset on each pass, so the counter shows the events of one run and not a running sum.
        events = 0;
        rows.component->DoThroughputProcessing([&events](const veyra::ThroughputEvent&) { ++events; },
                                               [](const veyra::SpeedtestEvent&) {});
    }
    state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_ThroughputRunOnePeriod)->Unit(benchmark::kMillisecond);

void BM_IntervalQueryFourteenDays(benchmark::State& state) {
    auto& db = *TheRows().component->GetDatabase();
    size_t events = 0;
    // The default time point is the clock's epoch, long before the first row, so the lower bound
    // excludes nothing.
    for (auto _ : state) events = veyra::rtstats::QueryThroughputIntervals(db, 60, Clock::time_point{}, kEnd).size();
    state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_IntervalQueryFourteenDays)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    veyra::bench::RunTimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("rows: %d (%d days of %d)\n", kDays * kRowsPerDay, kDays, kRowsPerDay);
    // The times are in milliseconds only because each benchmark above is registered with
    // kMillisecond; one added with another unit would be labelled and compared with 50 wrongly.
    for (const auto& [name, millis] : reporter.times)
        std::printf("%s: %.3f ms%s\n", name.c_str(), millis, millis < 50.0 ? " (under 50 ms)" : " (over 50 ms)");
    benchmark::Shutdown();
    return 0;
}
