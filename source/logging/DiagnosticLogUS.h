#pragma once
// The agent's always-on diagnostic log: short lines for support staff, one file per local day in the
// data directory, kept for a week. Messages are stamped, queued and written by a writer thread of the
// log's own; every queued line is also echoed to the trace log.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/LogFileWriter.h"
#include "logging/LogItem.h"

namespace veyra::logging {

class DiagnosticLogUS {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The writer thread wakes for every queued line and at least this often.
    static constexpr std::chrono::seconds kDefaultWakePeriod{20};
    // With a week of files kept, the log stays below half a gigabyte whatever is logged.
    static constexpr std::uintmax_t kDefaultMaxBytesPerDay = 64 * 1024 * 1024;

    struct Options {
        // Time stamps of lines, the date of the first file and "today" for the reaping; the system clock
        // when empty.
        Clock clock;
        std::chrono::steady_clock::duration wakePeriod = kDefaultWakePeriod;
        // The most bytes a day's file may hold (0: no limit). Lines past it are dropped and counted:
        // the file says so once, and the next day's file begins with their number.
        std::uintmax_t maxBytesPerDay = kDefaultMaxBytesPerDay;
    };

    // Opens today's file at once and starts the writer thread.
    DiagnosticLogUS(std::string directory, std::string logName);
    DiagnosticLogUS(std::string directory, std::string logName, Options options);
    // Stops the log: every line queued before is written.
    ~DiagnosticLogUS();

    DiagnosticLogUS(const DiagnosticLogUS&) = delete;
    DiagnosticLogUS& operator=(const DiagnosticLogUS&) = delete;

    // Creates a new log and makes it the process-wide one; a previous one is stopped after the new one
    // is in place.
    static void Initialize(const std::string& directory, const std::string& logName);
    static void Initialize(const std::string& directory, const std::string& logName, Options options);
    // The process-wide log; throws std::logic_error "Instance not yet initialized" when there is none.
    // The reference stays valid until the next Initialize or Shutdown, which the service does only at
    // its start and end.
    static DiagnosticLogUS& Instance();
    // Releases the process-wide log (which stops it when nobody else holds it).
    static void Shutdown();

    // With writeToFile false the message only goes to the trace log at WARNING.
    void Log(bool writeToFile, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Queued only the first time a non-empty key is seen (until the key is reset); an empty key always.
    void LogOnce(const std::string& key, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Forgets the key and queues the message.
    void LogAndReset(const std::string& key, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Forgets the key; logs nothing.
    void ResetLogOnce(const std::string& key);

    // Sets the stop flag, ends the writer thread and writes what is still queued; later calls of the
    // Log family have no effect.
    void Stop();

private:
    enum class Kind { ePlain, eOnce, eAndReset };

    void FormatAndQueue(Kind kind, bool writeToFile, const std::string* key, const char* format, va_list args);
    void CreateLogItemForMessage(const char* message);
    void WriterThread();
    void FlushQueueToLog();
    // Writes the item, preceded by the report of lines lost before it when there were any.
    int WriteWithLossReport(const LogItem& item);
    // Counts a line past the day's limit; the first one of a day is said in the file.
    void DropOverLimit(const LogItem& item);
    void ReapOutdatedLogs(const std::string& prefix);
    std::chrono::system_clock::time_point Now() const;

    const std::string m_directory;
    const std::string m_logName;
    const Options m_options;
    std::shared_ptr<LogFileWriter> m_writer;
    // Lines dropped because the file could not be written, not yet reported in the file; guarded by
    // the queue mutex.
    unsigned long long m_lostLines = 0;
    // Lines dropped because the day's file had reached its limit, not yet reported; guarded by the
    // queue mutex.
    unsigned long long m_overLimitLines = 0;

    std::mutex m_queueMutex;
    std::priority_queue<LogItem, std::vector<LogItem>, LaterLogItem> m_queue;

    std::thread m_thread;
    bool m_stopped = false;
    // Calls that passed the stop check and have not queued their line yet; a stop waits for them
    // before its last flush, so that no line accepted before the stop is lost.
    std::atomic<int> m_inFlight{0};
    std::condition_variable_any m_wake;
    std::shared_mutex m_stateLock;

    std::set<std::string> m_logOnceKeys;
    std::mutex m_logOnceMutex;
};

}  // namespace veyra::logging
