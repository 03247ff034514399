#pragma once
// The throughput events of the statistics database: the traffic rows of each resolution interval,
// summed over every tunnel and turned into one event per interval with the connection columns of
// one of its rows. Intervals are aligned to whole multiples of the resolution counted in seconds
// since 1970-01-01 UTC.

#include <chrono>
#include <cstdint>
#include <vector>

#include "veyra_us/rtstats/ReportableEvents.h"
#include "veyra_us/rtstats/StatsDatabase.h"

namespace veyra::rtstats {

// "throughputEventResolution" clamped: above 300 counts as 300, below 16 as 15 (seconds).
uint32_t ClampResolution(uint32_t seconds);
// "throughputEventFrequency" clamped: 0 counts as 1, above 60 as 60 (minutes).
uint32_t ClampFrequency(uint32_t minutes);

// The start of the interval that holds the newest traffic row; the time point 0 for an empty
// table. Throws on a failed query.
std::chrono::system_clock::time_point NewestIntervalStart(util::Database& database, uint32_t resolution);

// The events of the intervals with start <= time < end. Throws on a failed query.
std::vector<ThroughputEvent> QueryThroughputIntervals(util::Database& database, uint32_t resolution,
                                                      std::chrono::system_clock::time_point start,
                                                      std::chrono::system_clock::time_point end);

}  // namespace veyra::rtstats
