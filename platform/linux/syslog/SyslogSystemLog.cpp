#include "linux/syslog/SyslogSystemLog.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The line that stands for the lines dropped while the queue was full.
std::string DroppedLine(unsigned long long dropped) {
    char message[96];
    std::snprintf(message, sizeof message, "(%llu log messages dropped: the system log did not keep up)", dropped);
    return Header() + FormatTraceLine("WARNING", "SyslogSystemLog.cpp", __func__, __LINE__, message);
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

SyslogSystemLog::SyslogSystemLog(std::string socketPath, std::size_t queueLines)
    : m_socketPath(std::move(socketPath)), m_queueLines(queueLines) {
    m_stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_writerProcess = ::getpid();
    m_writer = std::thread([this] { WriterLoop(); });
}

SyslogSystemLog::~SyslogSystemLog() {
    Shutdown();
    std::lock_guard lock(m_lock);
    CloseLocked();
    if (m_stopEvent >= 0) ::close(m_stopEvent);
    m_stopEvent = -1;
}

void SyslogSystemLog::Shutdown(std::chrono::milliseconds bound) {
    const std::lock_guard shutdown(m_shutdownLock);
    {
        std::lock_guard lock(m_lock);
        if (!m_stopping) {
            m_stopping = true;
            m_stopDeadline = std::chrono::steady_clock::now() + bound;
            m_stopRequested.store(true, std::memory_order_release);
        }
    }
    m_wake.notify_all();
    if (m_stopEvent >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(m_stopEvent, &one, sizeof one);
    }
    // A child process that exits through exit() has no writer of its own to wait for.
    if (m_writer.joinable() && ::getpid() == m_writerProcess) m_writer.join();
}

bool SyslogSystemLog::Reachable() {
    if (m_stopRequested.load(std::memory_order_relaxed)) return false;
    if (Connected()) return true;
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
    m_connected.store(false, std::memory_order_release);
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
    // A datagram socket's connect only names the peer: it never waits for the reader.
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
    m_connected.store(true, std::memory_order_release);
    return true;
}

void SyslogSystemLog::WriteTraceLine(const char* levelName, const char* file, const char* function, int line,
                                     const char* message) {
    // While the log cannot be reached (until the retry interval has passed) a line is not even
    // formatted: nothing would take it.
    if (!Reachable()) return;
    Enqueue(Header() + FormatTraceLine(levelName, file, function, line, message));
}

void SyslogSystemLog::Enqueue(std::string text) {
    bool wake = false;
    {
        std::lock_guard lock(m_lock);
        if (m_stopping) return;
        if (m_pendingLines >= m_queueLines || m_pendingBytes + text.size() > kQueueBytes) {
            ++m_dropped;
            return;
        }
        // Room again: the count of the lines dropped goes where they would have been.
        if (m_dropped != 0) QueueDroppedCountLocked();
        QueueLocked(std::move(text));
        wake = m_writerWaiting;
        m_writerWaiting = false;
    }
    if (wake) m_wake.notify_one();
}

void SyslogSystemLog::QueueLocked(std::string text) {
    ++m_pendingLines;
    m_pendingBytes += text.size();
    m_queue.push_back(std::move(text));
}

void SyslogSystemLog::QueueDroppedCountLocked() {
    QueueLocked(DroppedLine(m_dropped));
    m_dropped = 0;
}

void SyslogSystemLog::WriterLoop() {
    ::pthread_setname_np(::pthread_self(), "SystemLog");
    std::unique_lock lock(m_lock);
    for (;;) {
        if (m_queue.empty()) {
            if (m_dropped != 0) {
                // The reader took everything queued: now it learns how many lines it missed.
                QueueDroppedCountLocked();
                continue;
            }
            if (m_stopping) return;
            m_writerWaiting = true;
            m_wake.wait(lock);
            m_writerWaiting = false;
            continue;
        }
        const std::string text = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        SendWithReconnect(text);
        lock.lock();
        --m_pendingLines;
        m_pendingBytes -= text.size();
    }
}

void SyslogSystemLog::SendWithReconnect(const std::string& text) {
    // A connection that was up and failed is tried again at once (the log service restarted);
    // one that could not be made waits for the retry interval.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool wasConnected;
        int fd;
        {
            std::lock_guard lock(m_lock);
            wasConnected = m_socket >= 0;
            if (!ConnectLocked()) return;
            fd = m_socket;
        }
        if (Send(fd, text) != SendResult::eFailed) return;
        std::lock_guard lock(m_lock);
        CloseLocked();
        if (!wasConnected) {
            m_failedBefore = true;
            return;
        }
    }
}

SyslogSystemLog::SendResult SyslogSystemLog::Send(int fd, const std::string& text) {
    for (;;) {
        const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return SendResult::eDone;
        if (errno == EINTR) continue;
        if (errno == EMSGSIZE) return SendResult::eDone;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return SendResult::eFailed;
        // The reader's queue is full: wait until it takes a line, or, once the writer is to stop,
        // at most until the stop's deadline.
        int timeout = -1;
        nfds_t watched = 2;
        if (m_stopRequested.load(std::memory_order_acquire)) {
            const auto left = m_stopDeadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return SendResult::eGaveUp;
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            watched = 1;  // the stop event stays set: only the deadline ends the wait now
        } else if (m_stopEvent < 0) {
            timeout = 100;  // no stop event to wake the wait: look at the stop request now and then
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {m_stopEvent, POLLIN, 0}};
        if (::poll(fds, watched, timeout) < 0 && errno != EINTR) return SendResult::eFailed;
    }
}

SyslogSystemLog& SyslogSystemLog::Instance() {
    // Never destroyed: threads that trace while the process exits still find it. Its queue is
    // flushed (within the bound) as the process exits.
    static SyslogSystemLog& instance = []() -> SyslogSystemLog& {
        auto* log = new SyslogSystemLog();
        std::atexit([] { Instance().Shutdown(); });
        return *log;
    }();
    return instance;
}

SystemLog& MachineSystemLog() { return SyslogSystemLog::Instance(); }

}  // namespace veyra::platform
