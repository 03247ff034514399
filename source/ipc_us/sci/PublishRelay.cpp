/*
 * Accepts connections on each user's socket file, checks peer and share, and carries bytes between
 * the client and an inner socket. RunOnce drives it from one epoll set: AcceptFrom registers a
 * client, Carry gathers its first ten bytes, and Join checks them and opens the inner side. From
 * then on Carry and Flush move bytes through two buffers, while UpdateInterest decides what epoll
 * reports. Drop ends a registered connection and undoes its table entries, count and reserve
 * together. The private methods expect m_mutex to be held.
 */
#include "ipc_us/sci/PublishRelay.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ipc_us/sci/SciSupport.h"
#include "logging/TraceLog.h"

namespace veyra::sci {

using logging::eLogWarning;

namespace {

enum RelayKind : uint64_t { kRelayListener = 1, kRelayConnection = 2 };

// The kind sits in the upper 32 bits and the value in the lower: the listener of uid 1000 is
// 0x1000003e8, a connection on descriptor 7 is 0x200000007.
uint64_t RelayTag(RelayKind kind, uint32_t value) { return (static_cast<uint64_t>(kind) << 32) | value; }

// The greeting's signature: its first and last byte are fixed, and a peer sends it before it waits
// for anything of ours.
constexpr std::size_t kSignature = 10;
// What one direction of a joined connection holds before its source is read no further.
constexpr std::size_t kBuffered = 65536;
// Bounds one listener's turn so that a long queue does not hold up the others; epoll reports what
// is left on the next turn.
constexpr int kRelayAcceptsPerTurn = 64;
constexpr auto kRelayAcceptPause = std::chrono::milliseconds(100);
constexpr auto kRelayExpiryStep = std::chrono::milliseconds(50);
constexpr auto kRelayLogInterval = std::chrono::seconds(10);

}  // namespace

struct PublishRelay::Listener {
    int fd = -1;
    uid_t user = 0;
    std::string path;
    std::string inner;
};

// Owned by m_connections under the client descriptor and, once joined, under the inner one too. A
// negative inner means "not joined yet" throughout.
struct PublishRelay::Connection {
    int client = -1;
    int inner = -1;
    uid_t user = 0;  // whose endpoint it was accepted on
    // Either the endpoint's user or root, since AcceptFrom refuses the rest.
    uid_t peer = 0;
    std::string innerPath;
    std::string toInner;
    std::string toClient;
    // What epoll was last told to watch for, so that UpdateInterest can skip calls that change
    // nothing.
    uint32_t clientInterest = 0;
    uint32_t innerInterest = 0;
    std::chrono::steady_clock::time_point accepted;
};

PublishRelay::PublishRelay(PublishRelayOptions options) : m_options(std::move(options)) {
    if (!m_options.reserve) m_options.reserve = std::make_shared<DescriptorReserve>();
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
}

PublishRelay::~PublishRelay() {
    // Must come before the epoll descriptor is closed, because dropping listeners and connections
    // still uses it.
    Close();
    if (m_epoll >= 0) ::close(m_epoll);
}

bool PublishRelay::Listen(const std::string& path, uid_t user, const std::string& inner) {
    std::lock_guard lock(m_mutex);
    if (m_epoll < 0) {
        errno = EMFILE;
        return false;
    }
    if (m_listeners.count(user)) {
        errno = EEXIST;
        return false;
    }
    const int fd = ListenOnSocketFile(path, 0600, SOMAXCONN, true, &user);
    if (fd < 0) return false;
    epoll_event event{};
    // During a pause a new listener is registered silent, and RunOnce wakes it together with the
    // others.
    event.events = m_acceptPaused ? 0u : static_cast<uint32_t>(EPOLLIN);
    event.data.u64 = RelayTag(kRelayListener, static_cast<uint32_t>(user));
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        // Saved because the cleanup calls may overwrite errno, which the caller is promised.
        const int error = errno;
        ::close(fd);
        RemoveSocketFile(path);
        errno = error;
        return false;
    }
    auto listener = std::make_unique<Listener>();
    listener->fd = fd;
    listener->user = user;
    listener->path = path;
    listener->inner = inner;
    m_listeners.emplace(user, std::move(listener));
    return true;
}

void PublishRelay::StopListening(uid_t user) {
    std::lock_guard lock(m_mutex);
    const auto found = m_listeners.find(user);
    if (found == m_listeners.end()) return;
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, found->second->fd, nullptr);
    ::close(found->second->fd);
    RemoveSocketFile(found->second->path);
    m_listeners.erase(found);
    // Collected first, because Drop erases from the map being walked. A joined connection is
    // stored twice, and comparing with its client descriptor lists it once.
    std::vector<int> theirs;
    for (const auto& [fd, connection] : m_connections)
        if (connection->user == user && fd == connection->client) theirs.push_back(fd);
    for (const int fd : theirs) Drop(fd);
}

