// The result database: its tables and rows, appending to an existing file, the home directory in
// --output, and a file that another connection holds locked.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <thread>

#include "speedtest_us_dsk/handlers/SqliteHandler.h"
#include "support/TestSupport.h"

namespace veyra::speedtest::handlers {
namespace {

using Clock = std::chrono::system_clock;

SpeedTestParameters Parameters(const std::string& comment = "", Proxy proxy = {}) {
    SpeedTestParameters parameters;
    parameters.num_runs = 3;
    parameters.protection = eAuto;
    parameters.file = Url{"files.lan", 8080, "/speedfiles?dlCount=2", {}};
    parameters.comment = comment;
    parameters.connection.proxy = proxy;
    return parameters;
}

// A failed run carries neither size nor time, and its error stands both in the record and in the
// result. The time in microseconds is left unset, so the speed comes from the milliseconds.
stats::DoSpeedRun::Results RunRecord(uint16_t run, int64_t size, int64_t ms, boost::system::error_code error = {}) {
    return {run, error, SpeedRunResult{error, error ? 0 : size, error ? 0 : ms, false}};
}

RTStatsComponent::PodStats Pod(const std::string& status, std::optional<std::string> pod) {
    RTStatsComponent::PodStats stats;
    stats.status = status;
    stats.sourceIp = "198.51.100.11";
    stats.pod = std::move(pod);
    return stats;
}

// One test with three runs, the middle one failed.
void WriteTest(SqliteHandler& handler, const std::string& status, const std::string& comment = "") {
    // The text in the comment is UTC, and the rows are compared with it, so the stored time must
    // not depend on the local time zone.
    const auto time = Clock::time_point(std::chrono::milliseconds(1769868309250));  // 2026-01-31 14:05:09.250
    handler(time, stats::RunSpeedTest::Start{Parameters(comment, Proxy{"proxy.lan", 3128})});
    handler(time, stats::DoPodCheck::Results{
                      {}, Pod(status, status == "protected" ? std::optional<std::string>("p1") : std::nullopt)});
    handler(time, RunRecord(0, 1000000, 1000));
    // ETIMEDOUT is 110 on Linux, the number expected in the error_code column.
    handler(time, RunRecord(1, 0, 0, boost::system::error_code(ETIMEDOUT, boost::system::system_category())));
    handler(time, RunRecord(2, 1000000, 500));
    // The list of runs is left empty on purpose of the check: the totals in the row have to come
    // from the run records handled before.
    handler(time, stats::RunSpeedTest::Results{{}, status == "protected", {}});
}

// Reads through the sqlite3 program and not through the handler, so the check sees what is really
// in the file. NULL and empty text print alike here, which is why some queries use quote().
std::string Rows(const std::string& path, const std::string& query) {
    return test::RunCommand("sqlite3 -separator '|' " + test::ShellQuote(path) + " " + test::ShellQuote(query)).output;
}

TEST(SpeedTestDatabase, TestsAndRunsAreStoredAndAppended) {
    test::TempDir dir;
    const std::string path = dir / "results.db";
    {
        SqliteHandler handler(path);
        WriteTest(handler, "protected", "first");
        WriteTest(handler, "unprotected");
    }
    {
        // A second handler on the same path must keep the existing rows; its test gets id 3.
        SqliteHandler handler(path);
        WriteTest(handler, "protected");
    }
    // The two good runs give 1000000 / 1 s = 1000000 and 1000000 / 0.5 s = 2000000 bytes a second,
    // on average 1500000. Each is 500000 away from that: squared this is the variance of
    // 250000000000, and 500000 / 1500000 gives 0.333333. The failed run is left out, so num_speeds
    // is 2 while num_runs stays 3.
    EXPECT_EQ(Rows(path,
                   "SELECT id, time, user_agent, num_runs, test_file, proxy, protection, comment, protected, "
                   "egress, quote(pod), num_speeds, avg_speed_bytes_per_sec, speed_variance, "
                   "round(speed_error_pct, 6) FROM speed_test"),
              "1|2026-01-31 14:05:09.250|Veyr Speedtest Utility 1.10|3|http://files.lan/speedfiles?dlCount=2|"
              "proxy.lan:3128|3|first|1|198.51.100.11|'p1'|2|1500000.0|250000000000.0|0.333333\n"
              "2|2026-01-31 14:05:09.250|Veyr Speedtest Utility 1.10|3|http://files.lan/speedfiles?dlCount=2|"
              "proxy.lan:3128|3||0|198.51.100.11|NULL|2|1500000.0|250000000000.0|0.333333\n"
              "3|2026-01-31 14:05:09.250|Veyr Speedtest Utility 1.10|3|http://files.lan/speedfiles?dlCount=2|"
              "proxy.lan:3128|3||1|198.51.100.11|'p1'|2|1500000.0|250000000000.0|0.333333\n");
    // The failed run keeps its row, with its error code and zeros, so that run numbers have no
    // gap.
    EXPECT_EQ(Rows(path,
                   "SELECT test_id, run_num, error_code, size_bytes, time_ms, speed_bytes_per_sec FROM speed_run "
                   "WHERE test_id = 2"),
              "2|0|0|1000000|1000|1000000.0\n2|1|110|0|0|0.0\n2|2|0|1000000|500|2000000.0\n");
}

// A download shorter than a millisecond (a fast line, a small file) has its speed from its time in
// microseconds; its row keeps the whole milliseconds.
TEST(SpeedTestDatabase, ARunShorterThanAMillisecondHasItsSpeed) {
    test::TempDir dir;
    const std::string path = dir / "results.db";
    SqliteHandler handler(path);
    handler(Clock::now(), stats::RunSpeedTest::Start{Parameters()});
    stats::DoSpeedRun::Results fast = RunRecord(0, 1000, 0);
    // 1000 bytes in 800 microseconds are 1250000 bytes a second; the 0 ms of the record would give
    // no speed.
    fast.result.time_us = 800;
    handler(Clock::now(), fast);
    stats::DoSpeedRun::Results slower = RunRecord(1, 1000, 2);
    // 1000 bytes in 2500 microseconds are 400000 bytes a second. Reckoned from the whole 2 ms it
    // would be 500000, so this shows that the microseconds take precedence. The average is
    // (1250000 + 400000) / 2 = 825000.
    slower.result.time_us = 2500;
    handler(Clock::now(), slower);
    handler(Clock::now(), stats::RunSpeedTest::Results{});
    EXPECT_EQ(Rows(path, "SELECT run_num, time_ms, speed_bytes_per_sec FROM speed_run ORDER BY run_num"),
              "0|0|1250000.0\n1|2|400000.0\n");
    EXPECT_EQ(Rows(path, "SELECT num_speeds, avg_speed_bytes_per_sec FROM speed_test"), "2|825000.0\n");
}

TEST(SpeedTestDatabase, RecordsBeforeAnyTestAndSingleRuns) {
    test::TempDir dir;
    const std::string path = dir / "results.db";
    SqliteHandler handler(path);
    // Without a Start there is no test row to attach these records to, so they are dropped without
    // an error.
    handler(Clock::now(), stats::DoPodCheck::Results{{}, Pod("protected", "p1")});
    handler(Clock::now(), RunRecord(0, 1000, 10));
    handler(Clock::now(), stats::RunSpeedTest::Results{});
    EXPECT_EQ(Rows(path, "SELECT count(*) FROM speed_test; SELECT count(*) FROM speed_run;"), "0\n0\n");
    handler(Clock::now(), stats::RunSpeedTest::Start{Parameters()});
    handler(Clock::now(), RunRecord(0, 1000, 10));
    handler(Clock::now(), stats::RunSpeedTest::Results{});
    // protected is NULL because no pod check followed this Start; the one handled earlier is not
    // carried over. A single run of 1000 bytes in 10 ms gives 100000, with a variance and an error
    // of 0.
    EXPECT_EQ(Rows(path,
                   "SELECT proxy, comment, quote(protected), num_speeds, avg_speed_bytes_per_sec, "
                   "speed_variance, speed_error_pct FROM speed_test"),
              "||NULL|1|100000.0|0.0|0.0\n");
}

TEST(SpeedTestDatabase, HomeDirectoryInThePath) {
    const std::string home = ExpandHome("~");
    EXPECT_FALSE(home.empty());
    EXPECT_EQ(ExpandHome("~/r.db"), home + "/r.db");
    // A backslash after the tilde is accepted as well and becomes a slash.
    EXPECT_EQ(ExpandHome("~\\r.db"), home + "/r.db");
    // A tilde followed by a name is not expanded, so the path stays as given.
    EXPECT_EQ(ExpandHome("~other/r.db"), "~other/r.db");
    EXPECT_EQ(ExpandHome("/tmp/r.db"), "/tmp/r.db");
}

TEST(SpeedTestDatabase, LockedFileIsWaitedForAndNeverEndsTheTest) {
    test::TempDir dir;
    const std::string path = dir / "shared.db";
    // The lock below lasts 1500 ms, longer than the first wait of 200 ms and well within the
    // second of 10 seconds, so storing has to try again and then succeed. The handler comes first
    // because the other connection opens the file without creating it.
    SqliteHandler handler(path, DatabaseWaits{std::chrono::milliseconds(200), std::chrono::seconds(10)});
    SQLite::Database other(path, SQLite::OPEN_READWRITE);
    // EXCLUSIVE takes the lock at once; a plain BEGIN would wait for the first statement.
    other.exec("BEGIN EXCLUSIVE");
    std::thread release([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        other.exec("COMMIT");
    });
    WriteTest(handler, "protected");
    // The thread uses the other connection, so this one must not touch it before the join.
    release.join();
    EXPECT_EQ(Rows(path, "SELECT count(*), max(num_speeds) FROM speed_test; SELECT count(*) FROM speed_run;"),
              "1|2\n3\n");

    // A lock that outlasts the retries: nothing of the test is written, nothing is thrown.
    SqliteHandler impatient(path, DatabaseWaits{std::chrono::milliseconds(50), std::chrono::milliseconds(300)});
    other.exec("BEGIN EXCLUSIVE");
    testing::internal::CaptureStderr();
    // Nobody releases the lock meanwhile, so the 300 ms run out. The failure goes to the error
    // output and not to the caller.
    EXPECT_NO_THROW(WriteTest(impatient, "protected"));
    const std::string errors = testing::internal::GetCapturedStderr();
    other.exec("COMMIT");
    EXPECT_NE(errors.find("Could not store the speed test in " + path), std::string::npos) << errors;
    // The counts are those of the first test, so no part of the second was stored.
    EXPECT_EQ(Rows(path, "SELECT count(*) FROM speed_test; SELECT count(*) FROM speed_run;"), "1\n3\n");
}

TEST(SpeedTestDatabase, OtherDatabaseFailuresAreThrown) {
    test::TempDir dir;
    // SQLite creates a missing file but not a missing directory, so opening fails.
    EXPECT_THROW(SqliteHandler(dir / "missing-dir/r.db"), std::exception);
    const std::string path = dir / "foreign.db";
    // The table has the right name but lacks the columns. The constructor accepts such a file; the
    // failure comes with the first record to be stored, and unlike a lock it is thrown.
    test::RunCommand("sqlite3 " + test::ShellQuote(path) + " 'CREATE TABLE speed_test (id INTEGER PRIMARY KEY);'");
    SqliteHandler handler(path);
    EXPECT_THROW(handler(Clock::now(), stats::RunSpeedTest::Start{Parameters()}), std::exception);
}

}  // namespace
}  // namespace veyra::speedtest::handlers
