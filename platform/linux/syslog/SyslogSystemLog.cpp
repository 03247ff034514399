#include "linux/syslog/SyslogSystemLog.h"

#include <syslog.h>

#include <cstdio>

namespace veyra::platform {

std::string FormatTraceLine(const char* levelName, const char* file, const char* function, int line,
                            const char* message) {
    const int n = std::snprintf(nullptr, 0, "%s (%s : %s : %d): %s\n", levelName, file, function, line, message);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, "%s (%s : %s : %d): %s\n", levelName, file, function, line, message);
    return out;
}

bool SyslogSystemLog::DefaultTypeEnabled() const {
    // The mask set by setlogmask() decides; LOG_NOTICE stands in for the default message type.
    const int mask = setlogmask(0);
    return (mask & LOG_MASK(LOG_NOTICE)) != 0;
}

void SyslogSystemLog::WriteTraceLine(const char* levelName, const char* file, const char* function, int line,
                                     const char* message) {
    syslog(LOG_NOTICE, "%s (%s : %s : %d): %s\n", levelName, file, function, line, message);
}

SyslogSystemLog& SyslogSystemLog::Instance() {
    static SyslogSystemLog instance;
    return instance;
}

}  // namespace veyra::platform
