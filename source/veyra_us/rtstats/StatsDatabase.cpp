#include "veyra_us/rtstats/StatsDatabase.h"

#include <SQLiteCpp/Exception.h>
#include <date/date.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <locale>
#include <sstream>
#include <system_error>
#include <vector>

#include "logging/TraceLog.h"

namespace veyra::util {

using logging::eLogError;
using logging::eLogInfo;

namespace {

using Statements = std::vector<const char*>;

// The statements of each upgrade step, in order; index 0 is step 1.
const std::array<Statements, kStatsSchemaVersion> kSteps = {{
    {"CREATE TABLE IF NOT EXISTS tunnel_packet (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TIMESTAMP NOT "
     "NULL, in_size NUMBER NOT NULL, in_count NUMBER NOT NULL, out_size NUMBER NOT NULL, out_count NUMBER NOT NULL);"},
    {"CREATE TABLE IF NOT EXISTS tunnel_connection (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, tunnel_id INTEGER "
     "NOT NULL, connect_time TIMESTAMP NOT NULL, protocol TEXT NOT NULL, datacenter_ip TEXT NOT NULL, datacenter_name "
     "TEXT NOT NULL, user TEXT NOT NULL, proxy TEXT NOT NULL, local_ip TEXT NOT NULL, disconnect_time TIMESTAMP);"},
    {"ALTER TABLE tunnel_connection ADD COLUMN tunnel_ip TEXT;"},
    {"CREATE TABLE IF NOT EXISTS pmtu_requests (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, request_time "
     "TIMESTAMP NOT NULL, pmtu_size NUMBER NOT NULL, pmtu_status NUMBER NOT NULL);"},
    {"CREATE TABLE IF NOT EXISTS datapod_timings (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, request_time "
     "TIMESTAMP NOT NULL, dp1_ip TEXT NOT NULL, dp1_name TEXT NOT NULL, dp1_response_ms INTEGER, dp2_ip TEXT, "
     "dp2_name TEXT, dp2_response_ms INTEGER, dp3_ip TEXT, dp3_name TEXT, dp3_response_ms INTEGER);"},
    {"CREATE TABLE IF NOT EXISTS pod_info (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TIMESTAMP NOT NULL, "
     "status TEXT NOT NULL, source_ip TEXT NOT NULL, data_center TEXT, pod TEXT, vip TEXT, pod_ingress TEXT, "
     "pod_egress_ip TEXT, pod_egress_network TEXT, speedtest_ip TEXT);"},
    {"DROP TABLE IF EXISTS pmtu_requests;"},
    {"CREATE TABLE IF NOT EXISTS geoip_results (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TIMESTAMP NOT "
     "NULL, city TEXT, regionCode TEXT, countryCode TEXT);"},
    {"CREATE TABLE IF NOT EXISTS pending_events (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TIMESTAMP NOT "
     "NULL, type TEXT NOT NULL, fields TEXT NOT NULL, vals TEXT NOT NULL);"},
    {"ALTER TABLE tunnel_packet ADD COLUMN in_accl_size NUMBER NOT NULL DEFAULT 0;",
     "ALTER TABLE tunnel_packet ADD COLUMN out_accl_size NUMBER NOT NULL DEFAULT 0;"},
    {"CREATE TABLE IF NOT EXISTS event_kvp (id TEXT PRIMARY KEY NOT NULL, value TEXT);"},
    {"CREATE TABLE IF NOT EXISTS support_applications (app_bypass_checked TEXT PRIMARY KEY NOT NULL, last_seen "
     "TIMESTAMP NOT NULL);"},
    {"CREATE TABLE IF NOT EXISTS support_snooping (domain TEXT, ip TEXT, last_seen TIMESTAMP NOT NULL, PRIMARY KEY "
     "(domain, ip));"},
    {"ALTER TABLE tunnel_packet ADD COLUMN tunnel_conn_id INTEGER NOT NULL DEFAULT -1;",
     "ALTER TABLE tunnel_connection ADD COLUMN conn_uuid TEXT NOT NULL DEFAULT '';"},
    {"CREATE TABLE IF NOT EXISTS ipsla_timings (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, request_time "
     "TIMESTAMP NOT NULL, region TEXT NOT NULL, tunnel_response_ms INTEGER, direct_response_ms INTEGER);"},
    {"ALTER TABLE tunnel_connection ADD COLUMN region TEXT NOT NULL DEFAULT '';",
     "ALTER TABLE tunnel_connection ADD COLUMN port INTEGER NOT NULL DEFAULT 0;"},
}};

// Creates a missing file owner-only, and takes group and other access from an existing one: the
// file holds user names, executable paths and DNS names. SQLite gives its journals the mode of the
// file. A symbolic link is refused.
void PrepareFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
    struct stat info {};
    if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0) (void)::fchmod(fd, info.st_mode & 0700);
    ::close(fd);
}

// The throughput events read the traffic rows of a few minutes and the newest row's time out of
// weeks of rows: an index on the time keeps both from reading the whole table. Readers of the
// schema version see no change; a file without the table (not made by these steps) is left alone.
void AddTimeIndex(Database& database) {
    try {
        SQLite::Statement table(database,
                                "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'tunnel_packet';");
        if (!table.executeStep()) return;
        database.exec("CREATE INDEX IF NOT EXISTS tunnel_packet_time ON tunnel_packet (time);");
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "Couldn't CREATE INDEX on tunnel_packet: %s", error.what());
    }
}

