#include "logging/TraceLog.h"

#include <pthread.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "logging/PacketTrace.h"
#include "syslog/SystemLog.h"

namespace veyra::logging {

namespace {
// Writers hold the lock for reading while they use the sink; a new installation takes it for writing,
// so that a sink being replaced is no longer in use once SetTraceSink has returned. The lock prefers
// the installation, so that threads that trace without pause cannot hold it off.
pthread_rwlock_t g_sinkLock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
platform::SystemLog* g_sink = nullptr;

class SinkLock {
public:
    explicit SinkLock(bool install) {
        if (install)
            pthread_rwlock_wrlock(&g_sinkLock);
        else
            pthread_rwlock_rdlock(&g_sinkLock);
    }
    ~SinkLock() { pthread_rwlock_unlock(&g_sinkLock); }
    SinkLock(const SinkLock&) = delete;
    SinkLock& operator=(const SinkLock&) = delete;
};

const char* BaseName(const char* path) {
    if (!path) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}
}  // namespace

std::atomic<bool>& TraceEnabled() noexcept {
    static std::atomic<bool> enabled{false};
    return enabled;
}

bool TraceRateLimit::Admit(unsigned long long& skipped) noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const long long second = static_cast<long long>(now.tv_sec);
    long long current = m_second.load(std::memory_order_relaxed);
    if (current != second && m_second.compare_exchange_strong(current, second, std::memory_order_relaxed))
        m_lines.store(0, std::memory_order_relaxed);
    if (m_lines.fetch_add(1, std::memory_order_relaxed) >= kLinesPerSecond) {
        m_skipped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    skipped = m_skipped.exchange(0, std::memory_order_relaxed);
    return true;
}

const char* LogLevelName(int level) noexcept {
    static const char* const kNames[] = {"EMERGENCY", "ALERT",  "CRITICAL", "ERROR",
                                         "WARNING",   "NOTICE", "INFO",     "DEBUG"};
    const auto index = static_cast<unsigned>(level);
    return index < 8 ? kNames[index] : " UNKNOWN";
}

void TraceLog(int level, const char* sourcePath, int line, const char* function, const char* format, ...) {
    const SinkLock lock(false);
    platform::SystemLog& sink = g_sink ? *g_sink : platform::MachineSystemLog();
    // A log that cannot be reached now takes no line: nothing is formatted for it (each new
    // connection's way traces a dozen lines).
    if (!sink.Reachable()) return;
    char stackBuffer[1024];
    std::unique_ptr<char[]> heapBuffer;
    const char* message = stackBuffer;

    va_list args;
    va_start(args, format);
    va_list retry;
    va_copy(retry, args);
    const int length = format ? std::vsnprintf(stackBuffer, sizeof stackBuffer, format, args) : -1;
    va_end(args);
    if (length < 0) {
        // The formatter failed: never show the buffer unformatted.
        message = "<message could not be formatted>";
    } else if (static_cast<size_t>(length) >= sizeof stackBuffer) {
        heapBuffer.reset(new char[static_cast<size_t>(length) + 1]);
        std::vsnprintf(heapBuffer.get(), static_cast<size_t>(length) + 1, format, retry);
        message = heapBuffer.get();
    }
    va_end(retry);

    if (!sink.DefaultTypeEnabled()) return;
    sink.WriteTraceLine(LogLevelName(level), BaseName(sourcePath), function ? function : "", line, message);
}

void TraceLogString(int level, const char* sourcePath, int line, const char* function, const char* message) {
    if (!TraceEnabled().load(std::memory_order_relaxed)) return;
    TraceLog(level, sourcePath, line, function, "%s", message ? message : "");
}

void SetTraceSink(platform::SystemLog* sink) noexcept {
    const SinkLock lock(true);
    g_sink = sink;
}

}  // namespace veyra::logging
