// Reading and parsing a diagnostic log just under the size limit (goal: under 200 ms).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "status_windows/DiagLogView.h"

namespace {

// Writes one synthetic log of nearly 2 MB to a fresh temporary directory, then times only the
// repeated ReadDiagLogs calls on that directory.
void ParseLargeLog(benchmark::State& state) {
    char pattern[] = "/tmp/veyra-bench-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    std::string body;
    const char* offsets[] = {"(UTC-3:30)", "(UTC+1:00)", "(UTC+5:45)"};
    for (int i = 0; body.size() < 1'990'000 - 200; ++i)
        body += "[12-16-2025 09:" + std::to_string(10 + i % 50) + ":00 " + offsets[i / 1000 % 3] +
                "]: Tunnel keep-alive answered after " + std::to_string(i % 997) + " ms by the gateway\n";
    // The temporary stream closes at the end of this statement, flushing the file before the first
    // read.
    std::ofstream(dir + "/veyr-agent-log-2025-12-16.log", std::ios::binary) << body;
    size_t blocks = 0;
    for (auto _ : state) {
        auto content = veyra::status::ReadDiagLogs(dir);
        blocks += content.blocks.size();
        benchmark::DoNotOptimize(content);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
    // A total over the iterations, not a per-read average.
    state.counters["blocks"] = static_cast<double>(blocks);
    std::filesystem::remove_all(dir);
}
BENCHMARK(ParseLargeLog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
