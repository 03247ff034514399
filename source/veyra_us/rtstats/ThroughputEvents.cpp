/*
 * Turns stored traffic rows into transfer rates per time interval. The clamps bound the two
 * settings, NewestIntervalStart tells how far the data reaches, and QueryThroughputIntervals
 * builds the events. Both queries cut times with the same expression, so their interval starts
 * agree when they get the same resolution.
 */
#include "veyra_us/rtstats/ThroughputEvents.h"

#include <algorithm>

namespace veyra::rtstats {

// The queries below divide by the resolution without checking it; a value that passed through here
// is at least 15.
uint32_t ClampResolution(uint32_t seconds) {
    if (seconds > 300) return 300;
    return seconds < 16 ? 15 : seconds;
}

uint32_t ClampFrequency(uint32_t minutes) { return std::clamp<uint32_t>(minutes, 1, 60); }

// The resolution is bound as an integer, so the division drops the remainder and ROUND changes
// nothing: with 60, second 125 gives 2 and then 120. MAX yields one row even for an empty table,
// with a NULL time, so that case goes through ColumnTime.
std::chrono::system_clock::time_point NewestIntervalStart(util::Database& database, uint32_t resolution) {
    SQLite::Statement newest(database,
                             "WITH var(secs) AS (SELECT ?) SELECT DATETIME(CAST(ROUND(STRFTIME('%s', MAX(time)) / "
                             "var.secs) * var.secs AS INTEGER), 'unixepoch') AS maxTime FROM tunnel_packet, var;");
    newest.bind(1, static_cast<int64_t>(resolution));
    if (!newest.executeStep()) return {};
    return util::ColumnTime(newest, 0);
}

// The bounds apply to the row times, not to the interval starts: an interval cut by one of them
// sums only its rows inside but still divides by the full resolution. Packet rows without a
// matching connection row fall out of the join, and an interval with no rows left gives no event.
std::vector<ThroughputEvent> QueryThroughputIntervals(util::Database& database, uint32_t resolution,
                                                      std::chrono::system_clock::time_point start,
                                                      std::chrono::system_clock::time_point end) {
    SQLite::Statement intervals(
        database,
        "WITH var(secs) AS (SELECT ?) SELECT DATETIME(CAST(ROUND(STRFTIME('%s', time) / var.secs) * var.secs AS "
        "INTEGER), 'unixepoch') AS tp_time, ROUND((SUM(in_size) / var.secs) / (128.0), 2) AS kbps_down, "
        "ROUND((SUM(out_size) / var.secs) / (128.0), 2) AS kbps_up, ROUND((SUM(in_accl_size) / var.secs) / (128.0), "
        "2) AS accel_kbps_down, ROUND((SUM(out_accl_size) / var.secs) / (128.0), 2) AS accel_kbps_up, datacenter_ip "
        "AS datapod_ip, conn_uuid AS connection_uuid, datacenter_name AS datapod_name, protocol AS tunnel_protocol, "
        "user AS tunnel_user, region AS gcp_region, port AS tunnel_port FROM tunnel_packet, var, tunnel_connection "
        "WHERE tunnel_packet.time >= ? AND tunnel_packet.time < ? AND tunnel_packet.tunnel_conn_id = "
        "tunnel_connection.id GROUP BY tp_time;");
    // Dividing bytes per second by 128 gives units of 1024 bits: 1,000,000 bytes in 60 seconds are
    // about 16,666 a second, about 130.2 after the division, and 130 in the event.
    intervals.bind(1, static_cast<int64_t>(resolution));
    util::BindTime(intervals, 2, start);
    util::BindTime(intervals, 3, end);
    // A rate read as a whole number: the fraction is dropped.
    const auto rate = [&intervals](int column) {
        // Reads the current row, so it is valid only after a successful executeStep. The upper
        // limit is the largest uint32_t, as converting a larger double would be undefined.
        const double value = intervals.getColumn(column).getDouble();
        return value <= 0 ? 0u : static_cast<uint32_t>(std::min(value, 4294967295.0));
    };
    std::vector<ThroughputEvent> events;
    while (intervals.executeStep()) {
        ThroughputEvent event;
        // The column numbers follow the order of the SELECT list and must change with it.
        event.time = util::ColumnTime(intervals, 0);
        event.kbpsDown = rate(1);
        event.kbpsUp = rate(2);
        event.accelKbpsDown = rate(3);
        event.accelKbpsUp = rate(4);
        event.datapodVip = intervals.getColumn(5).getString();
        event.connectionUuid = intervals.getColumn(6).getString();
        event.datacenterName = intervals.getColumn(7).getString();
        event.tunnelProtocol = intervals.getColumn(8).getString();
        event.tunnelUser = intervals.getColumn(9).getString();
        event.gcpRegion = intervals.getColumn(10).getString();
        event.tunnelPort = static_cast<uint32_t>(intervals.getColumn(11).getInt64());
        events.push_back(std::move(event));
    }
    return events;
}

}  // namespace veyra::rtstats
