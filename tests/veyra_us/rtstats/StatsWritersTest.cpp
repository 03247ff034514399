// What each statistics record writes, sent through LogStats to the running component's collectors
// and read back with the sqlite3 shell: tunnel connections and their packet windows, datapod
// timings, upserts, pending events, the age purge of one table, and concurrent senders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "StatsFakes.h"
#include "support/TraceCapture.h"

namespace veyra {
namespace {

using namespace std::chrono;
using test::Sql;
using test::SqlValue;
namespace R = RTStatsComponent;

// The uuid follows from the tunnel id, so a row can be told by it: 5 gives uuid-5. The user is
// empty by default; a test can fill it in later with a TunUsernameStats.
R::TunConnectionStats Connection(uint32_t tunnelId, const std::string& user = "") {
    R::TunConnectionStats record;
    record.tunnelId = tunnelId;
    record.protocol = "UDP";
    record.datacenterAddress = "192.0.2.10";
    record.datacenterName = "dc-east";
    record.user = user;
    record.localAddress = "10.1.0.2";
    record.tunnelAddress = "100.64.0.2";
    record.connectionUuid = "uuid-" + std::to_string(tunnelId);
    record.region = "us-east";
    record.port = 1194;
    return record;
}

// Direction 0 counts as in and 1 as out; a value such as 3 adds to neither sum. An accelerated
// sample adds to the size and the accelerated size, but not to the count.
R::TunPacketStats Sample(int32_t direction, int32_t tunnelId, uint32_t size, bool accelerated = false) {
    return R::TunPacketStats{direction, tunnelId, size, accelerated};
}

// Each test gets a component and a file of its own. LogStats names no component, so records reach
// whichever one is running; the rows are then read by a separate process, which sees what has been
// committed.
class StatsWritersTest : public ::testing::Test {
protected:
    void SetUp() override { f.component->Start(); }
    // Also runs after a test that stopped the component itself, so Stop has to bear being called
    // again.
    void TearDown() override { f.component->Stop(); }
    // Returns all lines with their newlines and any error text, so a failed query shows up in the
    // comparison.
    std::string Rows(const std::string& query) { return Sql(f.Path(), query); }

