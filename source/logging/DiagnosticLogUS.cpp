/*
 * Takes printf-style messages from calling threads, stamps and queues them, and has one thread of
 * its own write them to the day's file, rolling to another file when a line belongs to another
 * day. The state lock guards the stop flag and the file, the queue mutex guards the queue and the
 * two loss counters, and where both are needed the state lock comes first. A stop sets the flag,
 * joins the thread, waits for calls under way and flushes once more before the file is released.
 * The process-wide instance sits behind a mutex of its own.
 */
#include "logging/DiagnosticLogUS.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>

#include "logging/LogReaping.h"
#include "logging/TraceLog.h"

namespace veyra::logging {

namespace {
std::mutex g_instanceMutex;
std::shared_ptr<DiagnosticLogUS> g_instance;

// Locks the state lock (exclusively) and then the queue mutex as one, so that the writer thread can
// look at the queue and start waiting without a line slipping in between and its wake-up being lost.
class CycleLock {
public:
    CycleLock(std::unique_lock<std::shared_mutex>& state, std::unique_lock<std::mutex>& queue)
        : m_state(state), m_queue(queue) {}
    // The condition variable calls unlock before it sleeps and lock before it tests the predicate
    // again, so both locks are held whenever the predicate runs.
    void lock() {
        m_state.lock();
        m_queue.lock();
    }
    void unlock() {
        m_queue.unlock();
        m_state.unlock();
    }

private:
    std::unique_lock<std::shared_mutex>& m_state;
    std::unique_lock<std::mutex>& m_queue;
};
}  // namespace

DiagnosticLogUS::DiagnosticLogUS(std::string directory, std::string logName)
    : DiagnosticLogUS(std::move(directory), std::move(logName), Options{}) {}

DiagnosticLogUS::DiagnosticLogUS(std::string directory, std::string logName, Options options)
    : m_directory(std::move(directory)), m_logName(std::move(logName)), m_options(std::move(options)) {
    m_writer = std::make_shared<LogFileWriter>(m_directory, m_logName, Now());
    m_writer->SetLimit(m_options.maxBytesPerDay);
    // A failed open does not stop construction: lines are queued all the same, and the writer
    // thread opens the file again later.
    m_writer->Open();
    // Started in the body, not in the initializer list: m_stopped, m_wake and m_stateLock are
    // declared after m_thread, and the thread uses them at once.
    m_thread = std::thread([this] { WriterThread(); });
    if (TraceEnabled().load(std::memory_order_relaxed)) {
        std::ostringstream id;
        id << m_thread.get_id();
        VEYRA_TRACE(eLogDebug, "Thread %s created by DiagnosticLog", id.str().c_str());
    }
}

DiagnosticLogUS::~DiagnosticLogUS() { Stop(); }

void DiagnosticLogUS::Initialize(const std::string& directory, const std::string& logName) {
    Initialize(directory, logName, Options{});
}

void DiagnosticLogUS::Initialize(const std::string& directory, const std::string& logName, Options options) {
    // Built before the mutex is taken, so a constructor that throws leaves the current log in
    // place and Instance() does not wait for a file to open.
    auto created = std::make_shared<DiagnosticLogUS>(directory, logName, std::move(options));
    {
        std::lock_guard lock(g_instanceMutex);
        g_instance.swap(created);
    }
    // `created` now holds the previous log, released (and so stopped) outside the lock.
}

DiagnosticLogUS& DiagnosticLogUS::Instance() {
    std::lock_guard lock(g_instanceMutex);
    if (!g_instance) throw std::logic_error("Instance not yet initialized");
    return *g_instance;
}

void DiagnosticLogUS::Shutdown() {
    // Declared outside the block so that the reference is dropped after the mutex is released;
    // joining the writer thread under it would hold up Instance().
    std::shared_ptr<DiagnosticLogUS> released;
    {
        std::lock_guard lock(g_instanceMutex);
        released.swap(g_instance);
    }
}

std::chrono::system_clock::time_point DiagnosticLogUS::Now() const {
    return m_options.clock ? m_options.clock() : std::chrono::system_clock::now();
}

void DiagnosticLogUS::Log(bool writeToFile, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatAndQueue(Kind::ePlain, writeToFile, nullptr, format, args);
    va_end(args);
}

void DiagnosticLogUS::LogOnce(const std::string& key, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatAndQueue(Kind::eOnce, true, &key, format, args);
    va_end(args);
}

void DiagnosticLogUS::LogAndReset(const std::string& key, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatAndQueue(Kind::eAndReset, true, &key, format, args);
    va_end(args);
}

void DiagnosticLogUS::ResetLogOnce(const std::string& key) {
    std::lock_guard lock(m_logOnceMutex);
    m_logOnceKeys.erase(key);
}

void DiagnosticLogUS::FormatAndQueue(Kind kind, bool writeToFile, const std::string* key, const char* format,
                                     va_list args) {
    {
        // The writer thread changes the file only while it holds the state lock exclusively, and the
        // writer is released only after the stop flag is set; so both are safe to look at here.
        std::shared_lock state(m_stateLock);
        if (m_stopped) return;
        // Counted while the shared lock is held: Stop sets the flag under the exclusive lock, so a
        // call is either counted before that or sees the flag and returns.
        m_inFlight.fetch_add(1, std::memory_order_acq_rel);
        const bool fileGood = m_writer && m_writer->Good();
        if (!fileGood || format == nullptr) {
            VEYRA_TRACE(eLogError, "Failed - logfile %s valid  format %s NULL", fileGood ? "is" : "is not",
                        format == nullptr ? "is" : "is not");
            // A bad file is not a reason to drop the line: the writer reopens the file for it.
            if (format == nullptr) {
                m_inFlight.fetch_sub(1, std::memory_order_acq_rel);
                return;
            }
        }
    }
    // Takes the count back on every way out from here, exceptions included; a count left behind
    // would keep Stop waiting forever.
    struct InFlight {
        std::atomic<int>& count;
        ~InFlight() { count.fetch_sub(1, std::memory_order_acq_rel); }
    } inFlight{m_inFlight};

    if (key != nullptr && !key->empty()) {
        if (kind == Kind::eOnce) {
            std::lock_guard lock(m_logOnceMutex);
            // The insert both tests and marks the key under one lock, so of two threads bringing
            // the same new key just one goes on.
            if (!m_logOnceKeys.insert(*key).second) return;
        } else if (kind == Kind::eAndReset) {
            std::lock_guard lock(m_logOnceMutex);
            m_logOnceKeys.erase(*key);
        }
    }

    char buffer[4096];
    // The return value is the full length, not what fitted: a message of 5000 characters gives
    // 5000 while the buffer holds its first 4095. Empty output and a formatting error (negative)
    // queue nothing.
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (length <= 0) return;

    if (kind == Kind::ePlain && !writeToFile) {
        VEYRA_TRACE(eLogWarning, "DiagnosticLog(): %s", buffer);
        return;
    }
    CreateLogItemForMessage(buffer);
}

void DiagnosticLogUS::CreateLogItemForMessage(const char* message) {
    // Stamped here and not when written, so a line queued just before midnight still goes to the
    // file of its own day.
    LogItem item(Now(), message);
    if (TraceEnabled().load(std::memory_order_relaxed)) {
        try {
            VEYRA_TRACE(eLogInfo, "DiagnosticLog(): %s", FormatLogLine(item).c_str());
        } catch (const std::exception&) {
            // The echo is best effort; the line itself is still queued.
        }
    }
    std::lock_guard lock(m_queueMutex);
    m_queue.push(std::move(item));
    m_wake.notify_all();
}

void DiagnosticLogUS::WriterThread() {
    for (;;) {
        std::unique_lock state(m_stateLock);
        if (!m_stopped) {
            // The queue lock ends with this block while the state lock stays held; FlushQueueToLog
            // locks the queue mutex itself and would deadlock if it were still held.
            std::unique_lock queue(m_queueMutex);
            CycleLock cycle(state, queue);
            m_wake.wait_for(cycle, m_options.wakePeriod, [this] { return m_stopped || !m_queue.empty(); });
        }
        FlushQueueToLog();
        // Tested after the flush, so lines already queued when the stop came are written before
        // the thread ends.
        if (m_stopped) return;
        // A file that could not be opened (or went bad) is tried again on every cycle.
        if (!m_writer->Good()) m_writer->Reopen(Now());
        // The state lock is still held, so new Log calls wait at their stop check until the cycle
        // is over.
        ReapOutdatedLogs(m_logName);
        ReapOutdatedLogs(std::string(kRoutingLogPrefix));
    }
}

void DiagnosticLogUS::FlushQueueToLog() {
    // Held through the file writes as well, because the loss counters change along with them;
    // callers wait to push meanwhile.
    std::lock_guard lock(m_queueMutex);
    while (!m_queue.empty()) {
        // A reference into the queue, so the pop has to come after the last use of the item.
        const LogItem& item = m_queue.top();
        try {
            int result = WriteWithLossReport(item);
            if (result == LogFileWriter::eOverLimit) {
                DropOverLimit(item);
                m_queue.pop();
                continue;
            }
            if (result == LogFileWriter::eOtherDay) {
                VEYRA_TRACE(eLogError, "Date changed, rolling to new log file");
            } else if (result == LogFileWriter::eFileBad) {
                VEYRA_TRACE(eLogError, "Unable to write log line because log file is bad, trying a reset");
            }
            if (result != LogFileWriter::eWritten) {
                // One retry per line, on a file dated by the item. If 12 lines were dropped over
                // the limit yesterday, today's first line gets eOtherDay, the file is changed, and
                // the second attempt writes the report of 12 and then the line.
                m_writer->Reopen(item.timeStamp);
                result = WriteWithLossReport(item);
            }
            if (result == LogFileWriter::eOverLimit) {
                DropOverLimit(item);
            } else if (result != LogFileWriter::eWritten) {
                ++m_lostLines;
                VEYRA_TRACE(eLogError,
                            "Log file error %d occurred after reset of log file. The following log line was "
                            "dropped: %s",
                            result, item.message.c_str());
            }
        } catch (const std::exception& e) {
            VEYRA_TRACE(eLogError, "Exception: %s", e.what());
        }
        // Also reached after an exception, so a line that cannot be written does not hold up those
        // behind it.
        m_queue.pop();
    }
}

void DiagnosticLogUS::DropOverLimit(const LogItem& item) {
    // The line is counted before the test: the first drop takes the count from 0 to 1 and goes on
    // to write the notice, the second takes it to 2 and returns. The notice is written past the
    // limit, since the file has no room left for it otherwise.
    if (m_overLimitLines++ > 0) return;
    char text[256];
    std::snprintf(text, sizeof text,
                  "The diagnostic log of the day has reached its limit of %llu bytes: further lines of the day are "
                  "dropped and counted",
                  static_cast<unsigned long long>(m_writer->Limit()));
    VEYRA_TRACE(eLogWarning, "%s", text);
    (void)m_writer->WriteItem(LogItem(item.timeStamp, text), true);
}

// Any result other than eWritten means the item itself was not written, even when it was a report
// that failed; the caller then retries or drops the item.
int DiagnosticLogUS::WriteWithLossReport(const LogItem& item) {
    if (m_overLimitLines > 0) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "%llu diagnostic log line%s dropped: the day's file had reached its limit of %llu bytes",
                      m_overLimitLines, m_overLimitLines == 1 ? " was" : "s were",
                      static_cast<unsigned long long>(m_writer->Limit()));
        // Still over the limit (the same day): the item is dropped and counted as well.
        const int result = m_writer->WriteItem(LogItem(item.timeStamp, text));
        if (result != LogFileWriter::eWritten) return result;
        VEYRA_TRACE(eLogWarning, "%s", text);
        // Cleared only once the report is in the file, so a failed attempt keeps the number for
        // the next one and a retry does not repeat a report already written.
        m_overLimitLines = 0;
    }
    if (m_lostLines > 0) {
        const int error = m_writer->LastError();
        char text[256];
        std::snprintf(text, sizeof text,
                      "%llu diagnostic log line%s lost: the log file could not be written (error %d - %s)", m_lostLines,
                      m_lostLines == 1 ? " was" : "s were", error, std::strerror(error));
        const int result = m_writer->WriteItem(LogItem(item.timeStamp, text));
        if (result != LogFileWriter::eWritten) return result;
        VEYRA_TRACE(eLogWarning, "%s", text);
        m_lostLines = 0;
    }
    return m_writer->WriteItem(item);
}

void DiagnosticLogUS::ReapOutdatedLogs(const std::string& prefix) {
    // Qualified because the member of the same name hides the free function.
    logging::ReapOutdatedLogs(m_directory, prefix, Now());
}

void DiagnosticLogUS::Stop() {
    {
        std::unique_lock state(m_stateLock);
        if (m_stopped) return;
        // Set under the exclusive lock, so the writer thread is either before its own test of the
        // flag or already waiting, and the notification below cannot be missed.
        m_stopped = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
    // Calls that passed the stop check before it was set finish queueing their line (a formatting
    // and a push: short), then the lines the writer thread did not see yet are written.
    while (m_inFlight.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    FlushQueueToLog();
    // Released last, since the flush above still writes through it.
    m_writer.reset();
}

}  // namespace veyra::logging
