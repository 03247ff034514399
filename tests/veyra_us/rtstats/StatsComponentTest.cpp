// The statistics component: its once-per-UTC-day age purge under a fake clock, start and stop, the
// process-wide instance, and post requests from several threads while the component goes away.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "StatsFakes.h"
#include "util/statspath_us/StatsPath.h"
#include "util/threading_us/Scheduler.h"

namespace veyra {
namespace {

using namespace std::chrono;
using test::Sql;
using test::SqlValue;
using test::Utc;

// Each table comes with the column its age is judged by. Remaining and Expected both walk this
// list, so its order sets the order of their lines, and the daily purge test relies on
// tunnel_packet being first. pending_events and event_kvp are left out because the purge keeps
// them.
const char* const kPurgedTables[][2] = {
    {"tunnel_packet", "time"},           {"tunnel_connection", "connect_time"},
    {"datapod_timings", "request_time"}, {"pod_info", "time"},
    {"geoip_results", "time"},           {"support_applications", "last_seen"},
    {"support_snooping", "last_seen"},   {"ipsla_timings", "request_time"},
};

// One row stamped with the time text in every table that has a time, the kept ones included.
void InsertEverywhere(const std::string& path, const std::string& time) {
    const std::string t = "'" + time + "'";
    // The application name, the snooped address and the event_kvp id are made from the time, so
    // calls with different times add separate rows instead of clashing on a key.
    const std::string out =
        Sql(path, "INSERT INTO tunnel_packet (time, in_size, in_count, out_size, out_count) VALUES (" + t +
                      ", 1, 1, 1, 1);"
                      "INSERT INTO tunnel_connection (tunnel_id, connect_time, protocol, datacenter_ip, "
                      "datacenter_name, user, proxy, "
                      "local_ip) VALUES (1, " +
                      t +
                      ", 'UDP', '', '', '', '', '');"
                      "INSERT INTO datapod_timings (request_time, dp1_ip, dp1_name) VALUES (" +
                      t +
                      ", '', '');"
                      "INSERT INTO pod_info (time, status, source_ip) VALUES (" +
                      t +
                      ", '', '');"
                      "INSERT INTO geoip_results (time) VALUES (" +
                      t +
                      ");"
                      "INSERT INTO support_applications (app_bypass_checked, last_seen) VALUES ('app' || " +
                      t + ", " + t +
                      ");"
                      "INSERT INTO support_snooping (domain, ip, last_seen) VALUES ('d', " +
                      t + ", " + t +
                      ");"
                      "INSERT INTO ipsla_timings (request_time, region) VALUES (" +
                      t +
                      ", '');"
                      "INSERT INTO pending_events (time, type, fields, vals) VALUES (" +
                      t +
                      ", '', '', '');"
                      "INSERT INTO event_kvp (id, value) VALUES ('k' || " +
                      t + ", " + t + ");");
    ASSERT_EQ(out, "") << time;
}

// The times left in every table, one line per table.
std::string Remaining(const std::string& path) {
    std::string all;
    // group_concat promises no order by itself, so the rows are sorted in the inner SELECT.
    // Sorting the text sorts the times, as they all have the same fixed width.
    for (const auto& [table, column] : kPurgedTables)
        all += std::string(table) + ":" +
               SqlValue(path, std::string("SELECT group_concat(") + column + ", ',') FROM (SELECT " + column +
                                  " FROM " + table + " ORDER BY 1);") +
               "\n";
    all += "pending_events:" +
           SqlValue(path, "SELECT group_concat(time, ',') FROM (SELECT time FROM pending_events ORDER BY 1);") + "\n";
    all += "event_kvp:" +
           SqlValue(path, "SELECT group_concat(value, ',') FROM (SELECT value FROM event_kvp ORDER BY 1);") + "\n";
    return all;
}

// Builds the same layout as Remaining, line for line, so a change to one needs the same change in
// the other.
std::string Expected(const std::string& purgedTablesHold, const std::string& keptTablesHold) {
    std::string all;
    for (const auto& entry : kPurgedTables) all += std::string(entry[0]) + ":" + purgedTablesHold + "\n";
    return all + "pending_events:" + keptTablesHold + "\nevent_kvp:" + keptTablesHold + "\n";
}

TEST(StatsPurge, DeletesByAgeOncePerUtcDay) {
    test::StatsComponentFixture f(14);
    const std::string path = f.Path();
    for (const char* time : {"2024-05-01 08:00:00.000", "2024-05-06 00:00:00.000", "2024-05-06 00:00:00.001"})
        InsertEverywhere(path, time);

    // With 14 days kept, the cutoff is the midnight that begins 20 May less 14 days, so 6 May
    // 00:00. The cutoff itself goes too: the row at .000 is deleted and the one at .001 stays.
    f.clocks.SetWall(Utc(2024, 5, 20, 10, 0));
    f.component->PurgeOldRows();
    EXPECT_EQ(Remaining(path), Expected("2024-05-06 00:00:00.001",
                                        "2024-05-01 08:00:00.000,2024-05-06 00:00:00.000,2024-05-06 00:00:00.001"));
    EXPECT_EQ(f.component->LastPurgeCutoff(), duration_cast<microseconds>(Utc(2024, 5, 6).time_since_epoch()).count());

    // Later the same UTC day: nothing more, even for rows older than the cutoff.
    InsertEverywhere(path, "2024-05-05 00:00:00.000");
    // The last millisecond of 20 May is still the same UTC day, so the row of 5 May survives
    // although it is older than the cutoff.
    f.clocks.SetWall(Utc(2024, 5, 20, 23, 59, 59, 999));
    f.component->PurgeOldRows();
    EXPECT_NE(Remaining(path).find("tunnel_packet:2024-05-05 00:00:00.000,2024-05-06 00:00:00.001"), std::string::npos);

    // The first run of the next day moves the cutoff by one day.
    InsertEverywhere(path, "2024-05-07 00:00:00.000");
    InsertEverywhere(path, "2024-05-07 00:00:00.001");
    // One second into 21 May the cutoff is 7 May 00:00, which also takes the rows of 5 and 6 May
    // left from before.
    f.clocks.SetWall(Utc(2024, 5, 21, 0, 0, 1));
    f.component->PurgeOldRows();
    EXPECT_EQ(Remaining(path).substr(0, Remaining(path).find('\n')), "tunnel_packet:2024-05-07 00:00:00.001");
}

TEST(StatsPurge, ARetentionBelowOneDeletesEverythingUpToTodaysMidnight) {
    // A negative retention counts as 0. Taken as it is, -5 would put the cutoff at 25 May and
    // delete the row at .001 as well.
    for (const int retention : {0, -5}) {
        SCOPED_TRACE(retention);
        test::StatsComponentFixture f(retention);
        InsertEverywhere(f.Path(), "2024-05-20 00:00:00.000");
        InsertEverywhere(f.Path(), "2024-05-20 00:00:00.001");
        f.clocks.SetWall(Utc(2024, 5, 20, 10, 0));
        f.component->PurgeOldRows();
        EXPECT_EQ(Remaining(f.Path()),
                  Expected("2024-05-20 00:00:00.001", "2024-05-20 00:00:00.000,2024-05-20 00:00:00.001"));
    }
}

TEST(StatsComponent, StartPurgesAtOnceAndStartAndStopRunOnce) {
    test::StatsComponentFixture f(14);
    InsertEverywhere(f.Path(), "2024-05-01 08:00:00.000");
    f.clocks.SetWall(Utc(2024, 5, 20, 10, 0));
    f.component->Start();
    f.component->Start();
    // The first purge need not be done when Start returns, so the table is polled. The limit uses
    // the real steady clock, as the fake wall clock stands still here.
    const auto deadline = steady_clock::now() + seconds(10);
    while (SqlValue(f.Path(), "SELECT count(*) FROM ipsla_timings;") != "0" && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(SqlValue(f.Path(), "SELECT count(*) FROM ipsla_timings;"), "0");
    // One collector per record type: a record written once.
    util::LogStats(RTStatsComponent::IPSLATimingInfo{"eu", 1, 2});
    // A second Start that attached another collector would make this 2.
    EXPECT_EQ(SqlValue(f.Path(), "SELECT count(*) FROM ipsla_timings;"), "1");
    f.component->Stop();
    f.component->Stop();
    util::LogStats(RTStatsComponent::IPSLATimingInfo{"eu", 1, 2});
    EXPECT_EQ(SqlValue(f.Path(), "SELECT count(*) FROM ipsla_timings;"), "1");
    f.component->Start();  // a stopped component starts again
    util::LogStats(RTStatsComponent::IPSLATimingInfo{"eu", 1, 2});
    // The record logged while stopped is lost, not kept for the restart: one from before the stop
    // and one from now make 2.
    EXPECT_EQ(SqlValue(f.Path(), "SELECT count(*) FROM ipsla_timings;"), "2");
    f.component->Stop();
}

TEST(StatsComponent, TheProcessWideInstanceLivesOnTheDataDirectorysFile) {
    // The directory is made first, as the database file is created in it.
    std::filesystem::create_directories(util::GetStatsFilePath().parent_path());
    const auto first = rtstats::GetInstance();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->IsDatabaseOpen());
    EXPECT_EQ(rtstats::GetInstance(), first);
    EXPECT_EQ(SqlValue(util::GetStatsFilePath(), "PRAGMA user_version;"), "16");
    // After a reset the next call builds a new component on the same file. The reset at the end
    // leaves no instance behind for tests that run later in this process.
    rtstats::ResetInstance();
    const auto second = rtstats::GetInstance();
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->IsDatabaseOpen());
    rtstats::ResetInstance();
}

TEST(StatsComponent, PostRequestsFromManyThreadsWhileTheComponentGoesAway) {
    // Scheduled posts and runs refer to the component; it may go while they are requested.
    auto scheduler = std::make_shared<util::Scheduler>("Scheduler", util::GetDefaultTicker());
    // One scheduler serves all five rounds, so tasks left from a component already gone can still
    // come due while later rounds run.
    scheduler->Start();
    for (int round = 0; round < 5; ++round) {
        // Declared first so that it is destroyed last, after the component whose file lies in it.
        test::TempDir dir;
        StatsComponentOptions options;
        options.path = dir / "veyra.stats";
        options.posting.scheduler = [scheduler] { return scheduler; };
        options.posting.reportingAllowed = [] { return true; };
        // With a delay of 1 ms, posts can come due while requests are still being made and while
        // the component is dropped.
        options.posting.scheduleDelay = milliseconds(1);
        options.eventsWanted = [] { return true; };
        options.throughputFrequency = [] { return 1u; };
        auto component = std::make_shared<DBRTStatsComponent>(std::move(options));
        std::vector<std::thread> threads;
        // Each thread holds its own reference, so the component stays alive during the 4 times 200
        // calls of either kind.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([component] {
                for (int i = 0; i < 200; ++i) {
                    component->ScheduleReportableEventsPost();
                    component->ReviewThroughputEventFrequency();
                }
            });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(component->ThroughputTaskPeriod(), 1u);
        // The threads are joined and their references gone, so this drops the last one the test
        // holds.
        component.reset();  // scheduled tasks no longer reach it
    }
    scheduler->Stop();
}

}  // namespace
}  // namespace veyra
