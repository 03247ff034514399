/*
 * Derives the mean, variance and relative error from one accumulator set, giving 0 where there are
 * too few samples.
 */
#include "speedtest_us_dsk/handlers/SpeedStatistics.h"

#include <cmath>

namespace veyra::speedtest::handlers {

double SpeedStatistics::Mean() const {
    const uint64_t n = Count();
    return n == 0 ? 0.0 : boost::accumulators::sum(m_set) / static_cast<double>(n);
}

double SpeedStatistics::Variance() const { return Count() >= 2 ? boost::accumulators::variance(m_set) : 0.0; }

double SpeedStatistics::RelativeError() const {
    const uint64_t n = Count();
    const double mean = Mean();
    if (n < 2 || !(mean > 0)) return 0.0;
    // Speeds of 100 and 300 have mean 200 and variance 10000: sqrt(10000 / 1) / 200 = 0.5.
    return std::sqrt(Variance() / static_cast<double>(n - 1)) / mean;
}

}  // namespace veyra::speedtest::handlers
