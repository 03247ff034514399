#pragma once
// The row writers of the statistics records: one handler per record family, called by the
// collectors on the producer's thread. Every failure is logged at level ERROR and never reaches the
// producer; the record is then lost. DeleteRows purges one table by age (the cutoff day's midnight
// UTC and everything before it).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "util/stats-collector_us/TimedAggregatingHandler.h"
#include "veyra_us/rtstats/StatsDatabase.h"
#include "veyra_us/rtstats/StatsRecords.h"
#include "veyra_us/rtstats/StatsWriteQueue.h"

namespace veyra::rtstats {

using Clock = std::chrono::system_clock;
using DatabasePtr = std::shared_ptr<util::Database>;

// Tunnel id -> id of that tunnel's newest tunnel_connection row; the only link between
// tunnel_packet and tunnel_connection rows.
using TunnelRowMap = std::unordered_map<uint32_t, uint64_t>;
using TunnelRowMapPtr = std::shared_ptr<TunnelRowMap>;
using TunnelRowLockPtr = std::shared_ptr<std::shared_mutex>;
// Counts the changes of the tunnel row map, so that the packet handler looks an entry up again only
// after a change (null: it looks up at every sample).
using TunnelRowGenerationPtr = std::shared_ptr<std::atomic<uint64_t>>;
using WriteQueuePtr = std::shared_ptr<StatsWriteQueue>;

// The sums of one packet window.
struct TunPacketAggStats {
    uint64_t inSize = 0, inAcclSize = 0, inCount = 0;
    uint64_t outSize = 0, outAcclSize = 0, outCount = 0;
    int32_t tunnelId = 0;

    // Accelerated chunks add to the bytes but are not counted as packets; every sample sets the
    // window's tunnel id.
    void Add(const RTStatsComponent::TunPacketStats& sample);
};

// A window carries the connection row of its last sample's tunnel as it was when that sample
// arrived: a window still open when its tunnel disconnects keeps the row it was counted for.
class TunPacketStatsHandler final
    : public util::stats::TimedAggregatingHandler<RTStatsComponent::TunPacketStats, std::chrono::seconds, 5,
                                                  TunPacketAggStats> {
    using Base = util::stats::TimedAggregatingHandler<RTStatsComponent::TunPacketStats, std::chrono::seconds, 5,
                                                      TunPacketAggStats>;

public:
    TunPacketStatsHandler(
        DatabasePtr database, TunnelRowMapPtr map, TunnelRowLockPtr lock,
        std::shared_ptr<util::Ticker> ticker = util::GetDefaultTicker(),
        WallClock wallClock = [] { return Clock::now(); }, TunnelRowGenerationPtr generation = nullptr,
        WriteQueuePtr writes = nullptr);
    // One sample: its tunnel's row is looked up when the tunnel or the map changed; nothing allocated.
    void operator()(Clock::time_point stamp, const RTStatsComponent::TunPacketStats& sample);
    static void DeleteRows(const DatabasePtr& database, int32_t cutoffDay);

protected:
    void Aggregate(TimePoint window, const TunPacketAggStats& sums) override;

private:
    int64_t LookUpRow(int32_t tunnelId) const;  // -1: none

    DatabasePtr m_database;
    TunnelRowMapPtr m_map;
    TunnelRowLockPtr m_lock;
    TunnelRowGenerationPtr m_generation;
    WriteQueuePtr m_writes;
    bool m_looked = false;
    uint64_t m_seenGeneration = 0;
    int32_t m_lastTunnel = 0;
    int64_t m_lastRow = -1;  // the row of m_lastTunnel when its last sample arrived
};

class TunConnectionStatsHandler {
public:
    TunConnectionStatsHandler(DatabasePtr database, TunnelRowMapPtr map, TunnelRowLockPtr lock,
                              TunnelRowGenerationPtr generation = nullptr);
    void operator()(Clock::time_point time, const RTStatsComponent::TunConnectionStats& record);
    void operator()(Clock::time_point time, const RTStatsComponent::TunUsernameStats& record);
    void operator()(Clock::time_point time, const RTStatsComponent::TunDisconnectionStats& record);
    // The tunnel object is gone: its packets no longer belong to its row.
    void operator()(Clock::time_point time, const RTStatsComponent::TunnelReleasedStats& record);
    std::optional<uint64_t> GetRowIdFromTunnelId(uint32_t tunnelId);
    static void DeleteRows(const DatabasePtr& database, int32_t cutoffDay);

private:
    void Changed();

