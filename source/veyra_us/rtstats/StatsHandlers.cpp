/*
 * Stores the tunnel, datapod, pod, location, event, application, DNS and timing records in the
 * SQLite statistics database. Packet samples are summed per time window before they become a row,
 * while the other records are written one at a time as they arrive. A connection record puts its
 * new row id into a map shared under a reader-writer lock, and packet, username and disconnection
 * records find their row through that map. A generation counter, raised after each map change,
 * tells the packet handler when its remembered row must be looked up again. A write that meets
 * another connection's lock throws to its caller so that it can be repeated, and other database
 * errors are logged; purges and trims log both.
 */
#include "veyra_us/rtstats/StatsHandlers.h"

#include <exception>
#include <string>

#include "logging/TraceLog.h"

namespace veyra::rtstats {

using logging::eLogError;
using logging::eLogWarning;
using RTStatsComponent::TunPacketStats;

namespace {

// One age purge: every row whose time column is at or before the cutoff day's midnight.
void DeleteOlderRows(const DatabasePtr& database, int32_t cutoffDay, const char* table, const char* column) {
    // A purge that fails, even on a lock, is only logged: the old rows stay until a later purge
    // covers them.
    try {
        const auto db = util::CheckedDatabase(database);
        // SQL parameters can stand for values but not for identifiers, so the table and column
        // names are joined into the text. They must stay literals from this code, never text taken
        // from a record.
        SQLite::Statement purge(*db, std::string("DELETE FROM ") + table + " WHERE " + column + " <= ?;");
        // Time text has a fixed width with the largest unit first, so comparing strings compares
        // times. Day 19723 gives "2024-01-01 00:00:00.000": a row at exactly that midnight goes,
        // one a millisecond later stays.
        purge.bind(1, util::StatsDayText(cutoffDay));
        purge.exec();
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "Couldn't DELETE from table %s: %s", table, error.what());
    }
}

}  // namespace

// Adds one sample to the sums of its direction, 0 for in and 1 for out. A sample with another
// direction changes nothing but the tunnel id. The id is overwritten by each sample, so the sums
// carry the id of the last one added.
void TunPacketAggStats::Add(const TunPacketStats& sample) {
    tunnelId = sample.tunnelId;
    uint64_t* size = nullptr;
    uint64_t* accelerated = nullptr;
    uint64_t* count = nullptr;
    if (sample.direction == 0) {
        size = &inSize, accelerated = &inAcclSize, count = &inCount;
    } else if (sample.direction == 1) {
        size = &outSize, accelerated = &outAcclSize, count = &outCount;
    } else {
        return;
    }
    *size += sample.size;
    // The size always enters the direction's total, and an accelerated sample's size is added to
    // the accelerated sum as well. Packets are counted for the other samples only: 1500
    // accelerated inbound bytes raise inSize and inAcclSize by 1500 and leave inCount as it was.
    if (sample.accelerated)
        *accelerated += sample.size;
    else
        *count += sample.packets;
}

// ---- Packets ----

TunPacketStatsHandler::TunPacketStatsHandler(DatabasePtr database, TunnelRowMapPtr map, TunnelRowLockPtr lock,
                                             std::shared_ptr<util::Ticker> ticker, WallClock wallClock,
                                             TunnelRowGenerationPtr generation, WriteQueuePtr writes)
    : TimedAggregatingHandler(std::move(ticker), std::move(wallClock)),
      m_database(std::move(database)),
      m_map(std::move(map)),
      m_lock(std::move(lock)),
      m_generation(std::move(generation)),
      m_writes(std::move(writes)) {}

// Gives the connection's row id, or -1 when the tunnel has no entry or the map or its lock was not
// supplied. The shared lock lets several readers search at once while the connection handler is
// kept from changing the map.
int64_t TunPacketStatsHandler::LookUpRow(int32_t tunnelId) const {
    if (!m_map || !m_lock) return -1;
    std::shared_lock lock(*m_lock);
    const auto found = m_map->find(static_cast<uint32_t>(tunnelId));
    return found != m_map->end() ? static_cast<int64_t>(found->second) : -1;
}

