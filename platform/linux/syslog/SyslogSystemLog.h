#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "syslog/SystemLog.h"

namespace veyra::platform {

// The system log on Linux: the syslog socket ("/dev/log"), which journald collects, written in the
// form syslog(3) writes. One socket is kept for all lines. When the socket cannot be reached (no
// /dev/log in a container) lines are dropped, and a new connection is tried at most once a second
// instead of once a line; a send that fails closes the socket, and the next line connects again.
//
// A tracing thread never waits for the reader of the socket: its line goes into a bounded queue that
// one writer thread sends, in the order the lines were queued (so the lines of one thread keep their
// order). While the reader does not keep up (the kernel holds only a few datagrams for it) the queue
// fills; lines that find it full are dropped and counted, and once there is room again a line with
// their count takes their place in the order of the log. The queue is flushed at destruction (and
// at the exit of a process that used the machine's log) for at most a short time, so that a reader
// that stopped reading cannot hold the process up.
class SyslogSystemLog final : public SystemLog {
public:
    // At most this many lines (and kQueueBytes of them) wait for the writer.
    static constexpr std::size_t kQueueLines = 4096;
    static constexpr std::size_t kQueueBytes = std::size_t{1} << 20;
    // How long the lines still queued get at shutdown when the reader does not take them.
    static constexpr std::chrono::milliseconds kFlushBound{500};

    explicit SyslogSystemLog(std::string socketPath = "/dev/log", std::size_t queueLines = kQueueLines);
    ~SyslogSystemLog() override;
    SyslogSystemLog(const SyslogSystemLog&) = delete;
    SyslogSystemLog& operator=(const SyslogSystemLog&) = delete;

    // False while the socket is missing and the retry interval has not passed (a due try is made).
    bool Reachable() override;
    bool DefaultTypeEnabled() const override;
    // Queues the line and returns; it never waits for the socket's reader.
    void WriteTraceLine(const char* levelName, const char* file, const char* function, int line,
                        const char* message) override;

    // Sends what is queued for at most the bound, then stops the writer; lines written after it are
    // dropped. The destructor does it; the machine's log does it as the process exits.
    void Shutdown(std::chrono::milliseconds bound = kFlushBound);

    // How many times a connection was tried (for tests).
    unsigned ConnectAttempts() const;

    static SyslogSystemLog& Instance();

private:
    // eDone: sent, or a line the socket can never take (longer than its buffer); eFailed: the
    // connection failed; eGaveUp: the writer is stopping and its time is up.
    enum class SendResult { eDone, eFailed, eGaveUp };

    bool ConnectLocked();
    void CloseLocked();
    bool Connected() const { return m_connected.load(std::memory_order_acquire); }
    void Enqueue(std::string text);
    // Both under m_lock: a line joins the queue (counted as pending); the count of the lines
    // dropped joins it as a line of its own, and the count starts again.
    void QueueLocked(std::string text);
    void QueueDroppedCountLocked();
    void WriterLoop();
    // Sends one line on the writer's socket, waiting for room as long as the writer is not stopping
    // (then until its deadline).
    SendResult Send(int fd, const std::string& text);
    void SendWithReconnect(const std::string& text);

    const std::string m_socketPath;
    const std::size_t m_queueLines;
    mutable std::mutex m_lock;
    // The socket: made under the lock by whichever thread finds it missing, used for sending by the
    // writer alone (without the lock), closed only by the writer (or after it ended).
    int m_socket = -1;
    std::atomic<bool> m_connected{false};
    bool m_failedBefore = false;
    std::chrono::steady_clock::time_point m_lastAttempt{};
    unsigned m_attempts = 0;

    std::deque<std::string> m_queue;
    // The lines (and their bytes) not sent yet: those queued and the one being sent.
    std::size_t m_pendingLines = 0;
    std::size_t m_pendingBytes = 0;
    unsigned long long m_dropped = 0;
    bool m_writerWaiting = false;
    bool m_stopping = false;
    std::atomic<bool> m_stopRequested{false};
    std::mutex m_shutdownLock;
    std::chrono::steady_clock::time_point m_stopDeadline{};
    std::condition_variable m_wake;
    // Wakes the writer from its wait for room on the socket when it is to stop.
    int m_stopEvent = -1;
    pid_t m_writerProcess = 0;
    std::thread m_writer;
};

}  // namespace veyra::platform