// Whether the date library, once it has read the date of a "%F %T" text, finds the hours, the
// minutes and the start of the seconds of its time of day. It reads the seconds into a number that
// stays unset when any of these is missing and converts that unset number all the same, so such a
// text is refused before the library sees it (the library would refuse it too).
bool TimeOfDayReadable(const std::string& text) {
    std::istringstream in(text);
    date::sys_days day;
    in >> date::parse("%F", day);
    if (in.fail()) return false;
    if (in.peek() == std::char_traits<char>::eof()) return true;  // the library stops before the time
    const char decimalPoint = std::use_facet<std::numpunct<char>>(in.getloc()).decimal_point();
    size_t pos = static_cast<size_t>(in.tellg());
    const auto isDigit = [&](size_t at) {
        return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
    };
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    for (int field = 0; field < 2; ++field) {
        if (!isDigit(pos)) return false;
        pos += isDigit(pos + 1) ? 2 : 1;
        if (pos >= text.size() || text[pos++] != ':') return false;
    }
    return isDigit(pos) || (pos < text.size() && text[pos] == decimalPoint);
}

}  // namespace

void PutTimePointIso8601(std::ostream& out, std::chrono::system_clock::time_point time) {
    out << date::format("%Y-%m-%dT%H:%M:%SZ", std::chrono::floor<std::chrono::seconds>(time));
}

std::string FormatStatsTime(std::chrono::system_clock::time_point time) {
    return date::format("%F %T", std::chrono::floor<std::chrono::milliseconds>(time));
}

std::chrono::system_clock::time_point ParseStatsTime(const std::string& text) {
    if (!TimeOfDayReadable(text)) return std::chrono::system_clock::time_point{};
    date::sys_time<std::chrono::microseconds> parsed;
    std::istringstream in(text);
    in >> date::parse("%F %T", parsed);
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::chrono::system_clock::time_point{};
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(parsed);
}

std::string StatsDayText(int32_t day) {
    return FormatStatsTime(std::chrono::system_clock::time_point(date::days(day)));
}

void BindTime(SQLite::Statement& statement, int index, std::chrono::system_clock::time_point time) {
    statement.bind(index, FormatStatsTime(time));
}

void BindOptional(SQLite::Statement& statement, int index, const std::optional<std::string>& text) {
    if (text)
        statement.bind(index, *text);
    else
        statement.bind(index);
}

void BindOptional(SQLite::Statement& statement, int index, const std::optional<int32_t>& value) {
    if (value)
        statement.bind(index, *value);
    else
        statement.bind(index);
}

std::chrono::system_clock::time_point ColumnTime(const SQLite::Statement& statement, int index) {
    const SQLite::Column column = statement.getColumn(index);
    return ParseStatsTime(column.isNull() ? std::string() : column.getString());
}

std::shared_ptr<Database> CheckedDatabase(const std::shared_ptr<Database>& database) {
    std::shared_ptr<Database> copy = database;
    if (!copy) throw InvalidDatabaseException();
    return copy;
}

int64_t InsertReturningId(SQLite::Statement& insert) {
    if (!insert.executeStep()) throw std::runtime_error("The insert returned no row id");
    const int64_t id = insert.getColumn(0).getInt64();
    while (insert.executeStep()) {
    }
    return id;
}

bool UpdateSchema(const std::shared_ptr<Database>& database, int version) {
    const auto db = CheckedDatabase(database);
    if (version < 1 || version > kStatsSchemaVersion) {
        VEYRA_TRACE(eLogError, "Invalid database schema version: %d", version);
        return false;
    }
    for (const char* statement : kSteps[static_cast<std::size_t>(version - 1)]) db->exec(statement);
    return true;
}

std::shared_ptr<Database> GetDatabasePointer(const std::filesystem::path& path, std::chrono::milliseconds busyTimeout) {
    return PrepareDatabase(OpenDatabaseConnection(path, busyTimeout));
}

std::shared_ptr<Database> OpenDatabaseConnection(const std::filesystem::path& path,
                                                 std::chrono::milliseconds busyTimeout) {
    PrepareFile(path);
    auto database = std::make_shared<Database>(
        path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX | SQLite::OPEN_NOFOLLOW);
    sqlite3_extended_result_codes(database->getHandle(), 1);
    // The file is data, never code: no schema-defined functions or views run with our rights, and the
    // connection cannot be used to corrupt the file's structure.
    sqlite3_db_config(database->getHandle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(database->getHandle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    database->setBusyTimeout(static_cast<int>(busyTimeout.count()));
    return database;
}

std::shared_ptr<Database> PrepareDatabase(std::shared_ptr<Database> database) {
    int stored = 0;
    {
        SQLite::Statement version(*database, "PRAGMA user_version");
        if (version.executeStep()) stored = version.getColumn(0).getInt();
    }
    // The pages kept in memory are bounded well below SQLite's default (2 MB a connection): the file
    // grows with every new name, address and application seen (kept for the days of retention), and
    // the agent's memory would grow with it; the writes touch only the last pages of each table.
    database->exec("PRAGMA cache_size = -" + std::to_string(kStatsCacheKiB) + ";");
    if (stored > kStatsSchemaVersion) return database;
    for (int step = stored + 1; step <= kStatsSchemaVersion; ++step) {
        if (!UpdateSchema(database, step)) {
            VEYRA_TRACE(eLogInfo, "No dB pointer");
            return nullptr;
        }
        try {
            database->exec("PRAGMA user_version = " + std::to_string(step) + ";");
        } catch (const std::exception& error) {
            VEYRA_TRACE(eLogError, "Couldn't set user_version : %s", error.what());
        }
    }
    AddTimeIndex(*database);
    return database;
}

void RemoveDatabaseFiles(const std::filesystem::path& path) {
    std::error_code ignored;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        std::filesystem::remove(std::filesystem::path(path.string() + suffix), ignored);
    }
}

bool IsLockConflict(const std::exception& error) {
    const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&error);
    if (sqlite == nullptr) return false;
    const int primary = sqlite->getErrorCode() & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace veyra::util