// Remembers the row of the last tunnel so that a run of samples from one tunnel does not take the
// map's lock each time.
void TunPacketStatsHandler::operator()(Clock::time_point stamp, const TunPacketStats& sample) {
    // The generation is read before the map: a change after the read is seen at the next sample.
    const uint64_t generation = m_generation ? m_generation->load(std::memory_order_acquire) : 0;
    // The new row stays in a local variable until the base class has taken the sample. If a sample
    // of tunnel 8 closes a window of tunnel 7, Aggregate must still find tunnel 7 and its row in
    // the members.
    int64_t row = m_lastRow;
    // Without a generation counter a changed map could not be noticed, so in that case the row is
    // looked up for each sample.
    if (!m_looked || !m_generation || generation != m_seenGeneration || sample.tunnelId != m_lastTunnel) {
        row = LookUpRow(sample.tunnelId);
        m_seenGeneration = generation;
        m_looked = true;
    }
    Base::operator()(stamp, sample);  // may write the previous window, with the previous sample's row
    m_lastTunnel = sample.tunnelId;
    m_lastRow = row;
}

// Turns the sums of one finished window into a tunnel_packet row, through the write queue when
// there is one and directly otherwise.
void TunPacketStatsHandler::Aggregate(TimePoint window, const TunPacketAggStats& sums) {
    if (!m_map) {
        VEYRA_TRACE(eLogError, "Tunnel Map is not initialized");
        return;
    }
    if (!m_lock) {
        VEYRA_TRACE(eLogError, "Tunnel Map Mutex is not initialized");
        return;
    }
    // The remembered row is used only if it belongs to the tunnel of these sums; -1 leaves the
    // search to the write itself. It is read here and not in the write, because later samples may
    // have changed the members by the time a queued write runs.
    const int64_t counted = m_looked && sums.tunnelId == m_lastTunnel ? m_lastRow : -1;
    // The write captures copies and shared pointers but not the handler, so it depends on no
    // member that may change or be destroyed before the queue runs it.
    auto write = [database = m_database, map = m_map, lock = m_lock, window, sums, counted] {
        int64_t connectionRow = counted;
        if (connectionRow < 0) {
            // A connection row written later than the samples (it waited for a lock) is in the map now.
            std::shared_lock shared(*lock);
            if (const auto found = map->find(static_cast<uint32_t>(sums.tunnelId)); found != map->end())
                connectionRow = static_cast<int64_t>(found->second);
        }
        // A missing connection row does not stop the insert: the traffic is still stored, with -1
        // as tunnel_conn_id.
        if (connectionRow < 0)
            VEYRA_TRACE(eLogWarning, "Last Inserted Id wasn't found for tunnel %d in tunnel_connection table.",
                        sums.tunnelId);
        try {
            const auto db = util::CheckedDatabase(database);
            SQLite::Statement insert(*db,
                                     "INSERT INTO tunnel_packet (time, tunnel_conn_id, in_size, in_count, out_size, "
                                     "out_count, in_accl_size, out_accl_size) VALUES (?, ?, ?, ?, ?, ?, ?, ?);");
            util::BindTime(insert, 1, window);
            insert.bind(2, connectionRow);
            insert.bind(3, static_cast<int64_t>(sums.inSize));
            insert.bind(4, static_cast<int64_t>(sums.inCount));
            insert.bind(5, static_cast<int64_t>(sums.outSize));
            insert.bind(6, static_cast<int64_t>(sums.outCount));
            insert.bind(7, static_cast<int64_t>(sums.inAcclSize));
            insert.bind(8, static_cast<int64_t>(sums.outAcclSize));
            insert.exec();
        } catch (const std::exception& error) {
            // A lock conflict leaves the write so that whoever runs it can try again; any other
            // error would be likely to repeat, so it is logged and the window's row is given up.
            if (util::IsLockConflict(error)) throw;
            VEYRA_TRACE(eLogError, "Could not INSERT into tunnel_packet table : %s", error.what());
        }
    };
    if (m_writes) {
        m_writes->Submit(std::move(write));
        return;
    }
    // With no queue there is nobody to repeat the write, so a lock conflict ends here as a log
    // line and this window is lost.
    try {
        write();
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "Could not INSERT into tunnel_packet table : %s", error.what());
    }
}

