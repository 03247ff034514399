#include "veyra_us/rtstats/DBRTStatsComponent.h"

#include <date/date.h>
#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "config/ConfigCoordinator.h"
#include "logging/TraceLog.h"
#include "util/statspath_us/StatsPath.h"
#include "util/threading_us/MonitorNames.h"

namespace veyra {

using logging::eLogWarning;
using namespace rtstats;
namespace R = RTStatsComponent;

namespace {

constexpr int kDefaultRetentionDays = 14;

// `locked` is set when another process held the file: the connection is returned without its
// schema checked, which the write queue does once the lock is gone.
std::shared_ptr<util::Database> OpenDatabase(const StatsComponentOptions& options, bool& open, bool& locked) {
    try {
        return util::GetDatabasePointer(options.path, options.busyTimeout);
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogWarning, "GetDatabasePointer threw an exception: %s", error.what());
        // Another process holds the file (the speed-test tool writing): it is not ours to reset, and
        // it is ours again once the lock goes.
        if (util::IsLockConflict(error)) {
            try {
                auto connection = util::OpenDatabaseConnection(options.path, options.busyTimeout);
                locked = true;
                return connection;
            } catch (const std::exception& again) {
                VEYRA_TRACE(eLogWarning, "GetDatabasePointer threw another exception: %s", again.what());
                open = false;
                return nullptr;
            }
        }
    }
    // A journal left next to a broken file would be replayed into the fresh one: all go together.
    util::RemoveDatabaseFiles(options.path);
    try {
        return util::GetDatabasePointer(options.path, options.busyTimeout);
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogWarning, "GetDatabasePointer threw another exception: %s", error.what());
        open = false;
        return nullptr;
    }
}

// The write queue's writes become one transaction on the shared connection; a write lock is taken
// at its start, so that only its commit may still meet another process's reader.
rtstats::StatsWriteQueue::Batching Batching(const std::shared_ptr<util::Database>& database,
                                            std::chrono::milliseconds gather) {
    rtstats::StatsWriteQueue::Batching batching;
    batching.gather = gather;
    if (!database) return batching;
    std::weak_ptr<util::Database> weak = database;
    batching.begin = [weak] {
        if (auto db = weak.lock()) db->exec("BEGIN IMMEDIATE;");
    };
    batching.commit = [weak] {
        if (auto db = weak.lock()) db->exec("COMMIT;");
    };
    batching.rollback = [weak] {
        auto db = weak.lock();
        if (!db || sqlite3_get_autocommit(db->getHandle()) != 0) return;
        try {
            db->exec("ROLLBACK;");
        } catch (const std::exception& error) {
            VEYRA_TRACE(eLogWarning, "Statistics transaction not rolled back: %s", error.what());
        }
    };
    return batching;
}

}  // namespace

DBRTStatsComponent::DBRTStatsComponent(StatsComponentOptions options)
    : AutoMonitor(std::string(util::monitors::kStatsComponentName), util::monitors::kStatsComponentPeriod),
      m_options(std::move(options)) {
    bool locked = false;
    m_database = OpenDatabase(m_options, m_databaseOpen, locked);
    rtstats::StatsWriteQueue::Write prepare;
    if (locked) {
        prepare = [database = m_database] {
            if (!util::PrepareDatabase(database)) VEYRA_TRACE(eLogWarning, "No dB pointer");
        };
    }
    m_writes = std::make_shared<rtstats::StatsWriteQueue>(std::move(prepare), m_options.writeRetryPeriod,
                                                          m_options.maxWaitingWrites,
                                                          Batching(m_database, m_options.postedWriteGather));
    m_poster = EventPoster::Create(m_database, m_options.posting);
    m_taskGuard->owner = this;
}

DBRTStatsComponent::~DBRTStatsComponent() {
    AutoMonitor::Stop();  // a running purge ends first
    m_poster->Close();
    {
        std::lock_guard lock(m_taskLock);
        m_throughputTask.reset();
    }
    {
        std::lock_guard lock(m_taskGuard->lock);  // a running throughput task ends first
        m_taskGuard->owner = nullptr;
    }
    while (!m_collectors.empty()) m_collectors.pop_back();
}

void DBRTStatsComponent::Start() {
    std::lock_guard lock(m_startStopLock);
    if (m_running) return;
    m_running = true;
    CreateStatsCollectors(m_collectors);
    AutoMonitor::Start();
    AutoMonitor::Trigger();  // the first purge runs at once
}

void DBRTStatsComponent::Stop() {
    std::lock_guard lock(m_startStopLock);
    if (!m_running) return;
    AutoMonitor::Stop();
    while (!m_collectors.empty()) m_collectors.pop_back();  // last first; the packet window is written
    m_running = false;
}

