#pragma once
// The statistics component over its SQLite database ("veyra.stats" in the data directory).

namespace veyra {

class IRTStatsComponent {
public:
    virtual ~IRTStatsComponent() = default;
    virtual bool IsDatabaseOpen() = 0;
    // When not running: sets the running flag, creates the statistics collectors and calls OnStart.
    virtual void Start() = 0;
    // When running: calls OnStop, releases the collectors last first and clears the flag.
    virtual void Stop() = 0;
};

}  // namespace veyra
