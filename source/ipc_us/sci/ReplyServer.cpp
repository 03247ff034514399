#include "ipc_us/sci/ReplyServer.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "logging/TraceLog.h"

namespace veyra::sci {

using logging::eLogWarning;

namespace {

enum Kind : uint64_t { kListener = 1, kConnection = 2, kWake = 3, kWatched = 4 };

uint64_t Tag(Kind kind, int value) { return (static_cast<uint64_t>(kind) << 32) | static_cast<uint32_t>(value); }

// What one turn takes of a connection, and of a listener.
constexpr std::size_t kReadChunk = 16384;
constexpr int kAcceptsPerTurn = 16;
constexpr int kRequestsPerUserPerTurn = 4;
constexpr auto kLogInterval = std::chrono::seconds(10);

}  // namespace

struct ReplyServer::Connection {
    int fd = -1;
    zmqcpp::PeerCredentials peer;
    ZmtpReplySession session;
    std::string in;
    std::string out;
    uint32_t interest = 0;
    bool leftover = false;  // a request may be waiting in the input already read
    explicit Connection(ZmtpLimits limits) : session(limits) {}
};

ReplyServer::ReplyServer(ReplyServerOptions options, Handler handler)
    : m_options(options), m_handler(std::move(handler)) {
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll >= 0 && m_wake >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = Tag(kWake, m_wake);
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
    }
}

ReplyServer::~ReplyServer() {
    Close();
    if (m_wake >= 0) ::close(m_wake);
    if (m_epoll >= 0) ::close(m_epoll);
}

bool ReplyServer::Listen(const std::string& path, mode_t mode) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_epoll < 0 || path.size() >= sizeof address.sun_path) {
        errno = m_epoll < 0 ? EMFILE : ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            errno = EEXIST;
            return false;
        }
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (mode != 0 && ::chmod(path.c_str(), mode) != 0) || ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Tag(kListener, static_cast<int>(m_listeners.size()));
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    m_listeners.push_back({fd, path});
    return true;
}

void ReplyServer::WatchDescriptor(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Tag(kWatched, fd);
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
}

void ReplyServer::Wake() {
    const uint64_t one = 1;
    if (m_wake >= 0) [[maybe_unused]]
        const auto ignored = ::write(m_wake, &one, sizeof one);
}

void ReplyServer::Close() {
    while (!m_connections.empty()) Drop(m_connections.begin()->first);
    for (auto& listener : m_listeners) {
        if (listener.fd >= 0) ::close(listener.fd);
        listener.fd = -1;
    }
}

std::size_t ReplyServer::ConnectionsOf(uid_t uid) const {
    std::lock_guard lock(m_countLock);
    const auto found = m_counts.find(uid);
    return found == m_counts.end() ? 0 : found->second;
}

void ReplyServer::LogLimited(uid_t uid, const std::string& line) {
    // One line per user in each interval, so that a flood cannot flood the log too.
    const auto now = std::chrono::steady_clock::now();
    auto& last = m_lastLogged[uid];
    if (last != std::chrono::steady_clock::time_point{} && now - last < kLogInterval) return;
    last = now;
    VEYRA_TRACE(eLogWarning, "%s", line.c_str());
}

bool ReplyServer::RunOnce(int timeoutMs) {
    const auto waiting = [this](const Connection& connection) {
        return connection.leftover && connection.out.size() < m_options.maxPendingOutput;
    };
    bool leftover = false;
    for (const auto& [fd, connection] : m_connections) leftover = leftover || waiting(*connection);
    if (m_acceptPaused && std::chrono::steady_clock::now() >= m_acceptPausedUntil) {
        m_acceptPaused = false;
        for (std::size_t i = 0; i < m_listeners.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = Tag(kListener, static_cast<int>(i));
            if (m_listeners[i].fd >= 0) ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listeners[i].fd, &event);
        }
    }
    if (m_acceptPaused && timeoutMs > 50) timeoutMs = 50;
    epoll_event events[256];
    const int count = ::epoll_wait(m_epoll, events, 256, leftover ? 0 : timeoutMs);
    if (count < 0) return errno == EINTR;
    std::vector<int> ready;
    for (int i = 0; i < count; ++i) {
        const auto kind = static_cast<Kind>(events[i].data.u64 >> 32);
        const auto value = static_cast<int>(events[i].data.u64 & 0xffffffffu);
        if (kind == kWake) {
            uint64_t drained = 0;
            [[maybe_unused]] const auto ignored = ::read(m_wake, &drained, sizeof drained);
        } else if (kind == kListener) {
            if (static_cast<std::size_t>(value) < m_listeners.size()) AcceptFrom(m_listeners[value]);
        } else if (kind == kConnection) {
            auto found = m_connections.find(value);
            if (found == m_connections.end()) continue;
            if (events[i].events & EPOLLOUT) Flush(*found->second);
            found = m_connections.find(value);
            if (found == m_connections.end() || waiting(*found->second)) continue;  // served below
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ready.push_back(value);
        }
    }
    for (const auto& [fd, connection] : m_connections)
        if (waiting(*connection)) ready.push_back(fd);
    // Each user's requests in this turn are bounded, however many connections they hold: what is
    // left waits for the next turn (the descriptors stay ready).
    std::map<uid_t, int> served;
    for (const int fd : ready) {
        const auto found = m_connections.find(fd);
        if (found == m_connections.end()) continue;
        int& count = served[found->second->peer.uid];
        if (count >= kRequestsPerUserPerTurn) continue;
        if (Serve(*found->second)) ++count;
    }
    return true;
}