void TunPacketStatsHandler::DeleteRows(const DatabasePtr& database, int32_t cutoffDay) {
    DeleteOlderRows(database, cutoffDay, "tunnel_packet", "time");
}

// ---- Tunnel connections ----

TunConnectionStatsHandler::TunConnectionStatsHandler(DatabasePtr database, TunnelRowMapPtr map, TunnelRowLockPtr lock,
                                                     TunnelRowGenerationPtr generation)
    : m_database(std::move(database)),
      m_map(std::move(map)),
      m_lock(std::move(lock)),
      m_generation(std::move(generation)) {}

// Must be called after the map has been changed. The release here pairs with the acquire load in
// the packet handler: a sample that sees the new number also finds the changed map. The counter is
// optional, and without it this does nothing.
void TunConnectionStatsHandler::Changed() {
    if (m_generation) m_generation->fetch_add(1, std::memory_order_release);
}

// Inserts the connection's row first and publishes its id in the map afterwards, so the map never
// leads to a row that failed to be written.
void TunConnectionStatsHandler::operator()(Clock::time_point time, const RTStatsComponent::TunConnectionStats& record) {
    try {
        // These two errors are thrown only to reach the handler below, which logs them; they are
        // not lock conflicts and so do not reach the caller.
        if (!m_map) throw std::runtime_error("Tunnel Map is not initialized");
        if (!m_lock) throw std::runtime_error("Tunnel Map Mutex is not initialized");
        const auto db = util::CheckedDatabase(m_database);
        SQLite::Statement insert(*db,
                                 "INSERT INTO tunnel_connection (tunnel_id, connect_time, protocol, datacenter_ip, "
                                 "datacenter_name, user, proxy, local_ip, tunnel_ip, conn_uuid, region, port) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id;");
        insert.bind(1, static_cast<int64_t>(record.tunnelId));
        util::BindTime(insert, 2, time);
        insert.bind(3, record.protocol);
        insert.bind(4, record.datacenterAddress);
        insert.bind(5, record.datacenterName);
        insert.bind(6, record.user);
        insert.bind(7, record.proxy);
        insert.bind(8, record.localAddress);
        insert.bind(9, record.tunnelAddress);
        insert.bind(10, record.connectionUuid);
        insert.bind(11, record.region);
        insert.bind(12, static_cast<int64_t>(record.port));
        // The id comes from the INSERT itself. The connection's last insert id could belong to a
        // row that another thread has just added on the shared connection.
        const int64_t row = util::InsertReturningId(insert);
        {
            // The exclusive lock covers the map assignment alone, not the database work, so packet
            // lookups do not wait for the disk. A tunnel id that connects again replaces its old
            // entry, and later records go to the new row.
            std::unique_lock lock(*m_lock);
            (*m_map)[record.tunnelId] = static_cast<uint64_t>(row);
        }
        Changed();
    } catch (const std::exception& error) {
        if (util::IsLockConflict(error)) throw;
        VEYRA_TRACE(eLogError, "Could not INSERT into tunnel_connection table : %s", error.what());
    }
}

// Fills in the user of a connection that is already stored. Without a map entry the record is
// dropped, after GetRowIdFromTunnelId has logged the warning.
void TunConnectionStatsHandler::operator()(Clock::time_point, const RTStatsComponent::TunUsernameStats& record) {
    const auto row = GetRowIdFromTunnelId(record.tunnelId);
    if (!row) return;
    try {
        const auto db = util::CheckedDatabase(m_database);
        SQLite::Statement update(*db, "UPDATE tunnel_connection SET user = ? WHERE id = ?;");
        update.bind(1, record.user);
        update.bind(2, static_cast<int64_t>(*row));
        update.exec();
    } catch (const std::exception& error) {
        if (util::IsLockConflict(error)) throw;
        VEYRA_TRACE(eLogError, "Could not UPDATE into tunnel_connection table : %s", error.what());
    }
}

