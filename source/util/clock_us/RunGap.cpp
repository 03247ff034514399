/*
 * Keeps the last reading of two clocks and reports a gap when the boot-time clock has since
 * advanced by more than the period plus the allowance.
 */
#include "util/clock_us/RunGap.h"

#include <algorithm>

namespace veyra::util {

RunGapDetector::RunGapDetector(std::chrono::milliseconds period, std::chrono::milliseconds allowance,
                               std::shared_ptr<Ticker> monotonic, std::shared_ptr<Ticker> boot)
    : m_period(period),
      m_allowance(allowance),
      m_monotonic(monotonic ? std::move(monotonic) : GetDefaultTicker()),
      m_boot(boot ? std::move(boot) : GetBootTicker()) {}

std::optional<RunGapDetector::Gap> RunGapDetector::Turn() {
    const int64_t monotonic = m_monotonic->Now();
    const int64_t boot = m_boot->Now();
    const bool first = !m_started;
    const int64_t bootSpan = boot - m_lastBoot;
    const int64_t monotonicSpan = monotonic - m_lastMonotonic;
    m_started = true;
    m_lastMonotonic = monotonic;
    m_lastBoot = boot;
    if (first) return std::nullopt;
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    // With a period of 1000 ms and an allowance of 500 ms, a span of 1500 ms is no gap; one
    // nanosecond more is.
    if (nanoseconds(bootSpan) <= m_period + m_allowance) return std::nullopt;
    Gap gap;
    gap.length = duration_cast<milliseconds>(nanoseconds(bootSpan));
    // The clocks are read one after the other, so the difference can fall slightly below zero and
    // is clamped.
    gap.suspended = duration_cast<milliseconds>(nanoseconds(std::max<int64_t>(0, bootSpan - monotonicSpan)));
    return gap;
}

}  // namespace veyra::util
