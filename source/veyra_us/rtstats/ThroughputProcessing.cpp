// The statistics component's own events: throughput per resolution interval of the traffic rows and
// the speed-test tool's results, produced by a repeating task on the scheduler.

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "config/ConfigCoordinator.h"
#include "logging/TraceLog.h"
#include "util/threading_us/Scheduler.h"
#include "veyra_us/rtstats/DBRTStatsComponent.h"
#include "veyra_us/rtstats/ThroughputEvents.h"

namespace veyra {

using logging::eLogError;
using logging::eLogNotice;

namespace {

// Collects two kinds of event from the statistics database, traffic per resolution interval and
// finished speed tests, and passes them to a callback or to the pending-event log.
// ReviewThroughputEventFrequency puts a repeating task on the scheduler; the task calls
// DoThroughputProcessing, which handles the intervals and then goes on to PostSpeedtestResults.
// Both streams keep a bookmark row in event_kvp that is read before the query and written after
// the events were stored, so a round whose query fails starts again from the same point. The task
// reaches the component through a shared guard, not through a direct pointer.
constexpr uint32_t kDefaultFrequencyMinutes = 5;
constexpr uint32_t kDefaultResolutionSeconds = 60;
constexpr const char* kLastThroughputSent = "last-throughput-sent";
constexpr const char* kLastSpeedtestsSent = "last-speedtests-sent";

// A null coordinator gives the fallback, so a round can still run on the default values.
uint32_t ConfigNumber(const char* key, uint32_t fallback) {
    const auto coordinator = config::ConfigCoordinator::GetInstance();
    return coordinator ? coordinator->GetConfig(key, fallback) : fallback;
}

// The upsert keeps one row for each key, which needs a primary key or unique index on id. Database
// errors come out as exceptions, so both callers wrap the call in a try block of their own.
void StoreBookmark(util::Database& database, const char* key, std::chrono::system_clock::time_point time) {
    SQLite::Statement mark(database,
                           "INSERT INTO event_kvp (id, value) VALUES(?, ?) ON CONFLICT(id) DO UPDATE SET "
                           "value=excluded.value;");
    mark.bind(1, key);
    util::BindTime(mark, 2, time);
    mark.exec();
}

}  // namespace

// An eventsWanted function in the options replaces the global check; the two are not combined.
bool DBRTStatsComponent::EventsWanted() const {
    return m_options.eventsWanted ? m_options.eventsWanted() : events::EventsWanted();
}

template <typename Event>
void DBRTStatsComponent::Store(const std::vector<Event>& found, const std::function<void(const Event&)>& post) {
    // With a callback the events go straight to it, whatever EventsWanted says, and the poster is
    // not involved.
    if (post) {
        for (const Event& event : found) post(event);
        return;
    }
    if (found.empty() || !EventsWanted()) return;  // dropped: the bookmark moves on all the same
    for (const Event& event : found) events::LogPendingEventInfo(event);
    m_poster->SchedulePost();
}

// The period is in minutes, and 0 stands for no task. Both conditions are tested because a review
// drops the old task before it knows whether a scheduler is there.
uint32_t DBRTStatsComponent::ThroughputTaskPeriod() const {
    std::lock_guard lock(m_taskLock);
    return m_throughputScheduled && m_throughputTask ? m_throughputFrequency : 0;
}

void DBRTStatsComponent::ReviewThroughputEventFrequency() {
    if (!EventsWanted()) return;  // a task scheduled earlier stays
    // The setting is read before m_taskLock is taken, so no option function or configuration call
    // runs under that lock.
    const uint32_t frequency = rtstats::ClampFrequency(
        m_options.throughputFrequency ? m_options.throughputFrequency()
                                      : ConfigNumber("throughputEventFrequency", kDefaultFrequencyMinutes));
    std::lock_guard lock(m_taskLock);
    // Without this return, every review would drop and recreate a task that already has the right
    // period.
    if (m_throughputScheduled && m_throughputFrequency == frequency) return;
    if (m_throughputScheduled)
        VEYRA_TRACE(eLogNotice, "Changing throughput event frequency to %u", frequency);
    else
        VEYRA_TRACE(eLogNotice, "Starting scheduled throughput processing");
    m_throughputTask.reset();  // the scheduler drops the old task
    const auto scheduler = m_options.posting.scheduler ? m_options.posting.scheduler() : nullptr;
    if (!scheduler) return;
    // The task captures the guard and not this, so the function object may outlive the component:
    // a run that finds the owner null does nothing.
    const std::shared_ptr<TaskGuard> guard = m_taskGuard;
    m_throughputTask = std::make_shared<std::function<void()>>([guard] {
        // The lock is held for the whole round, so code that changes the owner under it waits for
        // a running round to end.
        std::lock_guard running(guard->lock);
        if (guard->owner) guard->owner->DoThroughputProcessing();
    });
    m_throughputFrequency = frequency;
    scheduler->ScheduleTask(std::chrono::minutes(frequency), m_throughputTask, true);
    m_throughputScheduled = true;
}

// The scheduled task passes no callbacks, so its events take the logging path in Store. The
// bookmarks move on in both cases.
void DBRTStatsComponent::DoThroughputProcessing(const std::function<void(const ThroughputEvent&)>& post,
                                                const std::function<void(const SpeedtestEvent&)>& postSpeedtest) {
    const uint32_t resolution = rtstats::ClampResolution(
        m_options.throughputResolution ? m_options.throughputResolution()
                                       : ConfigNumber("throughputEventResolution", kDefaultResolutionSeconds));
    const auto database = m_database;
    // Stays at the epoch when there is no bookmark yet or reading it fails; the query then starts
    // from the very beginning.
    std::chrono::system_clock::time_point start{};
    try {
        SQLite::Statement last(*util::CheckedDatabase(database), "SELECT DATETIME(value) FROM event_kvp WHERE id = ?");
        last.bind(1, kLastThroughputSent);
        if (last.executeStep()) start = util::ColumnTime(last, 0);
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "Couldn't get last sent time from event_kvp: %s", error.what());
    }
    // The lambda gives the throughput part its own early returns: a failed query leaves only this
    // block, and the speed-test results are still handled below.
    [&] {
        std::chrono::system_clock::time_point end{};
        try {
            // This time is both the upper bound of the query and the next bookmark, so rounds join
            // up: if the newest interval starts at 12:05:00, this round asks up to 12:05:00 and
            // the next one starts from there.
            end = rtstats::NewestIntervalStart(*util::CheckedDatabase(database), resolution);
        } catch (const std::exception& error) {
            VEYRA_TRACE(eLogError, "max time SELECT failed with: %s", error.what());
            return;
        }
        std::vector<ThroughputEvent> found;
        try {
            found = rtstats::QueryThroughputIntervals(*database, resolution, start, end);
        } catch (const std::exception& error) {
            VEYRA_TRACE(eLogError, "Throughput SELECT failed with: %s", error.what());
            return;  // the same intervals are tried again next time
        }
        // Storing comes before the bookmark: if the bookmark can't be written, the same intervals
        // are found again, so events may be repeated but are not skipped.
        Store(found, post);
        try {
            StoreBookmark(*database, kLastThroughputSent, end);
        } catch (const std::exception& error) {
            VEYRA_TRACE(eLogError, "Couldn't INSERT in table event_kvp: %s", error.what());
        }
    }();
    PostSpeedtestResults(postSpeedtest);
}

