#pragma once

#include "syslog/SystemLog.h"

namespace veyra::platform {

// The system log on Linux: syslog(3), which journald collects.
class SyslogSystemLog final : public SystemLog {
public:
    bool DefaultTypeEnabled() const override;
    void WriteTraceLine(const char* levelName, const char* file, const char* function, int line,
                        const char* message) override;

    static SyslogSystemLog& Instance();
};

}  // namespace veyra::platform