// Sets the disconnect time on the tunnel's row and then removes its map entry. An unknown tunnel
// has neither, so the record ends with the lookup's warning.
void TunConnectionStatsHandler::operator()(Clock::time_point time,
                                           const RTStatsComponent::TunDisconnectionStats& record) {
    const auto row = GetRowIdFromTunnelId(record.tunnelId);
    if (!row) return;
    // The tunnel is gone whether or not its row could be updated: its id no longer leads to that row
    // (only this row's entry: the tunnel id may have connected again meanwhile).
    const auto forget = [this, &record, &row] {
        {
            std::unique_lock lock(*m_lock);
            // The row id is compared because the lock was released between the lookup and this
            // point. If tunnel 5 led to row 40 and has since been connected again as row 41, the
            // entry for 41 must stay.
            if (const auto found = m_map->find(record.tunnelId); found != m_map->end() && found->second == *row)
                m_map->erase(found);
        }
        Changed();
    };
    try {
        const auto db = util::CheckedDatabase(m_database);
        SQLite::Statement update(*db, "UPDATE tunnel_connection SET disconnect_time = ? WHERE id = ?;");
        util::BindTime(update, 1, time);
        update.bind(2, static_cast<int64_t>(*row));
        update.exec();
    } catch (const std::exception& error) {
        // A lock: the update waits and is made again (the entry goes then).
        if (util::IsLockConflict(error)) throw;
        VEYRA_TRACE(eLogError, "Could not UPDATE into tunnel_connection table : %s", error.what());
    }
    // Reached after a successful update and after a logged failure, but not after a lock conflict:
    // the repeated update needs the entry to find its row again.
    forget();
}

// Drops the map entry without writing to the database, so the row keeps whatever disconnect time
// it has. The generation is raised even if there was no entry, which costs the packet handler one
// extra lookup.
void TunConnectionStatsHandler::operator()(Clock::time_point, const RTStatsComponent::TunnelReleasedStats& record) {
    if (!m_map || !m_lock) return;
    {
        std::unique_lock lock(*m_lock);
        m_map->erase(record.tunnelId);
    }
    Changed();
}

// Returns a copy of the row id, and the lock is released on return. The entry may change straight
// afterwards, so a caller that alters the map has to check it again under the exclusive lock.
std::optional<uint64_t> TunConnectionStatsHandler::GetRowIdFromTunnelId(uint32_t tunnelId) {
    if (m_map && m_lock) {
        std::shared_lock lock(*m_lock);
        if (const auto found = m_map->find(tunnelId); found != m_map->end()) return found->second;
    }
    VEYRA_TRACE(eLogWarning, "Last Inserted Id wasn't found for tunnel %d in tunnel_connection table.",
                static_cast<int>(tunnelId));
    return std::nullopt;
}

void TunConnectionStatsHandler::DeleteRows(const DatabasePtr& database, int32_t cutoffDay) {
    // A connection's age counts from its connect time, whether or not a disconnect time has been
    // stored.
    DeleteOlderRows(database, cutoffDay, "tunnel_connection", "connect_time");
}

// ---- Datapod timings ----