void PublishRelay::Close() {
    // The users are copied out because StopListening takes m_mutex itself, and locking it twice in
    // one thread would deadlock.
    std::vector<uid_t> users;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [user, listener] : m_listeners) users.push_back(user);
    }
    for (const uid_t user : users) StopListening(user);
    std::lock_guard lock(m_mutex);
    while (!m_connections.empty()) Drop(m_connections.begin()->first);
}

std::size_t PublishRelay::ConnectionsOf(uid_t user) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_counts.find(user);
    return found == m_counts.end() ? 0 : found->second;
}

std::map<uid_t, std::size_t> PublishRelay::ConnectionsByUser() const {
    std::lock_guard lock(m_mutex);
    return m_counts;
}

void PublishRelay::LogLimited(uid_t uid, const std::string& line) {
    // One line per user in each interval, so that a flood cannot flood the log too.
    const auto now = std::chrono::steady_clock::now();
    // A user's first lookup creates a zero time point, which stands for "not logged yet". Lines
    // that come too soon are dropped, not kept for later.
    auto& last = m_lastLogged[uid];
    if (last != std::chrono::steady_clock::time_point{} && now - last < kRelayLogInterval) return;
    last = now;
    VEYRA_TRACE(eLogWarning, "%s", line.c_str());
}

// The listeners stay registered with an empty event mask, so waiting connections remain in the
// kernel's queue until RunOnce restores EPOLLIN.
void PublishRelay::PauseAccepting() {
    m_acceptPaused = true;
    m_acceptPausedUntil = std::chrono::steady_clock::now() + kRelayAcceptPause;
    for (const auto& [user, listener] : m_listeners) {
        epoll_event event{};
        event.data.u64 = RelayTag(kRelayListener, static_cast<uint32_t>(user));
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, listener->fd, &event);
    }
}

// The end of a pause and the greeting deadline depend on the clock and do not make the epoll
// descriptor readable, so this has to be called at intervals as well as on readiness.
void PublishRelay::RunOnce() {
    std::lock_guard lock(m_mutex);
    if (m_epoll < 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (m_acceptPaused && now >= m_acceptPausedUntil) {
        m_acceptPaused = false;
        for (const auto& [user, listener] : m_listeners) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = RelayTag(kRelayListener, static_cast<uint32_t>(user));
            ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, listener->fd, &event);
        }
    }
    Expire(now);
    epoll_event events[256];
    const int count = ::epoll_wait(m_epoll, events, 256, 0);
    for (int i = 0; i < count; ++i) {
        const auto kind = static_cast<RelayKind>(events[i].data.u64 >> 32);
        const auto value = static_cast<uint32_t>(events[i].data.u64 & 0xffffffffu);
        if (kind == kRelayListener) {
            const auto found = m_listeners.find(static_cast<uid_t>(value));
            // An earlier listener in this same batch may have started a pause, which then holds
            // for the rest of the batch.
            if (found != m_listeners.end() && !m_acceptPaused) AcceptFrom(*found->second);
            continue;
        }
        const int fd = static_cast<int>(value);
        const auto found = m_connections.find(fd);
        // An earlier event of the batch may have dropped this connection.
        if (found == m_connections.end()) continue;
        // This copy keeps the object alive while Flush or Carry, which hold only a reference, may
        // drop it from the map.
        const std::shared_ptr<Connection> connection = found->second;
        const bool client = fd == connection->client;
        if (events[i].events & EPOLLOUT) Flush(*connection, client);
        if (!m_connections.count(fd)) continue;
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
            Carry(*connection, client, (events[i].events & (EPOLLHUP | EPOLLERR)) != 0);
    }
}