    DatabasePtr m_database;
    TunnelRowMapPtr m_map;
    TunnelRowLockPtr m_lock;
    TunnelRowGenerationPtr m_generation;
};

class EndpointTimingsStatsHandler {
public:
    explicit EndpointTimingsStatsHandler(DatabasePtr database) : m_database(std::move(database)) {}
    void operator()(Clock::time_point time, const RTStatsComponent::DatapodInfoStats& record);
    void operator()(Clock::time_point time, const RTStatsComponent::DatapodTimingStats& record);
    static void DeleteRows(const DatabasePtr& database, int32_t cutoffDay);

private:
    DatabasePtr m_database;
    int64_t m_lastInsertedId = 0;  // 0: no datapod row waits for its timings
    std::shared_mutex m_lock;
};

#define VEYRA_STATS_SIMPLE_HANDLER(Name, Record)                                 \
    class Name {                                                                 \
    public:                                                                      \
        explicit Name(DatabasePtr database) : m_database(std::move(database)) {} \
        void operator()(Clock::time_point time, const Record& record);           \
        static void DeleteRows(const DatabasePtr& database, int32_t cutoffDay);  \
                                                                                 \
    private:                                                                     \
        DatabasePtr m_database;                                                  \
    }

VEYRA_STATS_SIMPLE_HANDLER(PodStatsHandler, RTStatsComponent::PodStats);
VEYRA_STATS_SIMPLE_HANDLER(GeoInfoHandler, config::GeoStruct);
VEYRA_STATS_SIMPLE_HANDLER(AppBypassCheckHandler, RTStatsComponent::AppBypassCheckInfo);
// One row per snooped (domain, address) pair, purged by age; a machine that looks up new names all
// the time would add rows without end within the days kept, so the rows are bounded too: once a
// hundredth of the bound was added, the pairs seen longest ago beyond it go.
class DNSSnoopedHandler {
public:
    static constexpr std::size_t kMaxRows = 100000;
    explicit DNSSnoopedHandler(DatabasePtr database, std::size_t maxRows = kMaxRows)
        : m_database(std::move(database)), m_maxRows(std::max<std::size_t>(maxRows, 1)) {}
    void operator()(Clock::time_point time, const RTStatsComponent::SnoopedDNSPair& record);
    static void DeleteRows(const DatabasePtr& database, int32_t cutoffDay);

private:
    void Trim();
    DatabasePtr m_database;
    const std::size_t m_maxRows;
    std::size_t m_sinceTrim = 0;
};
VEYRA_STATS_SIMPLE_HANDLER(IPSLATimigsHandler, RTStatsComponent::IPSLATimingInfo);
#undef VEYRA_STATS_SIMPLE_HANDLER

// Pending events are deleted after posting, never by age. While they cannot be posted the table
// keeps the newest `maxRows` of them: an older one is dropped, with a trace, when a new one comes.
class PendingEventsHandler {
public:
    static constexpr int64_t kMaxPendingEvents = 100000;
    explicit PendingEventsHandler(DatabasePtr database, int64_t maxRows = kMaxPendingEvents)
        : m_database(std::move(database)), m_maxRows(maxRows) {}
    void operator()(Clock::time_point time, const RTStatsComponent::PendingEventInfo& record);

private:
    DatabasePtr m_database;
    int64_t m_maxRows;
};

// Hands each record of a handler to the write queue: the write runs at once, or waits (in order) while
// another process holds the file's lock; a posted handler's writes always run on the queue's thread
// (records sent on a connection's way). The handlers throw only a lock conflict; they log the rest.
template <typename Handler>
class QueuedHandler {
public:
    QueuedHandler(std::shared_ptr<Handler> handler, WriteQueuePtr writes, bool posted = false)
        : m_handler(std::move(handler)), m_writes(std::move(writes)), m_posted(posted) {}
    template <typename Record>
    void operator()(Clock::time_point time, const Record& record) {
        auto write = [handler = m_handler, time, record] { (*handler)(time, record); };
        if (m_posted)
            m_writes->Post(std::move(write));
        else
            m_writes->Submit(std::move(write));
    }
    // The collector's flush (and its end): the posted writes are in the file, unless a lock holds them.
    void Flush() {
        if (m_posted) m_writes->Flush();
    }

private:
    std::shared_ptr<Handler> m_handler;
    WriteQueuePtr m_writes;
    bool m_posted;
};

// The checks of one application (its path) become one posted write per batching period: the first
// check posts it, those after it until it has run only move its time on, and the write takes the
// latest time when it runs, so that the row's last time is the last check's. A check after the
// write ran posts the next one. A write that the full queue dropped holds no check back: the next
// one posts again. A write that waits longer than kRepostAfter (another process's lock) is posted
// again by a check after it.
class CoalescedAppBypassChecks {
public:
    static constexpr std::chrono::seconds kRepostAfter{30};
    CoalescedAppBypassChecks(std::shared_ptr<AppBypassCheckHandler> handler, WriteQueuePtr writes);
    void operator()(Clock::time_point time, const RTStatsComponent::AppBypassCheckInfo& record);
    // The posted writes are in the file, unless a lock holds them.
    void Flush() { m_writes->Flush(); }
    // Writes posted so far (one per application and period).
    uint64_t Posted() const;

private:
    struct Pending {
        Clock::time_point latest;
        std::chrono::steady_clock::time_point posted;
        uint64_t write = 0;  // the number of the write posted for it
    };
    struct State {
        mutable std::mutex lock;
        std::unordered_map<std::string, Pending> pending;  // application -> its write not yet run
        uint64_t posted = 0;
    };
    std::shared_ptr<AppBypassCheckHandler> m_handler;
    WriteQueuePtr m_writes;
    std::shared_ptr<State> m_state;
};

}  // namespace veyra::rtstats