void EndpointTimingsStatsHandler::operator()(Clock::time_point time, const RTStatsComponent::DatapodInfoStats& record) {
    // Stays 0 if the insert fails with an error other than a lock. The 0 is then stored as the
    // last id, so the timings that follow are refused and not written to the row of an earlier
    // request.
    int64_t inserted = 0;
    try {
        const auto db = util::CheckedDatabase(m_database);
        SQLite::Statement insert(*db,
                                 "INSERT INTO datapod_timings (request_time, dp1_ip, dp1_name, dp2_ip, dp2_name, "
                                 "dp3_ip, dp3_name) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id;");
        util::BindTime(insert, 1, time);
        insert.bind(2, record.dp1Ip);
        insert.bind(3, record.dp1Name);
        util::BindOptional(insert, 4, record.dp2Ip);
        util::BindOptional(insert, 5, record.dp2Name);
        util::BindOptional(insert, 6, record.dp3Ip);
        util::BindOptional(insert, 7, record.dp3Name);
        inserted = util::InsertReturningId(insert);
    } catch (const std::exception& error) {
        // Leaves before m_lastInsertedId is touched, so the previous id stays in place until the
        // insert is repeated.
        if (util::IsLockConflict(error)) throw;
        VEYRA_TRACE(eLogError, "Could not INSERT into datapod_timings table : %s", error.what());
    }
    std::unique_lock lock(m_lock);
    m_lastInsertedId = inserted;
}

void EndpointTimingsStatsHandler::operator()(Clock::time_point, const RTStatsComponent::DatapodTimingStats& record) {
    // Held through the whole update, so that a new datapod record cannot exchange the id between
    // the check, the UPDATE and the reset to 0.
    std::unique_lock lock(m_lock);
    // 0 means that no row is waiting for timings: nothing was inserted, the insert failed, or the
    // row has already received its timings.
    if (m_lastInsertedId == 0) {
        VEYRA_TRACE(eLogWarning, "Last Inserted Id wasn't valid");
        return;
    }
    try {
        const auto db = util::CheckedDatabase(m_database);
        SQLite::Statement update(
            *db,
            "UPDATE datapod_timings SET dp1_response_ms = ?, dp2_response_ms = ?, dp3_response_ms = ? WHERE id = ?;");
        util::BindOptional(update, 1, record.dp1);
        util::BindOptional(update, 2, record.dp2);
        util::BindOptional(update, 3, record.dp3);
        update.bind(4, m_lastInsertedId);
        update.exec();
        // Cleared only after the update succeeded, so one row takes one set of timings. After a
        // failure the id remains, and a repeated call still finds its row.
        m_lastInsertedId = 0;
    } catch (const std::exception& error) {
        if (util::IsLockConflict(error)) throw;
        VEYRA_TRACE(eLogError, "Could not UPDATE into datapod_timings table : %s", error.what());
    }
}

void EndpointTimingsStatsHandler::DeleteRows(const DatabasePtr& database, int32_t cutoffDay) {
    DeleteOlderRows(database, cutoffDay, "datapod_timings", "request_time");
}

// ---- One row per record ----

