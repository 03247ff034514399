#pragma once
// The speed-test result database: one speed_test row per speed test and one speed_run row per timed
// download, in a file of the user's choice or in the agent's statistics database. The file may be
// shared with the running agent: a statement that finds it locked waits and tries again, and one
// that still cannot be written is reported and skipped, never ending the test.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "speedtest_us_dsk/SpeedTestEvents.h"
#include "speedtest_us_dsk/handlers/SpeedStatistics.h"
#include "veyra_us/rtstats/StatsDatabase.h"

namespace veyra::speedtest::handlers {

struct DatabaseWaits {
    // How long one statement waits for another connection's lock.
    std::chrono::milliseconds busyTimeout{5000};
    // How long a statement is tried again while the file stays locked.
    std::chrono::milliseconds retryFor{60000};
};

// The path with a leading "~" (alone, or followed by "/" or a backslash) replaced by the home
// directory of the user the tool runs as.
std::string ExpandHome(const std::string& path);

class SqliteHandler {
public:
    using TimeStamp = std::chrono::system_clock::time_point;

    // Opens (creating when missing) the file and its two tables; throws when that fails.
    explicit SqliteHandler(const std::string& path, DatabaseWaits waits = {});

    void operator()(TimeStamp time, const stats::RunSpeedTest::Start& record);
    void operator()(TimeStamp time, const stats::DoPodCheck::Results& record);
    void operator()(TimeStamp time, const stats::DoSpeedRun::Results& record);
    void operator()(TimeStamp time, const stats::RunSpeedTest::Results& record);

private:
    // Runs the statement, trying again while the file is locked; false when it stayed locked.
    template <typename Statement>
    bool Write(const char* what, Statement&& statement);

    SpeedStatistics m_statistics;
    std::shared_ptr<util::Database> m_database;
    int64_t m_testId = 0;
    std::string m_path;
    DatabaseWaits m_waits;
};

}  // namespace veyra::speedtest::handlers