void DBRTStatsComponent::PostSpeedtestResults(const std::function<void(const SpeedtestEvent&)>& post) {
    const auto database = m_database;
    if (!database) {
        VEYRA_TRACE(eLogError, "Speedtests SELECT failed with: %s", util::InvalidDatabaseException().what());
        return;
    }
    // The bookmark as stored, milliseconds included (DATETIME() would cut them off).
    std::string start = util::FormatStatsTime(std::chrono::system_clock::time_point{});
    try {
        SQLite::Statement last(*database, "SELECT value FROM event_kvp WHERE id = ?");
        last.bind(1, kLastSpeedtestsSent);
        // The query binds this value as text, so it is brought into the form FormatStatsTime
        // gives, the same as the default above.
        if (last.executeStep()) start = util::FormatStatsTime(util::ColumnTime(last, 0));
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "Couldn't get speedtests last sent time from event_kvp: %s", error.what());
    }
    std::vector<SpeedtestEvent> found;
    try {
        // The order by time carries both the early break and the bookmark. With tests at 10:00,
        // 10:05 (still running) and 10:10, only the first is taken and the bookmark becomes 10:00,
        // so the next round begins with the 10:05 test.
        SQLite::Statement rows(*database,
                               "SELECT time, user_agent, test_file, protection, num_speeds, avg_speed_bytes_per_sec, "
                               "speed_variance, speed_error_pct FROM speed_test WHERE time > ? ORDER BY time;");
        rows.bind(1, start);
        while (rows.executeStep()) {
            // A test the tool is still running has no averages yet: it and every later one wait for
            // a later round, so that the bookmark never passes it.
            if (rows.getColumn(4).isNull()) break;
            SpeedtestEvent event;
            event.time = util::ColumnTime(rows, 0);
            event.userAgent = rows.getColumn(1).getString();
            event.testFile = rows.getColumn(2).getString();
            event.protection = rows.getColumn(3).getInt();
            event.numSpeeds = static_cast<uint32_t>(rows.getColumn(4).getInt64());
            event.averageBytesPerSecond = rows.getColumn(5).getDouble();
            event.speedVariance = rows.getColumn(6).getDouble();
            event.speedErrorPercent = rows.getColumn(7).getDouble();
            found.push_back(std::move(event));
        }
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "Speedtests SELECT failed with: %s", error.what());
        // Rows read before the failure are given up with it; the bookmark stays, and the next
        // round reads them again.
        return;
    }
    // The call to back() below needs at least one element; with nothing found the bookmark stays
    // as it is.
    if (found.empty()) return;
    Store(found, post);
    try {
        StoreBookmark(*database, kLastSpeedtestsSent, found.back().time);
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "Couldn't INSERT in table event_kvp: %s", error.what());
    }
}

}  // namespace veyra