void PodStatsHandler::operator()(Clock::time_point time, const RTStatsComponent::PodStats& record) {
    // One row is added for each record, with no search for an earlier equal one. Status and source
    // address are bound directly, and the remaining fields may be absent.
    try {
        const auto db = util::CheckedDatabase(m_database);
        SQLite::Statement insert(
            *db,
            "INSERT INTO pod_info (time, status, source_ip, data_center, pod, vip, pod_ingress, "
            "pod_egress_ip, pod_egress_network, speedtest_ip) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
        util::BindTime(insert, 1, time);
        insert.bind(2, record.status);
        insert.bind(3, record.sourceIp);
        util::BindOptional(insert, 4, record.dataCenter);
        util::BindOptional(insert, 5, record.pod);
        util::BindOptional(insert, 6, record.vip);
        util::BindOptional(insert, 7, record.podIngress);
        util::BindOptional(insert, 8, record.podEgressIp);
        util::BindOptional(insert, 9, record.podEgressNetwork);
        util::BindOptional(insert, 10, record.speedtestIp);
        insert.exec();
    } catch (const std::exception& error) {
        if (util::IsLockConflict(error)) throw;
        VEYRA_TRACE(eLogError, "Could not INSERT into pod_info table : %s", error.what());
    }
}

void PodStatsHandler::DeleteRows(const DatabasePtr& database, int32_t cutoffDay) {
    DeleteOlderRows(database, cutoffDay, "pod_info", "time");
}

void GeoInfoHandler::operator()(Clock::time_point time, const config::GeoStruct& record) {
    // Each result becomes a row of its own, stamped with the time passed to the handler; city,
    // region and country may each be absent.
    try {
        const auto db = util::CheckedDatabase(m_database);
        SQLite::Statement insert(
            *db, "INSERT INTO geoip_results (time, city, regionCode, countryCode) VALUES (?, ?, ?, ?);");
        util::BindTime(insert, 1, time);
        util::BindOptional(insert, 2, record.city);
        util::BindOptional(insert, 3, record.regionCode);
        util::BindOptional(insert, 4, record.countryCode);
        insert.exec();
    } catch (const std::exception& error) {
        if (util::IsLockConflict(error)) throw;
        VEYRA_TRACE(eLogError, "Could not INSERT into geoip_results table : %s", error.what());
    }
}

void GeoInfoHandler::DeleteRows(const DatabasePtr& database, int32_t cutoffDay) {
    DeleteOlderRows(database, cutoffDay, "geoip_results", "time");
}

// Stores one event and then trims the table to the newest m_maxRows ids. The two steps treat a
// lock differently, and the inserted flag tells the error handling which of them failed.
void PendingEventsHandler::operator()(Clock::time_point time, const RTStatsComponent::PendingEventInfo& record) {
    bool inserted = false;
    try {
        const auto db = util::CheckedDatabase(m_database);
        SQLite::Statement insert(
            *db, "INSERT INTO pending_events (time, type, fields, vals) VALUES (?, ?, ?, ?) RETURNING id;");
        // An event that carries its own time keeps it; the handler's time is only the substitute.
        util::BindTime(insert, 1, record.time.value_or(time));
        insert.bind(2, record.type);
        insert.bind(3, record.fields);
        insert.bind(4, record.vals);
        if (!insert.executeStep()) return;
        inserted = true;
        const int64_t id = insert.getColumn(0).getInt64();
        // Ends the INSERT before the DELETE starts. A statement with RETURNING stays open after
        // its first row, and outside an explicit transaction SQLite commits only when the
        // statement has finished or been reset.
        insert.reset();
        // Ids only grow: every row at or below this one is older than the newest maxRows.
        if (id <= m_maxRows) return;
        // The rows are counted as the statement returns them: the connection's change count may be
        // another thread's statement on the shared connection.
        SQLite::Statement drop(*db, "DELETE FROM pending_events WHERE id <= ? RETURNING id;");
        // With m_maxRows at 1000 and a new id of 1500, ids up to 500 are deleted and 501 to 1500
        // remain, which is at most 1000 rows. Gaps in the ids only make the number kept smaller.
        drop.bind(1, id - m_maxRows);
        int dropped = 0;
        while (drop.executeStep()) ++dropped;
        if (dropped > 0)
            VEYRA_TRACE(eLogWarning, "Dropped %d oldest pending events: at most %lld are kept", dropped,
                        static_cast<long long>(m_maxRows));
    } catch (const std::exception& error) {
        // Only the event's own row waits for a lock; the trim of old rows is made again with the next one.
        if (!inserted && util::IsLockConflict(error)) throw;
        VEYRA_TRACE(eLogError, "Could not INSERT into pending_events table : %s", error.what());
    }
}

void AppBypassCheckHandler::operator()(Clock::time_point time, const RTStatsComponent::AppBypassCheckInfo& record) {
    try {
        const auto db = util::CheckedDatabase(m_database);
        // Keeps one row per application: a repeated check only replaces last_seen. The new time is
        // taken even if it is earlier than the stored one, so callers that care about order have
        // to settle it beforehand.
        SQLite::Statement upsert(*db,
                                 "INSERT INTO support_applications (app_bypass_checked, last_seen) VALUES (?, ?) ON "
                                 "CONFLICT(app_bypass_checked) DO UPDATE SET last_seen = excluded.last_seen;");
        upsert.bind(1, record.application);
        util::BindTime(upsert, 2, time);
        upsert.exec();
    } catch (const std::exception& error) {
        if (util::IsLockConflict(error)) throw;
        VEYRA_TRACE(eLogError, "Could not INSERT into support_applications table : %s", error.what());
    }
}

// The state is shared with the posted writes, which hold their own reference to it and to the
// handler, so they can still run after this object is gone.
CoalescedAppBypassChecks::CoalescedAppBypassChecks(std::shared_ptr<AppBypassCheckHandler> handler, WriteQueuePtr writes)
    : m_handler(std::move(handler)), m_writes(std::move(writes)), m_state(std::make_shared<State>()) {}

// The number of the last write handed out. A write that the full queue dropped is included, since
// its number is not taken back.
uint64_t CoalescedAppBypassChecks::Posted() const {
    std::lock_guard lock(m_state->lock);
    return m_state->posted;
}

// Merges repeated checks of an application into one pending write. The first check posts it, and
// checks that follow within kRepostAfter only move the entry's time forward, so a burst costs one
// database write.
void CoalescedAppBypassChecks::operator()(Clock::time_point time, const RTStatsComponent::AppBypassCheckInfo& record) {
    const auto now = std::chrono::steady_clock::now();
    uint64_t write = 0;
    Pending earlier{};  // the write posted before this one (none: write 0)
    {
        std::lock_guard lock(m_state->lock);
        const auto [it, added] = m_state->pending.try_emplace(record.application, Pending{time, now, 0});
        if (!added) {
            // Checks from several threads may arrive out of order, so the later time wins and
            // last_seen is not set back by a late arrival.
            it->second.latest = std::max(it->second.latest, time);
            if (now - it->second.posted < kRepostAfter) return;  // its write has yet to run
        }
        // Copied before the entry is renumbered, so that a failed post can be undone. For a new
        // entry the copy holds write 0.
        earlier = it->second;
        it->second.posted = now;
        // The number marks which write owns the entry. After a repost from 7 to 8, write 7 finds a
        // different number when it runs and stores nothing, which leaves the time to write 8.
        it->second.write = write = ++m_state->posted;
    }
    // The write takes the latest time of its check when it runs. Run again (its batch was rolled
    // back by another process's lock), it writes the time it took, unless it took none: the
    // checks after it have a write of their own, which runs after it.
    auto taken = std::make_shared<std::optional<Clock::time_point>>();
    const bool queued =
        m_writes->Post([handler = m_handler, state = m_state, application = record.application, write, taken] {
            {
                std::lock_guard lock(state->lock);
                const auto it = state->pending.find(application);
                if (it != state->pending.end() && it->second.write == write) {
                    *taken = it->second.latest;
                    // With the entry gone, the next check of this application starts a new one and
                    // posts again. The time has already been copied to taken, which outlives this
                    // run of the write.
                    state->pending.erase(it);
                }
            }
            // Called after the state's lock is released, so that new checks do not wait for the
            // database.
            if (*taken) (*handler)(**taken, RTStatsComponent::AppBypassCheckInfo{application});
        });
    if (queued) return;
    // The full queue dropped it: the checks wait for the write posted before it, which still waits,
    // or for none (the next check posts again), never for this one.
    std::lock_guard lock(m_state->lock);
    const auto it = m_state->pending.find(record.application);
    // The lock was free during the post, so another write may have removed the entry or a newer
    // check may have renumbered it. In either case it is no longer this call's to undo.
    if (it == m_state->pending.end() || it->second.write != write) return;
    if (earlier.write == 0) {
        m_state->pending.erase(it);
    } else {
        // If write 8 was dropped while 7 still waits, the entry becomes 7's again, and 7 will
        // store the latest time including this check. The old posting time returns too, so the
        // next check after kRepostAfter tries to post once more.
        it->second.posted = earlier.posted;
        it->second.write = earlier.write;
    }
}

void AppBypassCheckHandler::DeleteRows(const DatabasePtr& database, int32_t cutoffDay) {
    DeleteOlderRows(database, cutoffDay, "support_applications", "last_seen");
}

void DNSSnoopedHandler::operator()(Clock::time_point time, const RTStatsComponent::SnoopedDNSPair& record) {
    try {
        const auto db = util::CheckedDatabase(m_database);
        // Keeps one row per pair of domain and address; seeing the pair again only renews its
        // last_seen.
        SQLite::Statement upsert(*db,
                                 "INSERT INTO support_snooping (domain, ip, last_seen) VALUES (?, ?, ?) ON "
                                 "CONFLICT(domain, ip) DO UPDATE SET last_seen = excluded.last_seen;");
        upsert.bind(1, record.domain);
        upsert.bind(2, record.ip);
        util::BindTime(upsert, 3, time);
        upsert.exec();
    } catch (const std::exception& error) {
        if (util::IsLockConflict(error)) throw;
        VEYRA_TRACE(eLogError, "Could not INSERT into support_snooping table : %s", error.what());
        return;
    }
    // Counting the table after each record would be costly, so it is done once per hundredth of
    // the limit: every 100 writes for 10000 rows. A limit below 100 divides to 0, which is raised
    // to 1. Renewed pairs count as writes too.
    if (++m_sinceTrim >= std::max<std::size_t>(m_maxRows / 100, 1)) Trim();
}

// Deletes the pairs seen longest ago once the table exceeds m_maxRows. Errors, lock conflicts
// included, end here: the record that led to the trim is already written and must not be repeated
// because of it.
void DNSSnoopedHandler::Trim() {
    // Reset before the work, so a failed trim waits for the next hundredth and does not run again
    // at each record.
    m_sinceTrim = 0;
    try {
        const auto db = util::CheckedDatabase(m_database);
        SQLite::Statement count(*db, "SELECT COUNT(*) FROM support_snooping;");
        if (!count.executeStep() || static_cast<std::size_t>(count.getColumn(0).getInt64()) <= m_maxRows) return;
        // Sorts the newest first, skips the m_maxRows to be kept and deletes the rest: of 1010
        // rows with a limit of 1000, the oldest 10 go. The rowid settles equal times. SQLite
        // accepts OFFSET only after LIMIT, and -1 means no limit.
        SQLite::Statement trim(*db,
                               "DELETE FROM support_snooping WHERE rowid IN (SELECT rowid FROM support_snooping "
                               "ORDER BY last_seen DESC, rowid DESC LIMIT -1 OFFSET ?);");
        trim.bind(1, static_cast<int64_t>(m_maxRows));
        trim.exec();
    } catch (const std::exception& error) {
        // Tried again after the next hundredth.
        VEYRA_TRACE(eLogError, "Couldn't DELETE from table support_snooping: %s", error.what());
    }
}

void DNSSnoopedHandler::DeleteRows(const DatabasePtr& database, int32_t cutoffDay) {
    DeleteOlderRows(database, cutoffDay, "support_snooping", "last_seen");
}

void IPSLATimigsHandler::operator()(Clock::time_point time, const RTStatsComponent::IPSLATimingInfo& record) {
    // Each measurement is a new row holding the response time through the tunnel beside the direct
    // one for the same region, so the two can be compared without a join.
    try {
        const auto db = util::CheckedDatabase(m_database);
        SQLite::Statement insert(*db,
                                 "INSERT INTO ipsla_timings (request_time, region, tunnel_response_ms, "
                                 "direct_response_ms) VALUES (?, ?, ?, ?);");
        util::BindTime(insert, 1, time);
        insert.bind(2, record.region);
        insert.bind(3, static_cast<int64_t>(record.inTunnelMs));
        insert.bind(4, static_cast<int64_t>(record.directMs));
        insert.exec();
    } catch (const std::exception& error) {
        if (util::IsLockConflict(error)) throw;
        VEYRA_TRACE(eLogError, "Could not INSERT into ipsla_timings table : %s", error.what());
    }
}

void IPSLATimigsHandler::DeleteRows(const DatabasePtr& database, int32_t cutoffDay) {
    DeleteOlderRows(database, cutoffDay, "ipsla_timings", "request_time");
}

}  // namespace veyra::rtstats
