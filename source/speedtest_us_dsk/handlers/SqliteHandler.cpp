/*
 * Turns the records of a speed test into rows of two SQLite tables. The start record inserts the
 * speed_test row and keeps its id; the pod check and the final results update that row, and a
 * finished run adds a speed_run row pointing to it. Speeds of successful runs gather in the
 * statistics between the start and the results. Statements go through Write, which tries again
 * while the file is locked. A later record that finds no current test id is logged and dropped.
 */
#include "speedtest_us_dsk/handlers/SqliteHandler.h"

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "logging/TraceLog.h"
#include "speedtest_us_dsk/Interruption.h"
#include "speedtest_us_dsk/SpeedTestRequest.h"

namespace veyra::speedtest::handlers {

using namespace logging;

namespace {

// The columns from protected onwards may be NULL because the row is inserted at the start and they
// are filled in by later records. An existing table is left as it is, so a column added here does
// not reach files created earlier.
constexpr const char* kCreateSpeedTest =
    "CREATE TABLE IF NOT EXISTS speed_test (  id                      INTEGER   PRIMARY KEY AUTOINCREMENT NOT NULL,"
    "  time                    TIMESTAMP NOT NULL,  user_agent              TEXT      NOT NULL,  num_runs          "
    "      NUMBER    NOT NULL,  test_file               TEXT      NOT NULL,  proxy                   TEXT      NOT "
    "NULL,  protection              NUMBER    NOT NULL,  comment                 TEXT      NOT NULL,  protected      "
    "         BOOLEAN,  egress                  TEXT,  pod                     TEXT,  num_speeds              NUMBER,  "
    "avg_speed_bytes_per_sec REAL,  speed_variance          REAL,  speed_error_pct         REAL);";
constexpr const char* kCreateSpeedRun =
    "CREATE TABLE IF NOT EXISTS speed_run (  id                  INTEGER   PRIMARY KEY AUTOINCREMENT NOT NULL,  "
    "test_id             INTEGER   NOT NULL,  run_num             INTEGER   NOT NULL,  error_code          INTEGER   "
    "NOT NULL,  size_bytes          INTEGER   NOT NULL,  time_ms             INTEGER   NOT NULL,  speed_bytes_per_sec "
    "REAL      NOT NULL,  FOREIGN KEY(test_id) REFERENCES speed_test(id));";
// The order of the columns fixes the bind indices 1 to 7 used in the start handler; change both
// together.
constexpr const char* kInsertTest =
    "INSERT INTO speed_test (time, user_agent, num_runs, test_file, proxy, protection, comment)            VALUES     "
    "(?,    ?,          ?,        ?,         ?,     ?,          ?);";
constexpr const char* kUpdatePod = "UPDATE speed_test SET protected = ?, egress = ?, pod = ? WHERE id = ?;";
constexpr const char* kInsertRun =
    "INSERT INTO speed_run (test_id, run_num, error_code, size_bytes, time_ms, speed_bytes_per_sec)             "
    "VALUES    (?,       ?,       ?,          ?,          ?,       ?);";
constexpr const char* kUpdateResults =
    "UPDATE speed_test SET num_speeds = ?, avg_speed_bytes_per_sec = ?, speed_variance = ?, speed_error_pct = ? "
    "WHERE id = ?;";

// Asks the password database for the effective user instead of reading the environment. The result
// is empty when the user has no entry, and ExpandHome then leaves the path unchanged.
std::string HomeDirectory() {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir) return entry->pw_dir;
    return {};
}

// The path in double quotes, a double quote or backslash in it preceded by a backslash.
std::string Quoted(const std::string& path) {
    std::string out = "\"";
    for (const char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// With the home directory /home/u, "~/a.db" becomes "/home/u/a.db", while "~bob/a.db" is returned
// as it is.
std::string ExpandHome(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const std::string home = HomeDirectory();
    if (home.empty()) return path;
    if (path == "~") return home;
    // The path is longer than "~" here, so index 1 exists. The separator is cut off as well,
    // because appending a path that begins with "/" would replace the home directory instead of
    // extending it.
    if (path[1] == '/' || path[1] == '\\') return (std::filesystem::path(home) / path.substr(2)).string();
    return path;
}

// The connection is configured before the tables are created, so that the very first statements
// already run with the schema limits and the busy timeout.
SqliteHandler::SqliteHandler(const std::string& path, DatabaseWaits waits) : m_path(ExpandHome(path)), m_waits(waits) {
    VEYRA_TRACE(eLogInfo, "Outputting to SQLite database at %s", Quoted(m_path).c_str());
    m_database = std::make_shared<util::Database>(m_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    sqlite3_extended_result_codes(m_database->getHandle(), 1);
    // The file is data, never code: nothing defined in its schema runs with the tool's rights.
    sqlite3_db_config(m_database->getHandle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(m_database->getHandle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    m_database->setBusyTimeout(static_cast<int>(m_waits.busyTimeout.count()));
    const auto database = m_database;
    const auto create = [&database] {
        database->exec(kCreateSpeedTest);
        database->exec(kCreateSpeedRun);
    };
    // Without its tables the handler could store nothing, so here a lasting lock is an error,
    // while the record handlers go on after one. Other database errors leave Write as exceptions.
    if (!Write("create the tables", create)) throw std::runtime_error("The database " + m_path + " stays locked");
}

// Each try runs the whole callable anew, so it has to prepare and bind its own statement and must
// not change state that a second run would change twice. Errors other than a lock conflict pass to
// the caller at once.
template <typename Statement>
bool SqliteHandler::Write(const char* what, Statement&& statement) {
    // The limit is checked only after a failed try, so the statement runs at least once. With the
    // default waits, tries that each block for the full 5 s and pause 0.1 s fail at 5 s, 10.1 s
    // and so on, and the twelfth, at about 61.1 s, is the last.
    const auto giveUp = std::chrono::steady_clock::now() + m_waits.retryFor;
    for (;;) {
        try {
            statement();
            return true;
        } catch (const std::exception& error) {
            if (!util::IsLockConflict(error)) throw;
            // An interrupted tool does not wait out the lock: it is on its way out.
            if (std::chrono::steady_clock::now() >= giveUp || InterruptSignal() != 0) {
                std::cerr << "Could not " << what << " in " << m_path << ": " << error.what() << std::endl;
                return false;
            }
            VEYRA_TRACE(eLogWarning, "The database is locked (%s), trying again", error.what());
            // A lock error can come back without the busy timeout having been waited out; the
            // pause keeps the loop from spinning then.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

void SqliteHandler::operator()(TimeStamp time, const stats::RunSpeedTest::Start& record) {
    const auto database = util::CheckedDatabase(m_database);
    const auto& parameters = record.parameters;
    int64_t id = 0;
    const bool written = Write("store the speed test", [&] {
        SQLite::Statement insert(*database, kInsertTest);
        util::BindTime(insert, 1, time);
        insert.bind(2, UserAgentResolver::GetUserAgent());
        insert.bind(3, static_cast<int64_t>(parameters.num_runs));
        insert.bind(4, FileText(parameters.file));
        insert.bind(5, ProxyToString(parameters.connection.proxy));
        insert.bind(6, static_cast<int32_t>(parameters.protection));
        insert.bind(7, parameters.comment);
        insert.exec();
        // The last row id belongs to the connection and changes with its next insert, so it is
        // read right after this one.
        id = database->getLastInsertRowid();
    });
    // A test whose row could not be written gets none of its later rows either: they would
    // otherwise land on the previous test's row.
    m_testId = written ? id : 0;
    // Done even when the row was not written, so that speeds left from a test that never reached
    // its results do not enter the next mean.
    m_statistics.Reset();
}

void SqliteHandler::operator()(TimeStamp, const stats::DoPodCheck::Results& record) {
    if (m_testId == 0) {
        VEYRA_TRACE(eLogError, "Incorrect handler execution order of pod check");
        return;
    }
    const auto database = util::CheckedDatabase(m_database);
    (void)Write("store the protection state", [&] {
        SQLite::Statement update(*database, kUpdatePod);
        // Only the exact status "protected" is stored as 1; any other text counts as 0.
        update.bind(1, static_cast<int64_t>(record.pod.status == "protected" ? 1 : 0));
        update.bind(2, record.pod.sourceIp);
        util::BindOptional(update, 3, record.pod.pod);
        update.bind(4, m_testId);
        update.exec();
    });
}

void SqliteHandler::operator()(TimeStamp, const stats::DoSpeedRun::Results& record) {
    if (m_testId == 0) {
        VEYRA_TRACE(eLogError, "Incorrect handler execution order of speed run");
        return;
    }
    const auto database = util::CheckedDatabase(m_database);
    double speed = 0;
    // A failed run still gets its row, with speed 0, but stays out of the statistics. Runs of 100,
    // a failure and 300 give three rows, a count of 2 and a mean of 200.
    if (!record.error) {
        speed = SpeedOf(record.result);
        // Added outside the callable, since a retry would otherwise count the speed twice. A run
        // whose row cannot be written still counts towards the mean.
        m_statistics.Add(speed);
    }
    (void)Write("store the run", [&] {
        SQLite::Statement insert(*database, kInsertRun);
        insert.bind(1, m_testId);
        insert.bind(2, static_cast<int64_t>(record.run));
        insert.bind(3, static_cast<int32_t>(record.result.error.value()));
        insert.bind(4, record.result.size_bytes);
        insert.bind(5, record.result.time_ms);
        insert.bind(6, speed);
        insert.exec();
    });
}

void SqliteHandler::operator()(TimeStamp, const stats::RunSpeedTest::Results&) {
    if (m_testId == 0) {
        VEYRA_TRACE(eLogError, "Incorrect handler execution order of speed results");
        m_statistics.Reset();
        return;
    }
    const auto database = util::CheckedDatabase(m_database);
    // The figures are copied before the reset, so each retry below binds the same values. A test
    // without a successful run stores 0 in these columns, not NULL.
    const uint64_t n = m_statistics.Count();
    const double mean = m_statistics.Mean();
    const double variance = m_statistics.Variance();
    const double error = m_statistics.RelativeError();
    m_statistics.Reset();
    (void)Write("store the speed test's results", [&] {
        SQLite::Statement update(*database, kUpdateResults);
        update.bind(1, static_cast<int64_t>(n));
        update.bind(2, mean);
        update.bind(3, variance);
        update.bind(4, error);
        update.bind(5, m_testId);
        update.exec();
    });
}

}  // namespace veyra::speedtest::handlers
