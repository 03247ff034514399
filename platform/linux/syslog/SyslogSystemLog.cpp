#include "linux/syslog/SyslogSystemLog.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace veyra::platform {

namespace {

constexpr auto kRetryAfterFailure = std::chrono::seconds(1);

// "<13>Dec 18 12:00:00 name: ", as syslog(3) starts a line of the user facility at notice level.
std::string Header() {
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%h %e %T", &local);
    return "<" + std::to_string(LOG_USER | LOG_NOTICE) + ">" + stamp + " " + program_invocation_short_name + ": ";
}

}  // namespace

std::string FormatTraceLine(const char* levelName, const char* file, const char* function, int line,
                            const char* message) {
    const int n = std::snprintf(nullptr, 0, "%s (%s : %s : %d): %s\n", levelName, file, function, line, message);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, "%s (%s : %s : %d): %s\n", levelName, file, function, line, message);
    return out;
}

SyslogSystemLog::SyslogSystemLog(std::string socketPath) : m_socketPath(std::move(socketPath)) {}

SyslogSystemLog::~SyslogSystemLog() {
    std::lock_guard lock(m_lock);
    CloseLocked();
}

bool SyslogSystemLog::Reachable() {
    std::lock_guard lock(m_lock);
    return ConnectLocked();
}

bool SyslogSystemLog::DefaultTypeEnabled() const {
    // The mask set by setlogmask() decides; LOG_NOTICE stands in for the default message type.
    const int mask = setlogmask(0);
    return (mask & LOG_MASK(LOG_NOTICE)) != 0;
}

unsigned SyslogSystemLog::ConnectAttempts() const {
    std::lock_guard lock(m_lock);
    return m_attempts;
}

void SyslogSystemLog::CloseLocked() {
    if (m_socket >= 0) ::close(m_socket);
    m_socket = -1;
}

bool SyslogSystemLog::ConnectLocked() {
    if (m_socket >= 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (m_failedBefore && now - m_lastAttempt < kRetryAfterFailure) return false;
    m_lastAttempt = now;
    ++m_attempts;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_socketPath.size() >= sizeof address.sun_path) {
        m_failedBefore = true;
        return false;
    }
    std::memcpy(address.sun_path, m_socketPath.c_str(), m_socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_failedBefore = true;
        return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        m_failedBefore = true;
        return false;
    }
    m_socket = fd;
    m_failedBefore = false;
    return true;
}

void SyslogSystemLog::WriteTraceLine(const char* levelName, const char* file, const char* function, int line,
                                     const char* message) {
    {
        // While the log cannot be reached (until the retry interval has passed) a line is not even
        // formatted: nothing would take it.
        std::lock_guard lock(m_lock);
        if (!ConnectLocked()) return;
    }
    const std::string text = Header() + FormatTraceLine(levelName, file, function, line, message);
    std::lock_guard lock(m_lock);
    // A connection that was up and failed is tried again at once (the log service restarted);
    // one that could not be made waits for the retry interval.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool wasConnected = m_socket >= 0;
        if (!ConnectLocked()) return;
        ssize_t sent;
        do {
            sent = ::send(m_socket, text.data(), text.size(), MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent >= 0) return;
        CloseLocked();
        if (!wasConnected) {
            m_failedBefore = true;
            return;
        }
    }
}

SyslogSystemLog& SyslogSystemLog::Instance() {
    static SyslogSystemLog instance;
    return instance;
}

SystemLog& MachineSystemLog() { return SyslogSystemLog::Instance(); }

}  // namespace veyra::platform