    test::StatsComponentFixture f;
};

TEST_F(StatsWritersTest, ConnectUserAndDisconnectFillOneRowAndForgetTheTunnel) {
    test::TraceCapture trace;
    util::LogStats(Connection(5));
    util::LogStats(R::TunUsernameStats{5, "alice"});
    util::LogStats(R::TunDisconnectionStats{5});
    // The times are texts such as 2024-05-20 10:00:00.300, 23 characters with the largest unit
    // first, so comparing them as text orders them by time.
    EXPECT_EQ(Rows("SELECT tunnel_id, protocol, datacenter_ip, datacenter_name, user, local_ip, tunnel_ip, conn_uuid, "
                   "region, port, connect_time <= disconnect_time, length(connect_time) FROM tunnel_connection;"),
              "5|UDP|192.0.2.10|dc-east|alice|10.1.0.2|100.64.0.2|uuid-5|us-east|1194|1|23\n");
    const std::string before = Rows("SELECT * FROM tunnel_connection;");
    // The first disconnection dropped the link from tunnel 5 to its row, so this one finds none:
    // it logs the warning and must not move the stored disconnect_time.
    util::LogStats(R::TunDisconnectionStats{5});
    EXPECT_EQ(trace.Count("Last Inserted Id wasn't found for tunnel 5 in tunnel_connection table."), 1u);
    EXPECT_EQ(Rows("SELECT * FROM tunnel_connection;"), before);
}

// The second connection inserts row 2 and moves the link of tunnel 6 there. The user name and the
// disconnection that follow land in row 2, while row 1 keeps its first user and a NULL
// disconnect_time.
TEST_F(StatsWritersTest, AReconnectedTunnelIdUpdatesItsNewerRow) {
    util::LogStats(Connection(6, "first"));
    util::LogStats(Connection(6, "second"));
    util::LogStats(R::TunUsernameStats{6, "carol"});
    util::LogStats(R::TunDisconnectionStats{6});
    EXPECT_EQ(Rows("SELECT id, user, disconnect_time IS NULL FROM tunnel_connection ORDER BY id;"),
              "1|first|1\n2|carol|0\n");
}

// The wall clock starts at 10:00:00.300. A window is stored under its boundary, the next
// five-second mark, and written when a later sample finds that mark passed. The first one ends at
// 10:00:05.000; the sample at 10:00:07.300 writes it and opens one that ends at 10:00:10.000.
TEST_F(StatsWritersTest, PacketWindowsSumFiveSecondsAndCarryTheirConnectionRow) {
    util::LogStats(Connection(7));
    test::TraceCapture trace;
    util::LogStats(Sample(0, 7, 1000, true));  // an accelerated chunk: bytes, no packet
    f.clocks.Advance(seconds(1));
    util::LogStats(Sample(0, 7, 200));
    f.clocks.Advance(seconds(6));
    util::LogStats(Sample(1, 7, 50));  // closes the first window and starts the next
    // The in_size of 1200 is 1000 accelerated bytes plus 200 plain ones; the in_count of 1 is the
    // plain sample alone.
    EXPECT_EQ(Rows("SELECT time, tunnel_conn_id, in_size, in_accl_size, in_count, out_size, out_accl_size, out_count "
                   "FROM tunnel_packet;"),
              "2024-05-20 10:00:05.000|1|1200|1000|1|0|0|0\n");
    // A pause: the pending window keeps its old boundary; the next one starts after the pause.
    f.clocks.Advance(seconds(60));
    // At 10:01:07.300 this sample writes the 50 bytes under 10:00:10.000, then opens a window that
    // ends at 10:01:10.000. The silent minute between them leaves no rows.
    util::LogStats(Sample(1, 7, 70));
    f.clocks.Advance(seconds(5));
    util::LogStats(Sample(3, 7, 999));  // no direction: counts nothing, still closes the window
    EXPECT_EQ(Rows("SELECT time, out_size, out_count FROM tunnel_packet WHERE id > 1 ORDER BY id;"),
              "2024-05-20 10:00:10.000|50|1\n2024-05-20 10:01:10.000|70|1\n");
    // The tunnel without a connection row: -1 and the warning; stopping writes the last window at
    // the stop time.
    util::LogStats(Sample(0, 8, 10));
    // Leads from 10:01:12.300 to 10:01:13.800, short of the mark at 10:01:15.000, so the window is
    // still open when the stop comes.
    f.clocks.Advance(milliseconds(1500));
    f.component->Stop();
    EXPECT_EQ(Rows("SELECT time, tunnel_conn_id, in_size, in_count FROM tunnel_packet WHERE id > 3;"),
              "2024-05-20 10:01:13.800|-1|10|1\n");
    EXPECT_EQ(trace.Count("Last Inserted Id wasn't found for tunnel 8 in tunnel_connection table."), 1u);
    f.component->Stop();  // stopping twice writes nothing more
    EXPECT_EQ(SqlValue(f.Path(), "SELECT count(*) FROM tunnel_packet;"), "4");
}

// The window still open when its tunnel disconnects counts for that tunnel's row, also when the same
// tunnel id connects again before the window is written; the next samples count for the new row.
TEST_F(StatsWritersTest, TheWindowOpenAtADisconnectionKeepsItsConnectionRow) {
    // The sample of 40 comes at 10:00:07.300, past the first window's mark, when tunnel 11 is
    // already linked to row 2. Looking the link up as late as the write would book the 300 bytes
    // there instead of on row 1.
    util::LogStats(Connection(11));
    util::LogStats(Sample(0, 11, 300));
    f.clocks.Advance(seconds(1));
    util::LogStats(R::TunDisconnectionStats{11});
    util::LogStats(Connection(11));
    f.clocks.Advance(seconds(6));
    util::LogStats(Sample(1, 11, 40));  // closes the first window
    util::LogStats(R::TunDisconnectionStats{11});
    f.component->Stop();  // writes the second window after its tunnel went
    EXPECT_EQ(Rows("SELECT tunnel_conn_id, in_size, out_size FROM tunnel_packet ORDER BY id;"), "1|300|0\n2|0|40\n");
    EXPECT_EQ(Rows("SELECT id, disconnect_time IS NOT NULL FROM tunnel_connection ORDER BY id;"), "1|1\n2|1\n");
}

// A disconnection whose row cannot be updated still ends the tunnel's link to that row: later packets
// of the same id are not counted for the gone connection.
TEST_F(StatsWritersTest, AFailedDisconnectionUpdateLeavesNoStaleEntry) {
    test::TraceCapture trace;
    util::LogStats(Connection(13));
    // Renaming the table from outside makes the UPDATE fail while the tunnel is still linked. Sql
    // returns the shell's errors too, so an empty string means the rename went through.
    ASSERT_EQ(Sql(f.Path(), "ALTER TABLE tunnel_connection RENAME TO moved;"), "");
    util::LogStats(R::TunDisconnectionStats{13});
    // The table has its old name again before the packet is sent, so the -1 below comes from the
    // dropped link and not from a missing table.
    ASSERT_EQ(Sql(f.Path(), "ALTER TABLE moved RENAME TO tunnel_connection;"), "");
    EXPECT_EQ(trace.Count("Could not UPDATE into tunnel_connection table : no such table: tunnel_connection"), 1u);
    util::LogStats(Sample(0, 13, 10));
    f.component->Stop();
    EXPECT_EQ(Rows("SELECT tunnel_conn_id, in_size FROM tunnel_packet;"), "-1|10\n");
}

// TunnelReleasedStats drops the link without touching the row: later packets are booked under -1
// and disconnect_time stays NULL, unlike after a TunDisconnectionStats.
TEST_F(StatsWritersTest, AGoneTunnelNoLongerOwnsItsConnectionRow) {
    util::LogStats(Connection(9));
    util::LogStats(R::TunnelReleasedStats{9});
    util::LogStats(Sample(1, 9, 40));
    f.component->Stop();
    EXPECT_EQ(Rows("SELECT tunnel_conn_id, out_size FROM tunnel_packet;"), "-1|40\n");
    EXPECT_EQ(Rows("SELECT disconnect_time IS NULL FROM tunnel_connection;"), "1\n");
}

// A timing fills the row of the latest DatapodInfoStats and uses up its id. The 12 comes before
// any probe and the 44 after the 33 that took row 1, so both log the warning and write nothing;
// the next probe opens row 2 for 1, 2 and 3.
TEST_F(StatsWritersTest, DatapodTimingsFillTheRowOfTheirProbeOnce) {
    test::TraceCapture trace;
    util::LogStats(R::DatapodTimingStats{12, std::nullopt, std::nullopt});
    EXPECT_EQ(trace.Count("Last Inserted Id wasn't valid"), 1u);
    R::DatapodInfoStats info;
    info.dp1Ip = "192.0.2.1";
    info.dp1Name = "dp-a";
    util::LogStats(info);
    util::LogStats(R::DatapodTimingStats{33, std::nullopt, std::nullopt});
    util::LogStats(R::DatapodTimingStats{44, 55, 66});
    EXPECT_EQ(trace.Count("Last Inserted Id wasn't valid"), 2u);
    info.dp2Ip = "192.0.2.2", info.dp2Name = "dp-b", info.dp3Ip = "192.0.2.3", info.dp3Name = "dp-c";
    util::LogStats(info);
    util::LogStats(R::DatapodTimingStats{1, 2, 3});
    // The shell prints NULL and an empty text alike, so typeof is needed to tell that an absent
    // datapod is stored as NULL.
    EXPECT_EQ(Rows("SELECT dp1_ip, dp1_name, dp1_response_ms, dp2_ip, dp2_name, dp2_response_ms, dp3_ip, dp3_name, "
                   "dp3_response_ms, typeof(dp2_ip) FROM datapod_timings ORDER BY id;"),
              "192.0.2.1|dp-a|33|||||||null\n"
              "192.0.2.1|dp-a|1|192.0.2.2|dp-b|2|192.0.2.3|dp-c|3|text\n");
}

// A repeated application, or a repeated pair of domain and address, adds no second row: the two
// checks leave one row and the three answers leave two.
TEST_F(StatsWritersTest, EveryOtherRecordWritesItsRow) {
    R::PodStats pod;
    pod.status = "ok";
    pod.sourceIp = "203.0.113.4";
    pod.vip = "198.51.100.1";
    util::LogStats(pod);
    util::LogStats(config::GeoStruct{"US", "NY", std::nullopt});
    util::LogStats(R::IPSLATimingInfo{"eu", 12, 34});
    util::LogStats(R::AppBypassCheckInfo{"/usr/bin/app"});
    util::LogStats(R::AppBypassCheckInfo{"/usr/bin/app"});
    util::LogStats(R::SnoopedDNSPair{"example.com", "192.0.2.7"});
    util::LogStats(R::SnoopedDNSPair{"example.com", "192.0.2.7"});
    util::LogStats(R::SnoopedDNSPair{"example.com", "192.0.2.8"});
    util::LogStats(R::PendingEventInfo{"connection-event", "a,b", "1,2", test::Utc(2024, 5, 1, 1, 2, 3, 4)});
    util::LogStats(R::PendingEventInfo{"ipsla-latency", "c", "3", std::nullopt});
    // The bypass checks and the snooped answers are written on the queue's thread.
    f.component->FlushWrites();
    EXPECT_EQ(Rows("SELECT status, source_ip, data_center IS NULL, vip FROM pod_info;"),
              "ok|203.0.113.4|1|198.51.100.1\n");
    EXPECT_EQ(Rows("SELECT city IS NULL, regionCode, countryCode FROM geoip_results;"), "1|NY|US\n");
    EXPECT_EQ(Rows("SELECT region, tunnel_response_ms, direct_response_ms FROM ipsla_timings;"), "eu|12|34\n");
    EXPECT_EQ(Rows("SELECT app_bypass_checked FROM support_applications;"), "/usr/bin/app\n");
    EXPECT_EQ(Rows("SELECT domain, ip FROM support_snooping ORDER BY ip;"),
              "example.com|192.0.2.7\nexample.com|192.0.2.8\n");
    // An event that brings its own time keeps it to the millisecond, padded to three digits: 4 ms
    // is stored as .004.
    EXPECT_EQ(Rows("SELECT time, type, fields, vals FROM pending_events WHERE id = 1;"),
              "2024-05-01 01:02:03.004|connection-event|a,b|1,2\n");
    // Records without their own time carry their record's time stamp, in milliseconds.
    EXPECT_EQ(Rows("SELECT length(time), time > '2025' FROM pending_events WHERE id = 2;"), "23|1\n");
}

TEST_F(StatsWritersTest, PendingEventsKeepOnlyTheNewestRowsWhileNoneArePosted) {
    // Built here with a limit of 3 and called directly, past LogStats, so that five events are
    // enough to exceed it. Events 4 and 5 each push out the oldest row, which gives two messages
    // and leaves 3, 4 and 5.
    rtstats::PendingEventsHandler handler(f.component->GetDatabase(), 3);
    test::TraceCapture trace;
    for (int i = 1; i <= 5; ++i)
        handler(system_clock::now(), R::PendingEventInfo{"connection-event", "n", std::to_string(i), std::nullopt});
    EXPECT_EQ(Rows("SELECT vals FROM pending_events ORDER BY id;"), "3\n4\n5\n");
    EXPECT_EQ(trace.Count("oldest pending events"), 2u);
}

TEST_F(StatsWritersTest, TheAgePurgeDeletesUpToTheCutoffMidnightOnly) {
    Sql(f.Path(),
        "INSERT INTO ipsla_timings (request_time, region) VALUES ('2024-05-06 00:00:00.000', 'at'), "
        "('2024-05-06 00:00:00.001', 'after'), ('2024-05-05 23:59:59.999', 'before');");
    // The cutoff is a day number counted from 1970-01-01. The row at exactly its midnight goes
    // with the older one, while the row a millisecond later stays.
    rtstats::IPSLATimigsHandler::DeleteRows(f.component->GetDatabase(), 19849);  // 2024-05-06
    EXPECT_EQ(Rows("SELECT region FROM ipsla_timings;"), "after\n");
}

// SQLite keeps one last inserted row id for a connection, whichever table or thread it came from.
// Were another insert to slip in before that id is read, a tunnel would be linked to the wrong
// row.
TEST_F(StatsWritersTest, ConcurrentConnectionsEachKeepTheIdOfTheirOwnRow) {
    // Inserts of other tables run at the same time on the same connection.
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 6; ++t) {
        threads.emplace_back([t] {
            for (uint32_t i = 0; i < 20; ++i) {
                // Even threads send 20 connections each under ids that do not overlap (0 to 19,
                // 2000 to 2019, 4000 to 4019), 60 in all. Odd threads meanwhile insert into two
                // other tables.
                if (t % 2 == 0) {
                    util::LogStats(Connection(t * 1000 + i));
                } else {
                    R::DatapodInfoStats info;
                    info.dp1Ip = "192.0.2.1", info.dp1Name = "dp";
                    util::LogStats(info);
                    util::LogStats(R::PodStats{"ok", "203.0.113.1", {}, {}, {}, {}, {}, {}, {}, {}});
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Sent after the joins, when the connections have all been logged. Each name spells its tunnel
    // id, such as u2003, so a wrong link shows as a user that does not match its row.
    for (uint32_t t = 0; t < 6; t += 2)
        for (uint32_t i = 0; i < 20; ++i)
            util::LogStats(R::TunUsernameStats{t * 1000 + i, "u" + std::to_string(t * 1000 + i)});
    EXPECT_EQ(SqlValue(f.Path(), "SELECT count(*) FROM tunnel_connection;"), "60");
    EXPECT_EQ(SqlValue(f.Path(), "SELECT count(*) FROM tunnel_connection WHERE user = 'u' || tunnel_id;"), "60");
}

// Each of the 8 threads sends 40 addresses under a host name of its own, so the 320 pairs all
// differ and none merges with another. A value lost or overwritten by another sender's would leave
// fewer rows.
TEST_F(StatsWritersTest, ConcurrentSendersOfOneTypeEachDeliverTheirOwnValueOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 40; ++i)
                util::LogStats(R::SnoopedDNSPair{"host" + std::to_string(t) + ".test", "192.0.2." + std::to_string(i)});
        });
    }
    for (auto& thread : threads) thread.join();
    // Snooped answers are written on the queue's thread; without the flush the counts could run
    // before the last rows are in the file.
    f.component->FlushWrites();
    EXPECT_EQ(SqlValue(f.Path(), "SELECT count(*) FROM support_snooping;"), "320");
    EXPECT_EQ(SqlValue(f.Path(), "SELECT count(DISTINCT domain) FROM support_snooping;"), "8");
}

TEST(StatsWithoutComponent, RecordsOfEveryTypeAreDroppedQuietly) {
    test::TempDir dir;
    test::TraceCapture trace;
    // Nothing reaches the process's standard error either (no console sink of the logging core).
    std::fflush(stderr);
    // Keeps the real standard error so that it can be put back. The redirection works on
    // descriptor 2 itself and so also catches output that goes past the C and C++ streams.
    const int saved = ::dup(2);
    const int sink = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Checked before descriptor 2 is redirected, so that a failure here is still reported where it
    // can be seen.
    ASSERT_GE(sink, 0);
    ::dup2(sink, 2);
    util::LogStats(Sample(0, 1, 10));
    util::LogStats(Connection(1));
    util::LogStats(R::SnoopedDNSPair{"a", "b"});
    // Buffered text must go out while descriptor 2 still leads to the file; flushed later, it
    // would miss the file and the check.
    std::fflush(stderr);
    std::clog.flush();
    ::dup2(saved, 2);
    ::close(saved);
    ::close(sink);
    EXPECT_EQ(test::ReadFile(dir / "stderr"), "");
    EXPECT_EQ(trace.Sink().Lines().size(), 0u);
}

TEST(StatsEmptyDatabase, EveryWriterLogsTheMissingDatabase) {
    test::TempDir dir;
    // With this file the component runs without a database, as the messages expected below show,
    // so the writers meet an empty pointer.
    test::Sql(dir / "veyra.stats", "PRAGMA user_version = -1;");
    StatsComponentOptions options;
    options.path = dir / "veyra.stats";
    DBRTStatsComponent component(std::move(options));
    component.Start();
    test::TraceCapture trace;
    util::LogStats(Connection(1));
    util::LogStats(R::DatapodInfoStats{"a", "b", {}, {}, {}, {}});
    util::LogStats(R::PodStats{"ok", "203.0.113.1", {}, {}, {}, {}, {}, {}, {}, {}});
    util::LogStats(config::GeoStruct{"US", {}, {}});
    util::LogStats(R::PendingEventInfo{"t", "f", "v", std::nullopt});
    util::LogStats(R::AppBypassCheckInfo{"/bin/x"});
    util::LogStats(R::SnoopedDNSPair{"a", "b"});
    util::LogStats(R::IPSLATimingInfo{"eu", 1, 2});
    util::LogStats(Sample(0, 1, 10));
    // Comes before the counts because some writes are delayed: the application and snooping
    // records go through the queue, and the packet sample waits in its open window until the stop.
    component.Stop();
    // Nine records were sent, one for each of these tables. A count of exactly 1 also shows that a
    // write without a database is not tried again.
    for (const char* table : {"tunnel_connection", "datapod_timings", "pod_info", "geoip_results", "pending_events",
                              "support_applications", "support_snooping", "ipsla_timings", "tunnel_packet"}) {
        EXPECT_EQ(trace.Count(std::string("Could not INSERT into ") + table + " table : Empty database pointer"), 1u)
            << table;
    }
}

}  // namespace
}  // namespace veyra