void DBRTStatsComponent::CreateStatsCollectors(std::vector<std::shared_ptr<util::StatsCollector>>& collectors) {
    using util::MakeStatsCollector;
    auto packets = std::make_shared<TunPacketStatsHandler>(
        m_database, m_tunnelRows, m_tunnelRowsLock, m_options.ticker ? m_options.ticker : util::GetDefaultTicker(),
        [this] { return Now(); }, m_tunnelRowsGeneration, m_writes);
    // Every other record's write goes through the write queue (the packet handler hands it its windows);
    // those sent on a new connection's way (a process's bypass check, a snooped DNS answer) are posted
    // to its thread, so that the relay or the DNS answer never waits for the file or its sync; the
    // bypass checks of one application become one write a gathering period.
    const auto queued = [this](auto handler, bool posted = false) {
        using Handler = typename decltype(handler)::element_type;
        return std::make_shared<QueuedHandler<Handler>>(std::move(handler), m_writes, posted);
    };
    auto connections = queued(std::make_shared<TunConnectionStatsHandler>(m_database, m_tunnelRows, m_tunnelRowsLock,
                                                                          m_tunnelRowsGeneration));
    auto timings = queued(std::make_shared<EndpointTimingsStatsHandler>(m_database));
    collectors.push_back(MakeStatsCollector<R::TunPacketStats>(packets));
    collectors.push_back(MakeStatsCollector<R::TunConnectionStats>(connections));
    collectors.push_back(MakeStatsCollector<R::TunUsernameStats>(connections));
    collectors.push_back(MakeStatsCollector<R::TunDisconnectionStats>(connections));
    collectors.push_back(MakeStatsCollector<R::TunnelReleasedStats>(connections));
    collectors.push_back(MakeStatsCollector<R::DatapodInfoStats>(timings));
    collectors.push_back(MakeStatsCollector<R::DatapodTimingStats>(timings));
    collectors.push_back(MakeStatsCollector<R::PodStats>(queued(std::make_shared<PodStatsHandler>(m_database))));
    collectors.push_back(MakeStatsCollector<config::GeoStruct>(queued(std::make_shared<GeoInfoHandler>(m_database))));
    collectors.push_back(
        MakeStatsCollector<R::PendingEventInfo>(queued(std::make_shared<PendingEventsHandler>(m_database))));
    collectors.push_back(MakeStatsCollector<R::AppBypassCheckInfo>(
        std::make_shared<CoalescedAppBypassChecks>(std::make_shared<AppBypassCheckHandler>(m_database), m_writes)));
    collectors.push_back(
        MakeStatsCollector<R::SnoopedDNSPair>(queued(std::make_shared<DNSSnoopedHandler>(m_database), true)));
    collectors.push_back(
        MakeStatsCollector<R::IPSLATimingInfo>(queued(std::make_shared<IPSLATimigsHandler>(m_database))));
}

std::chrono::system_clock::time_point DBRTStatsComponent::Now() const {
    return m_options.now ? m_options.now() : std::chrono::system_clock::now();
}

bool DBRTStatsComponent::RunMonitor(bool) {
    PurgeOldRows();
    return true;
}

void DBRTStatsComponent::PurgeOldRows() {
    const auto now = Now();
    const int retention = std::max(0, m_options.retentionDays ? m_options.retentionDays() : kDefaultRetentionDays);
    const date::sys_days today = std::chrono::floor<date::days>(now);
    const int32_t cutoffDay = static_cast<int32_t>(today.time_since_epoch().count()) - retention;
    const int64_t cutoff = std::chrono::duration_cast<std::chrono::microseconds>(date::days(cutoffDay)).count();
    if (m_lastPurgeCutoff >= cutoff) return;
    TunPacketStatsHandler::DeleteRows(m_database, cutoffDay);
    TunConnectionStatsHandler::DeleteRows(m_database, cutoffDay);
    EndpointTimingsStatsHandler::DeleteRows(m_database, cutoffDay);
    PodStatsHandler::DeleteRows(m_database, cutoffDay);
    GeoInfoHandler::DeleteRows(m_database, cutoffDay);
    AppBypassCheckHandler::DeleteRows(m_database, cutoffDay);
    DNSSnoopedHandler::DeleteRows(m_database, cutoffDay);
    IPSLATimigsHandler::DeleteRows(m_database, cutoffDay);
    m_lastPurgeCutoff = cutoff;
}

namespace rtstats {

namespace {
std::shared_mutex g_instanceLock;
std::shared_ptr<IRTStatsComponent> g_instance;
EventPostingPorts g_postingPorts;
}  // namespace

void SetPostingPorts(EventPostingPorts ports) {
    std::unique_lock lock(g_instanceLock);
    g_postingPorts = std::move(ports);
}

std::shared_ptr<IRTStatsComponent> GetInstance() {
    std::unique_lock lock(g_instanceLock);
    if (!g_instance) {
        StatsComponentOptions options;
        options.path = util::GetStatsFilePath();
        options.posting = g_postingPorts;
        options.retentionDays = [] {
            const auto coordinator = config::ConfigCoordinator::GetInstance();
            return coordinator ? coordinator->GetConfig("statsRetentionDays", kDefaultRetentionDays)
                               : kDefaultRetentionDays;
        };
        g_instance = std::make_shared<DBRTStatsComponent>(std::move(options));
    }
    return g_instance;
}

void ResetInstance() {
    std::shared_ptr<IRTStatsComponent> released;
    std::unique_lock lock(g_instanceLock);
    released = std::exchange(g_instance, nullptr);
}

}  // namespace rtstats

}  // namespace veyra
