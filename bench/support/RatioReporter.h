#pragma once
// A console reporter that also keeps each benchmark's CPU time per iteration (the mean when run
// with repetitions), so that a benchmark program can print ratios between its benchmarks. A run is
// named "<function>" or "<function>/<args>".
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace veyra::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean") {
                m_times[name] = run.GetAdjustedCPUTime();
                m_fromMean[name] = true;
            } else if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !m_fromMean[name]) {
                m_times[name] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // 0 when the benchmark did not run.
    double Time(const std::string& name) const {
        const auto it = m_times.find(name);
        return it == m_times.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> m_times;
    std::map<std::string, bool> m_fromMean;
};

}  // namespace veyra::bench
