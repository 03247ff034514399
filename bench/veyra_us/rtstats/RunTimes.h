#pragma once
// A console reporter that also keeps each benchmark's adjusted real time (in its own unit) by name,
// for the summary lines the benchmark programs print after their runs.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace veyra::bench {

class RunTimesReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    std::map<std::string, double> times;
};

}  // namespace veyra::bench
