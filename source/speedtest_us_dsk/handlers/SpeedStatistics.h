#pragma once
// The running statistics of the download speeds of one speed test: count, sum, mean and the
// (population) variance, with the relative error of the mean derived from them.

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/count.hpp>
#include <boost/accumulators/statistics/mean.hpp>
#include <boost/accumulators/statistics/stats.hpp>
#include <boost/accumulators/statistics/sum.hpp>
#include <boost/accumulators/statistics/variance.hpp>
#include <cstdint>

namespace veyra::speedtest::handlers {

class SpeedStatistics {
public:
    void Add(double bytesPerSecond) { m_set(bytesPerSecond); }
    void Reset() { m_set = Set(); }

    uint64_t Count() const { return boost::accumulators::count(m_set); }
    // Sum / count; 0 without samples.
    double Mean() const;
    // The population variance when there are at least two samples, else 0.
    double Variance() const;
    // The standard error of the mean as a fraction of the mean, sqrt(V / (n - 1)) / mean, when there
    // are at least two samples and the mean is positive; else 0.
    double RelativeError() const;

private:
    using Set = boost::accumulators::accumulator_set<
        double, boost::accumulators::stats<boost::accumulators::tag::count, boost::accumulators::tag::sum,
                                           boost::accumulators::tag::mean, boost::accumulators::tag::variance>>;
    Set m_set;
};

}  // namespace veyra::speedtest::handlers
