#pragma once
// The developer-facing trace log. Tracing is off unless the process-wide flag is set; call sites
// test the flag first (VEYRA_TRACE does that) so a disabled trace formats and allocates nothing.

#include <atomic>

namespace veyra::platform {
class SystemLog;
}

namespace veyra::logging {

// Levels numbered as in syslog.
enum LogLevel : int {
    eLogEmergency = 0,
    eLogAlert = 1,
    eLogCritical = 2,
    eLogError = 3,
    eLogWarning = 4,
    eLogNotice = 5,
    eLogInfo = 6,
    eLogDebug = 7,
};

// The process-wide trace flag, false at start.
std::atomic<bool>& TraceEnabled() noexcept;

// Writes one line; does not test the flag (that is the caller's guard).
void TraceLog(int level, const char* sourcePath, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Tests the flag itself and writes an already built message unchanged.
void TraceLogString(int level, const char* sourcePath, int line, const char* function, const char* message);

// "EMERGENCY" ... "DEBUG"; any other value gives " UNKNOWN".
const char* LogLevelName(int level) noexcept;

// The system log that receives trace lines: syslog unless a test installed another; passing null
// restores syslog. Returns once no thread uses the previous sink any more, so that it may be destroyed
// then. A sink must neither trace nor install another sink from inside its own writes.
void SetTraceSink(platform::SystemLog* sink) noexcept;

}  // namespace veyra::logging

// A unit's traces name its source as the system knows it: a library sets VEYRA_TRACE_SOURCE (for
// example "source/util/auto-buffer"); without it the C++ file's own path is shown.
#ifdef VEYRA_TRACE_SOURCE
#define VEYRA_TRACE_FILE VEYRA_TRACE_SOURCE
#else
#define VEYRA_TRACE_FILE __FILE__
#endif

#define VEYRA_TRACE(level, ...)                                                                     \
    do {                                                                                            \
        if (::veyra::logging::TraceEnabled().load(std::memory_order_relaxed))                       \
            ::veyra::logging::TraceLog((level), VEYRA_TRACE_FILE, __LINE__, __func__, __VA_ARGS__); \
    } while (0)
