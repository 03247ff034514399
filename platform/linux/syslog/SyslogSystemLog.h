#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "syslog/SystemLog.h"

namespace veyra::platform {

// The system log on Linux: the syslog socket ("/dev/log"), which journald collects, written in the
// form syslog(3) writes. One socket is kept for all lines. When the socket cannot be reached (no
// /dev/log in a container) lines are dropped, and a new connection is tried at most once a second
// instead of once a line; a send that fails closes the socket, and the next line connects again.
class SyslogSystemLog final : public SystemLog {
public:
    explicit SyslogSystemLog(std::string socketPath = "/dev/log");
    ~SyslogSystemLog() override;
    SyslogSystemLog(const SyslogSystemLog&) = delete;
    SyslogSystemLog& operator=(const SyslogSystemLog&) = delete;

    // False while the socket is missing and the retry interval has not passed (a due try is made).
    bool Reachable() override;
    bool DefaultTypeEnabled() const override;
    void WriteTraceLine(const char* levelName, const char* file, const char* function, int line,
                        const char* message) override;

    // How many times a connection was tried (for tests).
    unsigned ConnectAttempts() const;

    static SyslogSystemLog& Instance();

private:
    bool ConnectLocked();
    void CloseLocked();

    const std::string m_socketPath;
    mutable std::mutex m_lock;
    int m_socket = -1;
    bool m_failedBefore = false;
    std::chrono::steady_clock::time_point m_lastAttempt{};
    unsigned m_attempts = 0;
};

}  // namespace veyra::platform
