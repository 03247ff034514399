#pragma once
// The statistics component over its SQLite database: opens (or, after a failure, recreates) the
// file, registers the collectors of every statistics record while it runs, and purges old rows once
// per UTC day on its monitor thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "util/clock_us/Ticker.h"
#include "util/stats-collector_us/StatsCollector.h"
#include "util/threading_us/AutoMonitor.h"
#include "veyra_us/rtstats/EventPoster.h"
#include "veyra_us/rtstats/IRTStatsComponent.h"
#include "veyra_us/rtstats/ReportableEvents.h"
#include "veyra_us/rtstats/StatsHandlers.h"

namespace veyra {

struct StatsComponentOptions {
    std::filesystem::path path;  // the database file
    // "statsRetentionDays" (below 1 counts as 0); null: 14.
    std::function<int()> retentionDays;
    // Wall clock of the purge and of the packet windows; null: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
    // Clock of the packet windows' length; null: the process-wide ticker.
    std::shared_ptr<util::Ticker> ticker;
    std::chrono::milliseconds busyTimeout = util::kStatsBusyTimeout;
    // Writes that meet another process's lock on the file wait, at most this many, and are tried
    // again every period; so is the schema of a file that was locked at the start.
    std::chrono::milliseconds writeRetryPeriod{1000};
    std::size_t maxWaitingWrites = rtstats::StatsWriteQueue::kDefaultMaxWaiting;
    // Records sent on a connection's way (a process's bypass check, a snooped DNS answer) gather this
    // long and are written together, in one transaction: the file is synced once a period, not once
    // a connection. The process's abrupt end loses those of the last period.
    std::chrono::milliseconds postedWriteGather{1000};
    // Posting of the pending events: the tunnel, the scheduler (also of the throughput task), the
    // thread pool and the configuration values the document carries.
    EventPostingPorts posting;
    // Events are kept: reporting allowed and an event receiver configured; null: the configuration.
    std::function<bool()> eventsWanted;
    // "throughputEventFrequency" (minutes, 5) and "throughputEventResolution" (seconds, 60); null:
    // the configuration.
    std::function<uint32_t()> throughputFrequency;
    std::function<uint32_t()> throughputResolution;
};

class DBRTStatsComponent final : public IRTStatsComponent, private util::AutoMonitor {
public:
    explicit DBRTStatsComponent(StatsComponentOptions options);
    ~DBRTStatsComponent() override;

    void ScheduleReportableEventsPost() const override { m_poster->SchedulePost(); }
    void TryToPostReportableEvents(bool immediately) const override { m_poster->TryToPost(immediately); }
    void DeleteEventsWithIds(const std::vector<int64_t>& ids) override { m_poster->DeleteEventsWithIds(ids); }
    // Without reporting or an event receiver nothing changes; otherwise the throughput task runs every
    // "throughputEventFrequency" minutes, first one period from now.
    void ReviewThroughputEventFrequency() override;
    // Also true while another process's lock keeps the file from being read: the writes wait.
    bool IsDatabaseOpen() override { return m_databaseOpen; }
    // Writes waiting for another process's lock to go.
    std::size_t WaitingWrites() const { return m_writes ? m_writes->Waiting() : 0; }
    // Returns once the writes posted so far are in the file, or wait for another process's lock.
    void FlushWrites() const {
        if (m_writes) m_writes->Flush();
    }
    void Start() override;
    void Stop() override;

    // The shared connection (empty when none could be handed out).
    std::shared_ptr<util::Database> GetDatabase() const { return m_database; }

    // The period of the scheduled throughput task in minutes (0: none scheduled).
    uint32_t ThroughputTaskPeriod() const;
    // The throughput task: one event per resolution interval with traffic since the last run, handed
    // to post (null: stored for the event receiver when one is set, and a post scheduled); the
    // bookmark "last-throughput-sent" moves to the start of the newest interval, whose rows are
    // reported by a later run. Then the speed-test results.
    void DoThroughputProcessing(const std::function<void(const ThroughputEvent&)>& post = nullptr,
                                const std::function<void(const SpeedtestEvent&)>& postSpeedtest = nullptr);

    // One purge run: deletes by age at most once per UTC day. Runs on the monitor thread; public
    // for tests that drive it with a fake clock.
    void PurgeOldRows();
    // Turns the speed-test tool's results newer than the last reported one into speedtest events,
    // handed to post (null: stored for the event receiver when one is set). The bookmark
    // "last-speedtests-sent" becomes the newest result time reported, to the millisecond, so that
    // no result is reported twice and none written later with a later time is skipped. A test the
    // tool is still running (no averages written yet) waits for a later round.
    void PostSpeedtestResults(const std::function<void(const SpeedtestEvent&)>& post = nullptr);
    // The cutoff of the last purge, in microseconds since 1970 (0: none yet).
    int64_t LastPurgeCutoff() const { return m_lastPurgeCutoff; }

private:
    void CreateStatsCollectors(std::vector<std::shared_ptr<util::StatsCollector>>& collectors);
    bool RunMonitor(bool timed) override;
    std::chrono::system_clock::time_point Now() const;
    bool EventsWanted() const;
    // Hands the events to post, or stores them for the event receiver and schedules a post.
    template <typename Event>
    void Store(const std::vector<Event>& found, const std::function<void(const Event&)>& post);

    // Lets the scheduled throughput task reach the component only while it lives; a running task
    // holds the lock, so the destructor waits for it.
    struct TaskGuard {
        std::mutex lock;
        DBRTStatsComponent* owner = nullptr;
    };

    StatsComponentOptions m_options;
    std::mutex m_startStopLock;
    bool m_running = false;
    std::vector<std::shared_ptr<util::StatsCollector>> m_collectors;

    mutable std::mutex m_taskLock;
    std::shared_ptr<std::function<void()>> m_throughputTask;
    uint32_t m_throughputFrequency = 5;
    bool m_throughputScheduled = false;
    std::shared_ptr<TaskGuard> m_taskGuard = std::make_shared<TaskGuard>();

    std::shared_ptr<util::Database> m_database;
    std::shared_ptr<EventPoster> m_poster;
    int64_t m_lastPurgeCutoff = 0;  // monitor thread only
    bool m_databaseOpen = true;
    rtstats::TunnelRowMapPtr m_tunnelRows = std::make_shared<rtstats::TunnelRowMap>();
    rtstats::TunnelRowLockPtr m_tunnelRowsLock = std::make_shared<std::shared_mutex>();
    rtstats::TunnelRowGenerationPtr m_tunnelRowsGeneration = std::make_shared<std::atomic<uint64_t>>(0);
    rtstats::WriteQueuePtr m_writes;
};

namespace rtstats {
// How the process-wide component posts its events (the service's tunnels, scheduler and pool); set
// before the first GetInstance.
void SetPostingPorts(EventPostingPorts ports);
// The process-wide component on "veyra.stats" in the data directory, created on the first call
// (also when its database cannot be opened: callers check IsDatabaseOpen).
std::shared_ptr<IRTStatsComponent> GetInstance();
// Empties the process-wide slot; holders of copies keep the object.
void ResetInstance();
}  // namespace rtstats

}  // namespace veyra
