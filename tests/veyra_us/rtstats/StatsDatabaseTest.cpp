// The statistics file: creation (owner-only), the upgrade steps from files made by the sqlite3
// shell at older, newer and impossible versions, the reset of a file that cannot be upgraded, a file
// locked by another process, the write queue and the records posted to it, and the time text.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "StatsFakes.h"
#include "support/TraceCapture.h"
#include "veyra_us/rtstats/DBRTStatsComponent.h"
#include "veyra_us/rtstats/StatsDatabase.h"
#include "veyra_us/rtstats/StatsHandlers.h"
#include "veyra_us/rtstats/StatsWriteQueue.h"

namespace veyra {
namespace {

using namespace std::chrono;
using test::Sql;
using test::SqlValue;

// Tables and rows as the agent left them at schema version 9.
const char* kVersion9 =
    "CREATE TABLE tunnel_packet (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TIMESTAMP NOT NULL, in_size "
    "NUMBER NOT NULL, in_count NUMBER NOT NULL, out_size NUMBER NOT NULL, out_count NUMBER NOT NULL);"
    "CREATE TABLE tunnel_connection (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, tunnel_id INTEGER NOT NULL, "
    "connect_time TIMESTAMP NOT NULL, protocol TEXT NOT NULL, datacenter_ip TEXT NOT NULL, datacenter_name TEXT NOT "
    "NULL, user TEXT NOT NULL, proxy TEXT NOT NULL, local_ip TEXT NOT NULL, disconnect_time TIMESTAMP, tunnel_ip TEXT);"
    "CREATE TABLE pending_events (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TIMESTAMP NOT NULL, type TEXT "
    "NOT NULL, fields TEXT NOT NULL, vals TEXT NOT NULL);"
    "INSERT INTO tunnel_packet (time, in_size, in_count, out_size, out_count) VALUES "
    "('2024-05-01 10:00:00.000', 100, 2, 300, 4);"
    "INSERT INTO tunnel_connection (tunnel_id, connect_time, protocol, datacenter_ip, datacenter_name, user, proxy, "
    "local_ip) VALUES (3, '2024-05-01 10:00:00.000', 'UDP', '192.0.2.1', 'dc1', 'alice', '', '10.0.0.2');"
    "INSERT INTO pending_events (time, type, fields, vals) VALUES ('2024-05-01 10:00:00.000', 'e', 'f', 'v');"
    "PRAGMA user_version = 9;";

// Version 13 whose tunnel_packet already has the column of step 14 (the version was not recorded).
const std::string kVersion13WithStep14Column =
    std::string(kVersion9) +
    "ALTER TABLE tunnel_packet ADD COLUMN in_accl_size NUMBER NOT NULL DEFAULT 0;"
    "ALTER TABLE tunnel_packet ADD COLUMN out_accl_size NUMBER NOT NULL DEFAULT 0;"
    "CREATE TABLE event_kvp (id TEXT PRIMARY KEY NOT NULL, value TEXT);"
    "ALTER TABLE tunnel_packet ADD COLUMN tunnel_conn_id INTEGER NOT NULL DEFAULT -1;"
    "PRAGMA user_version = 13;";

class StatsDatabaseTest : public ::testing::Test {
protected:
    std::string Path() const { return m_dir / "veyra.stats"; }
    std::string Make(const std::string& statements) {
        const std::string out = Sql(Path(), statements);
        EXPECT_EQ(out, "") << statements;
        return Path();
    }
    std::string Schema() const { return Sql(Path(), ".schema"); }
    std::unique_ptr<DBRTStatsComponent> Component(milliseconds busy = util::kStatsBusyTimeout) {
        StatsComponentOptions options;
        options.path = Path();
        options.busyTimeout = busy;
        return std::make_unique<DBRTStatsComponent>(std::move(options));
    }
    // A component that waits briefly on a locked file, retries often and keeps at most four writes
    // waiting.
    std::unique_ptr<DBRTStatsComponent> FourWaitingWrites() {
        StatsComponentOptions options;
        options.path = Path();
        options.busyTimeout = milliseconds(100);
        options.writeRetryPeriod = milliseconds(50);
        options.maxWaitingWrites = 4;
        return std::make_unique<DBRTStatsComponent>(std::move(options));
    }

