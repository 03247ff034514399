#include "logging/TraceLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "linux/syslog/SyslogSystemLog.h"

namespace veyra::logging {

namespace {
std::atomic<platform::SystemLog*> g_sink{nullptr};

platform::SystemLog& Sink() {
    platform::SystemLog* sink = g_sink.load(std::memory_order_acquire);
    return sink ? *sink : platform::SyslogSystemLog::Instance();
}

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

const char* LogLevelName(int level) noexcept {
    static const char* const kNames[] = {"EMERGENCY", "ALERT", "CRITICAL", "ERROR",
                                         "WARNING",   "NOTICE", "INFO",    "DEBUG"};
    const auto index = static_cast<unsigned>(level);
    return index < 8 ? kNames[index] : " UNKNOWN";
}

void TraceLog(int level, const char* sourcePath, int line, const char* function, const char* format, ...) {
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

    platform::SystemLog& sink = Sink();
    if (!sink.DefaultTypeEnabled()) return;
    sink.WriteTraceLine(LogLevelName(level), BaseName(sourcePath), function ? function : "", line, message);
}

void TraceLogString(int level, const char* sourcePath, int line, const char* function, const char* message) {
    if (!TraceEnabled().load(std::memory_order_relaxed)) return;
    TraceLog(level, sourcePath, line, function, "%s", message ? message : "");
}

void SetTraceSink(platform::SystemLog* sink) noexcept { g_sink.store(sink, std::memory_order_release); }

}  // namespace veyra::logging
