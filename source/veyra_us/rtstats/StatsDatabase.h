#pragma once
// The statistics database "veyra.stats": one SQLite connection shared by every thread of the core
// (SQLite's serialized mode), its schema versions and their upgrade steps, and the time text in
// which every time value is stored: UTC "YYYY-MM-DD HH:MM:SS.mmm".

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace veyra::util {

// The connection: the SQLite layer's database object under the program's own name.
class Database : public SQLite::Database {
public:
    using SQLite::Database::Database;
};

class InvalidDatabaseException : public std::runtime_error {
public:
    InvalidDatabaseException() : std::runtime_error("Empty database pointer") {}
};

// The current schema version.
inline constexpr int kStatsSchemaVersion = 16;

// How long a statement waits for a lock another process holds on the file (the speed-test tool).
inline constexpr std::chrono::milliseconds kStatsBusyTimeout{1000};

// The time text: whole milliseconds (the fraction below is dropped), UTC.
std::string FormatStatsTime(std::chrono::system_clock::time_point time);
// Parses the time text; the seconds may carry up to six decimals or none. Anything else (empty
// text included) gives the time point 0.
std::chrono::system_clock::time_point ParseStatsTime(const std::string& text);
// A time point as UTC "%Y-%m-%dT%H:%M:%SZ", whole seconds (the event post document); the stream's
// failure state reports a formatting failure.
void PutTimePointIso8601(std::ostream& out, std::chrono::system_clock::time_point time);
// Midnight UTC of a day counted from 1970-01-01, as time text.
std::string StatsDayText(int32_t day);

// Binding of the statement parameters of the row writers ("?", counted from 1).
void BindTime(SQLite::Statement& statement, int index, std::chrono::system_clock::time_point time);
void BindOptional(SQLite::Statement& statement, int index, const std::optional<std::string>& text);
void BindOptional(SQLite::Statement& statement, int index, const std::optional<int32_t>& value);
// A column as a time point (NULL or foreign text: the time point 0).
std::chrono::system_clock::time_point ColumnTime(const SQLite::Statement& statement, int index);

// Copies the pointer, throwing InvalidDatabaseException when it is empty.
std::shared_ptr<Database> CheckedDatabase(const std::shared_ptr<Database>& database);

// Executes one statement that inserts a row and returns the id of that very row ("RETURNING id"),
// whatever other threads insert on the connection meanwhile.
int64_t InsertReturningId(SQLite::Statement& insert);

// Opens (creating it owner-only, 0600, when missing) and upgrades the file. Empty when the stored
// version is outside the upgrade steps (below 0). Throws SQLite::Exception when the file cannot be
// opened or an upgrade statement fails.
std::shared_ptr<Database> GetDatabasePointer(const std::filesystem::path& path,
                                             std::chrono::milliseconds busyTimeout = kStatsBusyTimeout);

// The most memory, in KiB, that a connection keeps of the file's pages.
inline constexpr int kStatsCacheKiB = 512;

// The two halves of GetDatabasePointer: the connection (no lock is taken on the file yet), and the
// schema's check and upgrade (throws a lock conflict while another process holds the file).
std::shared_ptr<Database> OpenDatabaseConnection(const std::filesystem::path& path,
                                                 std::chrono::milliseconds busyTimeout = kStatsBusyTimeout);
std::shared_ptr<Database> PrepareDatabase(std::shared_ptr<Database> database);

// Runs the statements of one upgrade step; false for a version outside 1 to 16.
bool UpdateSchema(const std::shared_ptr<Database>& database, int version);

// Removes the file together with its "-journal", "-wal" and "-shm" companions; failures are ignored.
void RemoveDatabaseFiles(const std::filesystem::path& path);

// Whether the exception says that another connection holds a lock on the file (busy or locked).
bool IsLockConflict(const std::exception& error);

}  // namespace veyra::util