void PublishRelay::AcceptFrom(Listener& listener) {
    for (int i = 0; i < kRelayAcceptsPerTurn; ++i) {
        const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: the listeners rest a moment instead of waking the loop at once.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                LogLimited(listener.user,
                           "SCI connections are not accepted for a moment: " + std::string(std::strerror(errno)));
                PauseAccepting();
            }
            return;
        }
        DescriptorReserve& reserve = *m_options.reserve;
        // Counted as soon as it is open. Until the connection is in m_connections each exit must
        // give it back by hand; after that Drop does.
        reserve.Opened(1);
        const auto refuse = [&](const std::string& why, uid_t uid) {
            ::close(fd);
            reserve.Opened(-1);
            LogLimited(uid, "SCI connection refused: uid " + std::to_string(uid) + why);
        };
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
            ::close(fd);
            reserve.Opened(-1);
            continue;
        }
        const uid_t uid = credentials.uid;
        // Root may connect to any endpoint, and is then counted against the share of that
        // endpoint's user.
        if (uid != 0 && uid != listener.user) {
            refuse(" on the endpoint of uid " + std::to_string(listener.user), uid);
            continue;
        }
        // The endpoint is its user's own: only that user's share counts, however many connections
        // other users hold on theirs (the reserve keeps what all of them take together in bounds).
        std::size_t& held = m_counts[listener.user];
        // With a share of 64, the 64th connection finds 63 held and enters; the next finds 64 and
        // is refused.
        if (held >= m_options.maxConnectionsPerUser) {
            refuse(" holds " + std::to_string(held) + " connections", listener.user);
            continue;
        }
        // Joined, the connection takes two more: the agent's own and the library's.
        if (reserve.Headroom() < 3) {
            // Removes the zero entry the lookup above may have made, so that ConnectionsByUser
            // does not list a user without connections. The reference held is invalid from here.
            if (held == 0) m_counts.erase(listener.user);
            refuse(": the agent keeps its remaining descriptors", listener.user);
            continue;
        }
        // Raised before anything below can call Drop, which lowers it again.
        ++held;
        auto connection = std::make_shared<Connection>();
        connection->client = fd;
        connection->user = listener.user;
        connection->peer = uid;
        connection->innerPath = listener.inner;
        connection->accepted = std::chrono::steady_clock::now();
        m_connections.emplace(fd, connection);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = RelayTag(kRelayConnection, static_cast<uint32_t>(fd));
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
            Drop(fd);
            continue;
        }
        connection->clientInterest = EPOLLIN;
    }
}

void PublishRelay::Join(Connection& connection) {
    const auto& signature = connection.toInner;
    // Carry calls this only with all ten bytes present, so both indices exist. A last byte of 0x7f
    // passes, 0x7e does not. The bytes stay in toInner and are the first ones sent on.
    if (static_cast<unsigned char>(signature[0]) != 0xff || (static_cast<unsigned char>(signature[9]) & 1) == 0) {
        LogLimited(connection.peer,
                   "SCI connection of uid " + std::to_string(connection.peer) + " dropped: it does not speak ZeroMQ");
        return Drop(connection.client);
    }
    // Asked again because the reserve is shared and may have shrunk since the accept.
    if (m_options.reserve->Headroom() < 2) {
        LogLimited(connection.user, "SCI connection refused: uid " + std::to_string(connection.user) +
                                        ": the agent keeps its remaining descriptors");
        return Drop(connection.client);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit as well: with the 108 bytes Linux gives sun_path, the longest
    // path is 107.
    if (connection.innerPath.size() >= sizeof address.sun_path) return Drop(connection.client);
    std::memcpy(address.sun_path, connection.innerPath.c_str(), connection.innerPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Drop(connection.client);
    // One for this descriptor and one for the library's accepted end. Until inner is set Drop
    // would give back only the client's, so a failed connect returns these two itself.
    m_options.reserve->Opened(2);
    // A Unix connection is made at once, or not at all (the library's queue is full).
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        m_options.reserve->Opened(-2);
        return Drop(connection.client);
    }
    connection.inner = fd;
    m_connections.emplace(fd, m_connections.at(connection.client));
    epoll_event event{};
    // Added with no events, matching innerInterest of 0; the Flush below ends in UpdateInterest,
    // which sets the real mask.
    event.data.u64 = RelayTag(kRelayConnection, static_cast<uint32_t>(fd));
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) return Drop(connection.client);
    Flush(connection, false);
}

void PublishRelay::Carry(Connection& connection, bool fromClient, bool hungUp) {
    const bool joined = connection.inner >= 0;
    const int from = fromClient ? connection.client : connection.inner;
    // Holds what was read from this side and not yet passed on. Four bytes before joining leave
    // room for 6 more; 60000 in a joined buffer leave 5536.
    std::string& into = fromClient ? connection.toInner : connection.toClient;
    // Before it is joined, a connection is read only as far as its signature.
    const std::size_t room = (fromClient && !joined ? kSignature : kBuffered) - std::min(into.size(), kBuffered);
    // A side that has hung up (or failed) is reported whatever was asked for: with nothing read
    // from it while its buffer is full, it would wake the loop at once on every turn.
    if (room == 0 && hungUp) return Drop(from);
    if (room > 0) {
        // One read of at most 16384 bytes per event keeps a busy connection from holding the loop;
        // epoll reports the rest again.
        char buffer[16384];
        const ssize_t got = ::recv(from, buffer, std::min(room, sizeof buffer), 0);
        // The end of either side ends the whole connection, including bytes still buffered.
        if (got == 0) return Drop(from);
        if (got < 0) {
            if (errno != EAGAIN && errno != EINTR) return Drop(from);
        } else {
            into.append(buffer, static_cast<std::size_t>(got));
        }
    }
    if (!joined) {
        // Returns at once, since Join may have dropped the connection.
        if (connection.toInner.size() >= kSignature) return Join(connection);
        return UpdateInterest(connection);
    }
    // Tried straight away; only what the other side does not take waits for EPOLLOUT.
    Flush(connection, !fromClient);
}