void ReplyServer::AcceptFrom(Listener& listener) {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the listeners rest a moment instead of waking the loop at once.
                m_acceptPaused = true;
                m_acceptPausedUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
                for (const auto& each : m_listeners) {
                    epoll_event event{};
                    if (each.fd >= 0) ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, each.fd, &event);
                }
            }
            return;
        }
        // The owner, from the kernel, on the accepted descriptor itself.
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
            ::close(fd);
            continue;
        }
        std::size_t held = 0;
        {
            std::lock_guard lock(m_countLock);
            held = m_counts[credentials.uid];
            if (held < m_options.maxConnectionsPerUser && m_connections.size() < m_options.maxConnections)
                ++m_counts[credentials.uid];
            else if (held == 0)
                m_counts.erase(credentials.uid);
        }
        if (held >= m_options.maxConnectionsPerUser || m_connections.size() >= m_options.maxConnections) {
            ::close(fd);
            LogLimited(credentials.uid, "SCI connection refused: uid " + std::to_string(credentials.uid) + " holds " +
                                            std::to_string(held) + " connections");
            continue;
        }
        auto connection = std::make_unique<Connection>(m_options.limits);
        connection->fd = fd;
        connection->peer.uid = credentials.uid;
        connection->peer.gid = credentials.gid;
        connection->peer.pid = credentials.pid;
        connection->out = ZmtpReplySession::Greeting();
        Connection& made = *connection;
        m_connections.emplace(fd, std::move(connection));
        epoll_event event{};
        event.data.u64 = Tag(kConnection, fd);
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
            Drop(fd);
            continue;
        }
        Flush(made);
        if (m_connections.count(fd)) UpdateInterest(made);
    }
}

bool ReplyServer::Serve(Connection& connection) {
    const int fd = connection.fd;
    const uid_t uid = connection.peer.uid;
    if (connection.out.size() >= m_options.maxPendingOutput) return false;  // its replies are not read
    if (connection.in.size() < kReadChunk) {
        char buffer[kReadChunk];
        const ssize_t got = ::read(fd, buffer, kReadChunk - connection.in.size());
        if (got == 0) return Drop(fd), false;
        if (got < 0) {
            if (errno != EAGAIN && errno != EINTR) return Drop(fd), false;
        } else {
            connection.in.append(buffer, static_cast<std::size_t>(got));
        }
    }
    const std::size_t heldBefore = connection.session.Held();
    std::size_t consumed = 0;
    ZmtpRequest request;
    const auto step = connection.session.Feed(connection.in, consumed, connection.out, request);
    connection.in.erase(0, consumed);
    connection.leftover = step == ZmtpReplySession::Step::kRequest && !connection.in.empty();
    if (step == ZmtpReplySession::Step::kFailed) {
        LogLimited(uid, "SCI connection of uid " + std::to_string(uid) + " dropped: " + connection.session.Failure());
        return Drop(fd), false;
    }
    // The bytes all of this user's unfinished requests hold.
    const std::size_t heldAfter = connection.session.Held();
    std::size_t& held = m_held[uid];
    held = held - heldBefore + heldAfter;
    if (held > m_options.maxHeldPerUser) {
        LogLimited(uid, "SCI connection of uid " + std::to_string(uid) + " dropped: its requests hold more than " +
                            std::to_string(m_options.maxHeldPerUser) + " bytes");
        return Drop(fd), false;
    }
    if (held == 0) m_held.erase(uid);
    if (step == ZmtpReplySession::Step::kRequest) {
        const std::vector<std::string> reply = m_handler(request, connection.peer);
        std::vector<std::string_view> parts(reply.begin(), reply.end());
        ZmtpReplySession::EncodeReply(request.envelope, parts, connection.out);
    }
    Flush(connection);
    if (m_connections.count(fd)) UpdateInterest(connection);
    return step == ZmtpReplySession::Step::kRequest;
}

void ReplyServer::Flush(Connection& connection) {
    while (!connection.out.empty()) {
        const ssize_t sent = ::send(connection.fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EINTR) break;
            return Drop(connection.fd);
        }
        connection.out.erase(0, static_cast<std::size_t>(sent));
    }
    if (connection.out.empty() && connection.out.capacity() > kReadChunk) std::string().swap(connection.out);
    if (m_connections.count(connection.fd)) UpdateInterest(connection);
}

void ReplyServer::UpdateInterest(Connection& connection) {
    uint32_t wanted = 0;
    if (connection.out.size() < m_options.maxPendingOutput && connection.in.size() < kReadChunk) wanted |= EPOLLIN;
    if (!connection.out.empty()) wanted |= EPOLLOUT;
    if (wanted == connection.interest) return;
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = Tag(kConnection, connection.fd);
    if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, connection.fd, &event) == 0) connection.interest = wanted;
}

void ReplyServer::Drop(int fd) {
    const auto found = m_connections.find(fd);
    if (found == m_connections.end()) return;
    const uid_t uid = found->second->peer.uid;
    if (const auto held = m_held.find(uid); held != m_held.end()) {
        held->second -= std::min(held->second, found->second->session.Held());
        if (held->second == 0) m_held.erase(held);
    }
    {
        std::lock_guard lock(m_countLock);
        if (const auto count = m_counts.find(uid); count != m_counts.end() && --count->second == 0)
            m_counts.erase(count);
    }
    // Forgotten before its descriptor is closed, so that its number means nothing here any more.
    m_connections.erase(found);
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
}

}  // namespace veyra::sci