    test::TempDir m_dir;
};

// The file grows with every new name that is snooped; the memory the connection keeps of it does not.
TEST_F(StatsDatabaseTest, TheMemoryKeptOfTheFileStaysBoundedAsNewNamesArrive) {
    const auto database = util::GetDatabasePointer(Path());
    ASSERT_TRUE(database);
    rtstats::DNSSnoopedHandler snooped(database);
    database->exec("BEGIN;");
    for (int i = 0; i < 40000; ++i)
        snooped(std::chrono::system_clock::now(),
                RTStatsComponent::SnoopedDNSPair{"name" + std::to_string(i) + ".web.example.test", "198.51.100.2"});
    database->exec("COMMIT;");
    EXPECT_EQ(Sql(Path(), "SELECT COUNT(*) FROM support_snooping;"), "40000\n");
    int used = 0, highest = 0;
    ASSERT_EQ(sqlite3_db_status(database->getHandle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0), SQLITE_OK);
    std::printf("[ figures ] 40,000 snooped names: file %ju KiB, cache %d KiB\n",
                static_cast<uintmax_t>(std::filesystem::file_size(Path()) / 1024), used / 1024);
    EXPECT_GT(std::filesystem::file_size(Path()), 2u * 1024 * 1024);
    EXPECT_LE(used, (util::kStatsCacheKiB + 64) * 1024);
}

// The pairs kept are bounded while new names arrive: those seen longest ago go, a pair seen again
// stays.
TEST_F(StatsDatabaseTest, SnoopedPairsAreBoundedInRowsWhileNewNamesArrive) {
    const auto database = util::GetDatabasePointer(Path());
    ASSERT_TRUE(database);
    rtstats::DNSSnoopedHandler snooped(database, 1000);
    const auto start = std::chrono::system_clock::now() - std::chrono::hours(1);
    const auto pair = [](int i) {
        return RTStatsComponent::SnoopedDNSPair{"n" + std::to_string(i) + ".example.test", "198.51.100.2"};
    };
    database->exec("BEGIN;");
    for (int i = 0; i < 5000; ++i) {
        snooped(start + std::chrono::milliseconds(i), pair(i));
        if (i % 100 == 0) snooped(start + std::chrono::milliseconds(i), pair(0));  // seen again and again
    }
    database->exec("COMMIT;");
    const int rows = std::stoi(Sql(Path(), "SELECT COUNT(*) FROM support_snooping;"));
    EXPECT_LE(rows, 1010);
    EXPECT_GE(rows, 1000);
    EXPECT_EQ(Sql(Path(), "SELECT COUNT(*) FROM support_snooping WHERE domain = 'n4999.example.test';"), "1\n");
    EXPECT_EQ(Sql(Path(), "SELECT COUNT(*) FROM support_snooping WHERE domain = 'n0.example.test';"), "1\n");
    EXPECT_EQ(Sql(Path(), "SELECT COUNT(*) FROM support_snooping WHERE domain = 'n3000.example.test';"), "0\n");
}

TEST_F(StatsDatabaseTest, AMissingFileIsCreatedOwnerOnlyAtTheCurrentSchema) {
    const mode_t saved = ::umask(022);
    const auto database = util::GetDatabasePointer(Path());
    ::umask(saved);
    ASSERT_TRUE(database);
    struct stat info {};
    ASSERT_EQ(::stat(Path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(SqlValue(Path(), "PRAGMA user_version;"), "16");
    EXPECT_EQ(Schema(), test::ReadFile(VEYRA_SOURCE_DIR "/tests/veyra_us/rtstats/schema-16.txt"));
    EXPECT_EQ(Schema().find("pmtu_requests"), std::string::npos);
}

TEST_F(StatsDatabaseTest, AnExistingFileReadableByOthersIsMadeOwnerOnly) {
    Make(kVersion9);
    ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
    ASSERT_TRUE(util::GetDatabasePointer(Path()));
    struct stat info {};
    ASSERT_EQ(::stat(Path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(StatsDatabaseTest, Version9RunsTheLaterStepsAndGivesOldRowsTheDefaults) {
    Make(kVersion9);
    ASSERT_TRUE(util::GetDatabasePointer(Path()));
    EXPECT_EQ(SqlValue(Path(), "PRAGMA user_version;"), "16");
    EXPECT_EQ(Sql(Path(),
                  "SELECT time, in_size, in_count, out_size, out_count, in_accl_size, out_accl_size, "
                  "tunnel_conn_id FROM tunnel_packet;"),
              "2024-05-01 10:00:00.000|100|2|300|4|0|0|-1\n");
    EXPECT_EQ(Sql(Path(), "SELECT tunnel_id, user, conn_uuid, region, port FROM tunnel_connection;"), "3|alice|||0\n");
    EXPECT_EQ(SqlValue(Path(), "SELECT count(*) FROM pending_events;"), "1");
    // The columns of steps 10 to 16 are declared as in a new file.
    EXPECT_NE(Schema().find("in_accl_size NUMBER NOT NULL DEFAULT 0, out_accl_size NUMBER NOT NULL DEFAULT 0, "
                            "tunnel_conn_id INTEGER NOT NULL DEFAULT -1)"),
              std::string::npos);
}

TEST_F(StatsDatabaseTest, NewerVersionsAreUsedUnchanged) {
    for (const char* version : {"16", "20"}) {
        SCOPED_TRACE(version);
        std::filesystem::remove(Path());
        Make(std::string("CREATE TABLE kept (x); PRAGMA user_version = ") + version + ";");
        const std::string before = Schema();
        ASSERT_TRUE(util::GetDatabasePointer(Path()));
        EXPECT_EQ(Schema(), before);
        EXPECT_EQ(SqlValue(Path(), "PRAGMA user_version;"), version);
    }
}

TEST_F(StatsDatabaseTest, ANegativeVersionHandsOutNoDatabaseAndWritersSaySo) {
    Make("PRAGMA user_version = -3;");
    test::TraceCapture trace;
    EXPECT_FALSE(util::GetDatabasePointer(Path()));
    EXPECT_EQ(trace.Count("Invalid database schema version: -2"), 1u);
    EXPECT_EQ(trace.Count("No dB pointer"), 1u);

    // The component runs without a database: every write logs its failure, the file stays as it was.
    auto component = Component();
    EXPECT_TRUE(component->IsDatabaseOpen());
    EXPECT_FALSE(component->GetDatabase());
    component->Start();
    util::LogStats(RTStatsComponent::IPSLATimingInfo{"eu", 10, 20});
    component->Stop();
    EXPECT_EQ(trace.Count("Could not INSERT into ipsla_timings table : Empty database pointer"), 1u);
    EXPECT_EQ(SqlValue(Path(), "PRAGMA user_version;"), "-3");
}

TEST_F(StatsDatabaseTest, AFileThatCannotBeUpgradedIsResetWithItsJournals) {
    Make(kVersion13WithStep14Column);
    EXPECT_THROW(util::GetDatabasePointer(Path()), std::exception);
    EXPECT_EQ(SqlValue(Path(), "PRAGMA user_version;"), "13");
    for (const char* suffix : {"-journal", "-wal", "-shm"}) test::WriteFile(Path() + suffix, "left over");

    test::TraceCapture trace;
    auto component = Component();
    EXPECT_TRUE(component->IsDatabaseOpen());
    EXPECT_EQ(trace.Count("GetDatabasePointer threw an exception: duplicate column name: tunnel_conn_id"), 1u);
    EXPECT_EQ(SqlValue(Path(), "PRAGMA user_version;"), "16");
    EXPECT_EQ(SqlValue(Path(), "SELECT count(*) FROM tunnel_packet;"), "0");
    EXPECT_EQ(SqlValue(Path(), "SELECT count(*) FROM pending_events;"), "0");
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        EXPECT_FALSE(std::filesystem::exists(Path() + suffix)) << suffix;
}

TEST_F(StatsDatabaseTest, AFileThatIsNoDatabaseIsReplacedByANewOne) {
    std::string junk;
    for (int i = 0; i < 200; ++i) junk += "this is not a database ";
    test::WriteFile(Path(), junk);
    test::TraceCapture trace;
    auto component = Component();
    EXPECT_TRUE(component->IsDatabaseOpen());
    EXPECT_EQ(trace.Count("file is not a database"), 1u);
    EXPECT_EQ(SqlValue(Path(), "PRAGMA user_version;"), "16");
}

// Another program (the speed-test tool writing its rows) holding the file exclusively: the sqlite3
// shell in a transaction of its own, until Release.
class FileHolder {
public:
    explicit FileHolder(const std::string& path) {
        m_shell = ::popen(("sqlite3 -batch " + test::ShellQuoted(path) + " > /dev/null 2>&1").c_str(), "w");
        if (!m_shell) return;
        // The shell waits for the lock instead of failing when a probe below reads at the moment it begins.
        std::fputs(
            ".timeout 5000\nBEGIN EXCLUSIVE;\nCREATE TABLE IF NOT EXISTS holder (x);\nINSERT INTO holder VALUES (1);\n",
            m_shell);
        std::fflush(m_shell);
        const auto deadline = steady_clock::now() + seconds(10);
        while (Sql(path, "SELECT count(*) FROM sqlite_master;").find("locked") == std::string::npos &&
               steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(20));
    }
    ~FileHolder() { Release(); }
    bool Holding() const { return m_shell != nullptr; }
    void Release() {
        if (!m_shell) return;
        std::fputs("ROLLBACK;\n.quit\n", m_shell);
        ::pclose(m_shell);
        m_shell = nullptr;
    }

private:
    FILE* m_shell = nullptr;
};

// Waits (on the component's own count) until no write waits any more.
bool WaitUntilWritten(DBRTStatsComponent& component) {
    const auto deadline = steady_clock::now() + seconds(30);
    while (component.WaitingWrites() > 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    return component.WaitingWrites() == 0;
}

RTStatsComponent::TunConnectionStats LockedConnection(uint32_t tunnelId) {
    RTStatsComponent::TunConnectionStats record;
    record.tunnelId = tunnelId;
    record.protocol = "TCP";
    record.user = "bob";
    return record;
}

TEST_F(StatsDatabaseTest, AFileLockedAtTheStartIsLeftAloneAndTheWritesWaitUntilItIsFree) {
    Make(kVersion9);
    FileHolder holder(Path());
    ASSERT_TRUE(holder.Holding());

    // The component stays (the orchestrator keeps it) and its writes wait, in order.
    StatsComponentOptions options;
    options.path = Path();
    options.busyTimeout = milliseconds(100);
    options.writeRetryPeriod = milliseconds(50);
    auto component = std::make_unique<DBRTStatsComponent>(std::move(options));
    EXPECT_TRUE(component->IsDatabaseOpen());
    component->Start();
    util::LogStats(LockedConnection(4));
    util::LogStats(RTStatsComponent::TunDisconnectionStats{4});
    for (uint32_t i = 0; i < 3; ++i) util::LogStats(RTStatsComponent::IPSLATimingInfo{"eu", i, 20});
    EXPECT_EQ(component->WaitingWrites(), 5u);

    holder.Release();
    ASSERT_TRUE(WaitUntilWritten(*component));
    // The file was upgraded once free, not replaced (its pending event is still there; its old traffic
    // rows went with the age purge); the writes came in their order.
    EXPECT_EQ(SqlValue(Path(), "PRAGMA user_version;"), "16");
    EXPECT_EQ(Sql(Path(), "SELECT type, vals FROM pending_events;"), "e|v\n");
    EXPECT_EQ(Sql(Path(), "SELECT tunnel_id, user, disconnect_time IS NOT NULL FROM tunnel_connection ORDER BY id;"),
              "4|bob|1\n");
    EXPECT_EQ(Sql(Path(), "SELECT tunnel_response_ms FROM ipsla_timings ORDER BY id;"), "0\n1\n2\n");
    component->Stop();
}

TEST_F(StatsDatabaseTest, WritesThatMeetALockWhileRunningWaitBoundedUntilItGoes) {
    auto component = FourWaitingWrites();
    ASSERT_TRUE(component->IsDatabaseOpen());
    component->Start();
    util::LogStats(RTStatsComponent::IPSLATimingInfo{"before", 1, 1});
    {
        test::TraceCapture trace;
        FileHolder holder(Path());
        ASSERT_TRUE(holder.Holding());
        for (uint32_t i = 0; i < 6; ++i) util::LogStats(RTStatsComponent::IPSLATimingInfo{"during", i, 2});
        // At most four wait: the two newest went.
        EXPECT_EQ(component->WaitingWrites(), 4u);
        holder.Release();
        ASSERT_TRUE(WaitUntilWritten(*component));
        EXPECT_EQ(trace.Count("Statistics database was locked too long: 2 writes dropped, at most 4 wait"), 1u);
    }
    util::LogStats(RTStatsComponent::IPSLATimingInfo{"after", 9, 3});
    EXPECT_EQ(Sql(Path(), "SELECT region, tunnel_response_ms FROM ipsla_timings ORDER BY id;"),
              "before|1\nduring|0\nduring|1\nduring|2\nduring|3\nafter|9\n");
    component->Stop();
}

// An application's check whose write the full queue dropped holds nothing back: its next check,
// once the queue has room again, is written (not taken for one whose write still waits).
TEST_F(StatsDatabaseTest, AnApplicationCheckWhoseWriteWasDroppedIsWrittenAtItsNextCheck) {
    auto component = FourWaitingWrites();
    ASSERT_TRUE(component->IsDatabaseOpen());
    component->Start();
    {
        FileHolder holder(Path());
        ASSERT_TRUE(holder.Holding());
        for (uint32_t i = 0; i < 4; ++i) util::LogStats(RTStatsComponent::IPSLATimingInfo{"during", i, 2});
        ASSERT_EQ(component->WaitingWrites(), 4u);
        // The queue is full: these checks' writes are dropped.
        util::LogStats(RTStatsComponent::AppBypassCheckInfo{"/opt/dropped"});
        util::LogStats(RTStatsComponent::AppBypassCheckInfo{"/opt/dropped"});
        EXPECT_EQ(component->WaitingWrites(), 4u);
        holder.Release();
        ASSERT_TRUE(WaitUntilWritten(*component));
    }
    util::LogStats(RTStatsComponent::AppBypassCheckInfo{"/opt/dropped"});
    component->FlushWrites();
    ASSERT_TRUE(WaitUntilWritten(*component));
    EXPECT_EQ(Sql(Path(), "SELECT app_bypass_checked FROM support_applications;"), "/opt/dropped\n");
    component->Stop();
}

TEST_F(StatsDatabaseTest, RecordsOnAConnectionsWayNeverWaitForALockedFileAndLandOnceItIsFree) {
    StatsComponentOptions options;
    options.path = Path();
    // A sender that met the lock itself would wait this long for it.
    options.busyTimeout = seconds(30);
    options.writeRetryPeriod = milliseconds(50);
    auto component = std::make_unique<DBRTStatsComponent>(std::move(options));
    ASSERT_TRUE(component->IsDatabaseOpen());
    component->Start();
    {
        FileHolder holder(Path());
        ASSERT_TRUE(holder.Holding());
        const auto start = steady_clock::now();
        util::LogStats(RTStatsComponent::AppBypassCheckInfo{"/usr/bin/curl"});
        util::LogStats(RTStatsComponent::SnoopedDNSPair{"example.com", "192.0.2.9"});
        util::LogStats(RTStatsComponent::AppBypassCheckInfo{"/usr/bin/wget"});
        EXPECT_LT(steady_clock::now() - start, seconds(15));
        EXPECT_EQ(component->WaitingWrites(), 3u);
        holder.Release();
        ASSERT_TRUE(WaitUntilWritten(*component));
    }
    EXPECT_EQ(Sql(Path(), "SELECT app_bypass_checked FROM support_applications ORDER BY app_bypass_checked;"),
              "/usr/bin/curl\n/usr/bin/wget\n");
    EXPECT_EQ(Sql(Path(), "SELECT domain, ip FROM support_snooping;"), "example.com|192.0.2.9\n");
    // Posted just before the stop: in the file all the same.
    for (int i = 0; i < 200; ++i) util::LogStats(RTStatsComponent::AppBypassCheckInfo{"/opt/app" + std::to_string(i)});
    component->Stop();
    EXPECT_EQ(SqlValue(Path(), "SELECT count(*) FROM support_applications;"), "202");
}

TEST(StatsWriteQueue, PostedWritesRunInOrderOnItsThreadAndWaitBoundedBehindASlowOne) {
    rtstats::StatsWriteQueue queue(nullptr, milliseconds(50), 4);
    std::mutex lock;
    std::vector<int> ran;
    std::vector<bool> onCaller;
    const auto caller = std::this_thread::get_id();
    const auto write = [&](int n) {
        return [&, n] {
            std::lock_guard guard(lock);
            ran.push_back(n);
            onCaller.push_back(std::this_thread::get_id() == caller);
        };
    };
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    queue.Post([&, released] {
        started.set_value();
        released.wait();
        write(0)();
    });
    started.get_future().wait();
    test::TraceCapture trace;
    queue.Post(write(1));
    queue.Submit(write(2));  // behind the posted ones, not beside them
    queue.Post(write(3));
    queue.Post(write(4));  // the slow one, 1, 2 and 3 wait: full, dropped
    EXPECT_EQ(queue.Waiting(), 4u);
    release.set_value();
    queue.Flush();
    EXPECT_EQ(queue.Waiting(), 0u);
    queue.Submit(write(5));  // nothing waits: at once, on the caller's thread
    std::lock_guard guard(lock);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 5}));
    EXPECT_EQ(onCaller, (std::vector<bool>{false, false, false, false, true}));
    EXPECT_EQ(trace.Count("1 writes dropped, at most 4 wait"), 1u);
}

TEST(StatsTimeText, WholeMillisecondsInUtc) {
    using util::FormatStatsTime;
    using util::ParseStatsTime;
    const auto at = [](const char* text) { return ParseStatsTime(text); };
    const system_clock::time_point base = test::Utc(2024, 5, 1, 12, 34, 56);
    EXPECT_EQ(FormatStatsTime(base + microseconds(789999)), "2024-05-01 12:34:56.789");
    EXPECT_EQ(FormatStatsTime(base), "2024-05-01 12:34:56.000");
    EXPECT_EQ(FormatStatsTime(system_clock::time_point{}), "1970-01-01 00:00:00.000");
    struct Case {
        const char* text;
        system_clock::time_point expected;
    };
    const Case cases[] = {
        {"2024-05-01 12:34:56.789", base + milliseconds(789)},
        {"2024-05-01 12:34:56", base},
        {"2024-05-01 12:34:56.789999", base + microseconds(789999)},
        {"", system_clock::time_point{}},
        {"yesterday", system_clock::time_point{}},
        {"2024-05-01 12:34:56 and more", system_clock::time_point{}},
        {"2024-13-01 12:34:56", system_clock::time_point{}},
        // The date library leaves its seconds number unset when the time of day is cut short or
        // holds no number, and converts it all the same (the sanitizer builds stop there).
        {"2024-05-01 12:34:", system_clock::time_point{}},
        {"2024-05-01 12:34:xx", system_clock::time_point{}},
        {"2024-05-01 xx", system_clock::time_point{}},
        {"2024-05-01 123:4:5", system_clock::time_point{}},
        {"2024-02-30 xx", system_clock::time_point{}},
        {"2024-05-01 12:34:.5", base - seconds(56) + milliseconds(500)},
        {"2024-05-0112:34:56", base},
    };
    for (const Case& c : cases) EXPECT_EQ(at(c.text), c.expected) << c.text;
    EXPECT_EQ(util::StatsDayText(19844), "2024-05-01 00:00:00.000");
}

TEST(StatsTimeText, ColumnsReadAsTimePoints) {
    test::TempDir dir;
    const auto database = util::GetDatabasePointer(dir / "veyra.stats");
    ASSERT_TRUE(database);
    SQLite::Statement query(*database,
                            "SELECT '2024-05-01 12:34:56', NULL, 'nonsense', DATETIME('2024-05-01 12:34:56.789');");
    ASSERT_TRUE(query.executeStep());
    const system_clock::time_point base = test::Utc(2024, 5, 1, 12, 34, 56);
    EXPECT_EQ(util::ColumnTime(query, 0), base);
    EXPECT_EQ(util::ColumnTime(query, 1), system_clock::time_point{});
    EXPECT_EQ(util::ColumnTime(query, 2), system_clock::time_point{});
    EXPECT_EQ(util::ColumnTime(query, 3), base);
}

}  // namespace
}  // namespace veyra