void PublishRelay::Flush(Connection& connection, bool toClient) {
    const int to = toClient ? connection.client : connection.inner;
    std::string& out = toClient ? connection.toClient : connection.toInner;
    if (to < 0) return;
    while (!out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a SIGPIPE,
        // which would by default end the process.
        const ssize_t sent = ::send(to, out.data(), out.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            // The unsent rest stays in the buffer, and UpdateInterest then asks for EPOLLOUT.
            if (errno == EAGAIN || errno == EINTR) break;
            return Drop(to);
        }
        out.erase(0, static_cast<std::size_t>(sent));
    }
    // Gives back the memory of a burst, so that an idle connection does not keep it.
    if (out.empty() && out.capacity() > kBuffered) std::string().swap(out);
    UpdateInterest(connection);
}

void PublishRelay::UpdateInterest(Connection& connection) {
    const bool joined = connection.inner >= 0;
    const auto update = [this](int fd, uint32_t wanted, uint32_t& interest) {
        if (fd < 0 || wanted == interest) return;
        epoll_event event{};
        event.events = wanted;
        event.data.u64 = RelayTag(kRelayConnection, static_cast<uint32_t>(fd));
        // Recorded only on success, so a failed change is tried again at the next call.
        if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) == 0) interest = wanted;
    };
    uint32_t client = 0;
    // A full buffer stops reading from its source, so a slow receiver slows the sender down
    // instead of growing memory. EPOLLOUT is asked for only with bytes to send, as a writable
    // socket would otherwise wake the loop on each turn.
    if (connection.toInner.size() < (joined ? kBuffered : kSignature)) client |= EPOLLIN;
    if (!connection.toClient.empty()) client |= EPOLLOUT;
    update(connection.client, client, connection.clientInterest);
    if (!joined) return;
    uint32_t inner = 0;
    if (connection.toClient.size() < kBuffered) inner |= EPOLLIN;
    if (!connection.toInner.empty()) inner |= EPOLLOUT;
    update(connection.inner, inner, connection.innerInterest);
}

// Takes either descriptor of a connection and closes both. A second call finds nothing and
// returns, so the count and reserve are lowered once.
void PublishRelay::Drop(int fd) {
    const auto found = m_connections.find(fd);
    if (found == m_connections.end()) return;
    const std::shared_ptr<Connection> connection = found->second;
    if (const auto count = m_counts.find(connection->user); count != m_counts.end() && --count->second == 0)
        m_counts.erase(count);
    // Forgotten before the descriptors are closed, so that their numbers mean nothing here any more.
    for (const int each : {connection->client, connection->inner}) {
        if (each < 0) continue;
        m_connections.erase(each);
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, each, nullptr);
        ::close(each);
    }
    // Mirrors what was counted: the client's one from the accept, plus the two from Join once
    // joined.
    m_options.reserve->Opened(connection->inner >= 0 ? -3 : -1);
}

// Scans at most once in each 50 ms step, so a silent connection may outlive its deadline by about
// that much.
void PublishRelay::Expire(std::chrono::steady_clock::time_point now) {
    if (now < m_nextExpiry) return;
    m_nextExpiry = now + kRelayExpiryStep;
    // Drop changes the map, so the descriptors are collected first. Unjoined connections are
    // stored under their client descriptor alone, so each is listed once.
    std::vector<int> expired;
    for (const auto& [fd, connection] : m_connections)
        if (connection->inner < 0 && now - connection->accepted >= m_options.greetingDeadline) expired.push_back(fd);
    for (const int fd : expired) {
        // Read before Drop, which removes the entry.
        const uid_t peer = m_connections.at(fd)->peer;
        LogLimited(peer, "SCI connection of uid " + std::to_string(peer) + " closed: no greeting within " +
                             std::to_string(m_options.greetingDeadline.count()) + " ms");
        Drop(fd);
    }
}

}  // namespace veyra::sci
