#pragma once
// The statistics component over its SQLite database ("veyra.stats" in the data directory).

#include <cstdint>
#include <vector>

namespace veyra {

class IRTStatsComponent {
public:
    virtual ~IRTStatsComponent() = default;
    // Replaces the scheduled post of the pending events by one 5 seconds from now.
    virtual void ScheduleReportableEventsPost() const = 0;
    // Starts a posting run; with immediately, waits for it at most 3 seconds.
    virtual void TryToPostReportableEvents(bool immediately) const = 0;
    virtual void DeleteEventsWithIds(const std::vector<int64_t>& ids) = 0;
    // Starts or re-times the repeating task that turns traffic and speed-test rows into events.
    virtual void ReviewThroughputEventFrequency() = 0;
    virtual bool IsDatabaseOpen() = 0;
    // When not running: sets the running flag, creates the statistics collectors and calls OnStart.
    virtual void Start() = 0;
    // When running: calls OnStop, releases the collectors last first and clears the flag.
    virtual void Stop() = 0;
};

}  // namespace veyra
