/*
 * Runs a single-threaded epoll loop that accepts Unix socket connections, feeds what they send to
 * a protocol session and answers each finished request through the handler. RunOnce is one turn:
 * it expires connections, waits, accepts, flushes, then serves ready connections within a budget
 * per user. Output goes through Flush, and Drop is the one way a connection ends, taking back what
 * AcceptFrom and Serve counted. Flush and Serve may drop the connection they work on, so callers
 * look its descriptor up again before touching it. The count per user has a lock of its own; the
 * remaining bookkeeping has none and belongs to the loop's thread.
 */
#include "ipc_us/sci/ReplyServer.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "ipc_us/sci/SciSupport.h"
#include "logging/TraceLog.h"

namespace veyra::sci {

using logging::eLogWarning;

namespace {

// Says what an epoll event is about, as the upper half of its 64-bit tag.
enum Kind : uint64_t { kListener = 1, kConnection = 2, kWake = 3, kWatched = 4 };

// Tag(kConnection, 7) gives 0x0000000200000007, which RunOnce splits again. The value passes
// through uint32_t so that a negative one could not spread its sign over the kind.
uint64_t Tag(Kind kind, int value) { return (static_cast<uint64_t>(kind) << 32) | static_cast<uint32_t>(value); }

// What one turn takes of a connection, and of a listener.
constexpr std::size_t kReadChunk = 16384;
// A listener with more waiting stays ready, so the rest are accepted in later turns.
constexpr int kAcceptsPerTurn = 16;
constexpr int kRequestsPerUserPerTurn = 4;
constexpr auto kLogInterval = std::chrono::seconds(10);
// The shortest pause between two looks for connections past their deadlines.
constexpr auto kExpiryStep = std::chrono::milliseconds(10);

}  // namespace

// Drop relies on shared and counted to give back exactly what was added to the server's totals for
// this connection.
struct ReplyServer::Connection {
    int fd = -1;
    zmqcpp::PeerCredentials peer;
    bool shared = false;  // counted in the bound of all ordinary users' connections
    ZmtpReplySession session;
    // Bytes read from the socket that the session has not consumed yet.
    std::string in;
    // Bytes still to be sent. Its size also decides whether more is read from the peer.
    std::string out;
    // The event mask epoll holds now; it starts at 0 to match the registration in AcceptFrom.
    uint32_t interest = 0;
    bool leftover = false;    // a request may be waiting in the input already read
    std::size_t counted = 0;  // bytes counted against the user: the session's held bytes and the input
    std::size_t frames = 0;   // message frames the session had taken at the last look
    std::chrono::steady_clock::time_point accepted;
    std::chrono::steady_clock::time_point lastTraffic;  // a request's frame arrived or a reply went out
    explicit Connection(ZmtpLimits limits) : session(limits) {}
};

// A failed epoll or eventfd is not reported here: without the epoll descriptor, Listen returns
// false later.
ReplyServer::ReplyServer(ReplyServerOptions options, Handler handler)
    : m_options(std::move(options)), m_handler(std::move(handler)) {
    if (!m_options.reserve) m_options.reserve = std::make_shared<DescriptorReserve>();
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll >= 0 && m_wake >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = Tag(kWake, m_wake);
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
    }
}

// Close comes first because Drop still takes connections out of the epoll set.
ReplyServer::~ReplyServer() {
    Close();
    if (m_wake >= 0) ::close(m_wake);
    if (m_epoll >= 0) ::close(m_epoll);
}

bool ReplyServer::Listen(const std::string& path, mode_t mode, std::optional<uid_t> user) {
    if (m_epoll < 0) {
        errno = EMFILE;
        return false;
    }
    // The listener must be non-blocking: AcceptFrom accepts until nothing is left, and a blocking
    // accept would halt the loop there.
    const int fd = ListenOnSocketFile(path, mode, SOMAXCONN, true, user ? &*user : nullptr);
    if (fd < 0) return false;
    // Closing and unlinking can change errno, so the cause is kept across them for the caller.
    const auto fail = [&] {
        const int error = errno;
        ::close(fd);
        RemoveSocketFile(path);
        errno = error;
        return false;
    };
    // A free slot keeps the numbers of the others, which their events carry.
    std::size_t slot = 0;
    while (slot < m_listeners.size() && m_listeners[slot].fd >= 0) ++slot;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Tag(kListener, static_cast<int>(slot));
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) return fail();
    // The slot is filled only once epoll has taken the descriptor, so a failure leaves the list as
    // it was.
    if (slot == m_listeners.size()) m_listeners.emplace_back();
    m_listeners[slot] = Listener{fd, path, user};
    return true;
}

void ReplyServer::StopListening(const std::string& path) {
    for (auto& listener : m_listeners) {
        if (listener.fd < 0 || listener.path != path) continue;
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, listener.fd, nullptr);
        ::close(listener.fd);
        RemoveSocketFile(listener.path);
        // The slot is emptied and not erased, since erasing would shift the indices that other
        // listeners' tags carry.
        listener = Listener{};
    }
}

// RunOnce has no branch for these events; they merely end its wait. Readiness is level-triggered,
// so the caller has to drain the descriptor between turns, or the next wait returns at once.
void ReplyServer::WatchDescriptor(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Tag(kWatched, fd);
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
}

void ReplyServer::UnwatchDescriptor(int fd) { ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr); }

// The eventfd keeps its count until RunOnce reads it, so a wake that comes before the wait begins
// still ends it. Several wakes before that read end one wait together.
void ReplyServer::Wake() {
    const uint64_t one = 1;
    if (m_wake >= 0) [[maybe_unused]]
        const auto ignored = ::write(m_wake, &one, sizeof one);
}

void ReplyServer::Close() {
    while (!m_connections.empty()) Drop(m_connections.begin()->first);
    for (auto& listener : m_listeners) {
        if (listener.fd < 0) continue;
        ::close(listener.fd);
        RemoveSocketFile(listener.path);
        listener = Listener{};
    }
}

// Takes the lock because the loop's thread changes the counts as it accepts and drops. A user
// without connections has no entry and yields 0.
std::size_t ReplyServer::ConnectionsOf(uid_t uid) const {
    std::lock_guard lock(m_countLock);
    const auto found = m_counts.find(uid);
    return found == m_counts.end() ? 0 : found->second;
}

void ReplyServer::LogLimited(uid_t uid, const std::string& line) {
    // One line per user in each interval, so that a flood cannot flood the log too.
    const auto now = std::chrono::steady_clock::now();
    // A new entry holds the zero time point, which stands for "not logged yet". The interval is
    // shared by all kinds of message about the user.
    auto& last = m_lastLogged[uid];
    if (last != std::chrono::steady_clock::time_point{} && now - last < kLogInterval) return;
    last = now;
    // The line is passed as an argument so that a percent sign in it is not read as a format.
    VEYRA_TRACE(eLogWarning, "%s", line.c_str());
}

bool ReplyServer::RunOnce(int timeoutMs) {
    // True when a buffered request could be served now: there may be one in the input, and its
    // reply still has room in the output.
    const auto waiting = [this](const Connection& connection) {
        return connection.leftover && connection.out.size() < m_options.maxPendingOutput;
    };
    // Bytes already taken off the socket raise no event, so with any such connection the wait
    // below must be zero or the request would sit until something else happened.
    bool leftover = false;
    for (const auto& [fd, connection] : m_connections) leftover = leftover || waiting(*connection);
    // Gives the listeners back the interest and the tags that AcceptFrom cleared when descriptors
    // ran out.
    if (m_acceptPaused && std::chrono::steady_clock::now() >= m_acceptPausedUntil) {
        m_acceptPaused = false;
        for (std::size_t i = 0; i < m_listeners.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = Tag(kListener, static_cast<int>(i));
            if (m_listeners[i].fd >= 0) ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listeners[i].fd, &event);
        }
    }
    // No event announces the end of the pause, so the wait is cut to its length: a time-out of
    // 1000 ms becomes 50.
    if (m_acceptPaused && timeoutMs > 50) timeoutMs = 50;
    const auto now = std::chrono::steady_clock::now();
    ExpireConnections(now);
    if (!m_connections.empty()) {
        // Woken in time for the next deadline.
        const auto until = std::chrono::ceil<std::chrono::milliseconds>(m_nextExpiry - now).count();
        timeoutMs = static_cast<int>(std::clamp<long long>(until, 0, timeoutMs));
    }
    epoll_event events[256];
    const int count = ::epoll_wait(m_epoll, events, 256, leftover ? 0 : timeoutMs);
    // A signal counts as an empty turn; any other error ends the loop for the caller.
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
            // The descriptor is looked up and not assumed, since connections can be dropped while
            // the batch is handled.
            auto found = m_connections.find(value);
            if (found == m_connections.end()) continue;
            if (events[i].events & EPOLLOUT) Flush(*found->second);
            // Flush may have dropped the connection, which leaves the earlier iterator invalid.
            found = m_connections.find(value);
            if (found == m_connections.end() || waiting(*found->second)) continue;  // served below
            // A hang-up or error is served like input: the read in Serve meets it and drops the
            // connection.
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ready.push_back(value);
        }
    }
    for (const auto& [fd, connection] : m_connections)
        if (waiting(*connection)) ready.push_back(fd);
    // Each user's requests in this turn are bounded, however many connections they hold: what is
    // left waits for the next turn (the descriptors stay ready).
    std::map<uid_t, int> served;
    // The list holds descriptors and not references, because serving one may destroy its
    // connection.
    for (const int fd : ready) {
        const auto found = m_connections.find(fd);
        if (found == m_connections.end()) continue;
        int& count = served[found->second->peer.uid];
        if (count >= kRequestsPerUserPerTurn) continue;
        // Only answered requests use up the budget; a read that completes none does not. With ten
        // connections of one user each holding a whole request, four are answered and six wait for
        // the next turn.
        if (Serve(*found->second)) ++count;
    }
    return true;
}

// Each accepted descriptor passes the owner check, the reserve and the connection bounds in that
// order. A refusal before it is registered goes through discard; after that, Drop does the
// undoing.
void ReplyServer::AcceptFrom(Listener& listener) {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the listeners rest a moment instead of waking the loop at once.
                m_acceptPaused = true;
                m_acceptPausedUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
                for (const auto& each : m_listeners) {
                    // An empty mask stops input events, which would otherwise return at once every
                    // turn while the pending connections cannot be accepted.
                    epoll_event event{};
                    if (each.fd >= 0) ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, each.fd, &event);
                }
            }
            return;
        }
        DescriptorReserve& reserve = *m_options.reserve;
        // Counted before Headroom is asked, so that the answer includes this descriptor. Discard
        // or Drop takes it back later.
        reserve.Opened(1);
        const auto discard = [&] {
            ::close(fd);
            reserve.Opened(-1);
        };
        // The owner, from the kernel, on the accepted descriptor itself.
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
            discard();
            continue;
        }
        const uid_t uid = credentials.uid;
        if (listener.user && uid != 0 && uid != *listener.user) {
            // Another user's endpoint (its socket file was opened to others by its owner).
            discard();
            LogLimited(uid, "SCI connection refused: uid " + std::to_string(uid) + " on the endpoint of uid " +
                                std::to_string(*listener.user));
            continue;
        }
        // Whoever it is from, no connection takes the descriptors the agent keeps for its own work.
        if (reserve.Headroom() < 0) {
            discard();
            LogLimited(uid, "SCI connection refused: uid " + std::to_string(uid) +
                                ": the agent keeps its remaining descriptors");
            continue;
        }
        // The bound of all connections together counts ordinary users on the listeners every user
        // may reach; on a user's own listener only that user's bound counts, so that no other account
        // can take its places.
        const bool privileged = uid == 0 || (m_options.privileged && m_options.privileged(uid));
        const bool shared = !privileged && !listener.user;
        // Connections that are not shared skip the common bound and do not add to m_ordinary.
        const bool room = !shared || m_ordinary < m_options.maxConnections;
        std::size_t held = 0;
        {
            std::lock_guard lock(m_countLock);
            // Holds the number before this connection. With a bound of 64, a user holding 63 gets
            // in and one holding 64 does not. The lookup creates an entry, which is erased again
            // when a user with none is refused.
            held = m_counts[uid];
            if (held < m_options.maxConnectionsPerUser && room)
                ++m_counts[uid];
            else if (held == 0)
                m_counts.erase(uid);
        }
        if (held >= m_options.maxConnectionsPerUser || !room) {
            discard();
            LogLimited(uid, held >= m_options.maxConnectionsPerUser
                                ? "SCI connection refused: uid " + std::to_string(uid) + " holds " +
                                      std::to_string(held) + " connections"
                                : "SCI connection refused: uid " + std::to_string(uid) + ": other users hold " +
                                      std::to_string(m_ordinary) + " connections");
            continue;
        }
        if (shared) ++m_ordinary;
        const auto now = std::chrono::steady_clock::now();
        auto connection = std::make_unique<Connection>(m_options.limits);
        connection->fd = fd;
        connection->peer.uid = uid;
        connection->peer.gid = credentials.gid;
        connection->peer.pid = credentials.pid;
        connection->shared = shared;
        connection->accepted = now;
        connection->lastTraffic = now;
        // Pulls the next look forward if this greeting's deadline comes sooner; otherwise RunOnce
        // could sleep past it.
        m_nextExpiry = std::min(m_nextExpiry, now + m_options.greetingDeadline);
        // The server's greeting is queued without waiting for the peer's.
        connection->out = ZmtpReplySession::Greeting();
        Connection& made = *connection;
        m_connections.emplace(fd, std::move(connection));
        // Registered with no events, matching the connection's interest of 0; UpdateInterest then
        // asks for what is needed.
        epoll_event event{};
        event.data.u64 = Tag(kConnection, fd);
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
            Drop(fd);
            continue;
        }
        Flush(made);
        // The descriptor is checked first because made dangles if Flush dropped the connection.
        if (m_connections.count(fd)) UpdateInterest(made);
    }
}

// Does one bounded read, feeds the session and answers at most one request.
bool ReplyServer::Serve(Connection& connection) {
    // Copied out because Drop destroys the connection they come from.
    const int fd = connection.fd;
    const uid_t uid = connection.peer.uid;
    if (connection.out.size() >= m_options.maxPendingOutput) return false;  // its replies are not read
    // With 1000 bytes buffered and a room of 16384, at most 15384 are read. A full buffer skips
    // the read and lets the session work on what is there.
    if (const std::size_t room = Room(connection); connection.in.size() < room) {
        char buffer[kReadChunk];
        const ssize_t got = ::read(fd, buffer, std::min(kReadChunk, room - connection.in.size()));
        // Zero bytes means the peer has closed its end.
        if (got == 0) return Drop(fd), false;
        if (got < 0) {
            // Finding nothing to read is normal when a connection is served for its leftover
            // input.
            if (errno != EAGAIN && errno != EINTR) return Drop(fd), false;
        } else {
            connection.in.append(buffer, static_cast<std::size_t>(got));
        }
    }
    std::size_t consumed = 0;
    ZmtpRequest request;
    const auto step = connection.session.Feed(connection.in, consumed, connection.out, request);
    connection.in.erase(0, consumed);
    // The session stops after one request, so bytes behind it may already hold the next one, and
    // epoll will not report them.
    connection.leftover = step == ZmtpReplySession::Step::kRequest && !connection.in.empty();
    if (step == ZmtpReplySession::Step::kFailed) {
        LogLimited(uid, "SCI connection of uid " + std::to_string(uid) + " dropped: " + connection.session.Failure());
        return Drop(fd), false;
    }
    // Only a change in the frame count renews the idle time; a trickle of bytes that completes no
    // frame does not.
    if (connection.session.MessageFrames() != connection.frames) {
        connection.frames = connection.session.MessageFrames();
        connection.lastTraffic = std::chrono::steady_clock::now();
    }
    // The bytes all of this user's unfinished requests hold, with what their connections have read
    // and not yet taken (a handshake's READY among it).
    const std::size_t counted = connection.session.Held() + connection.in.size();
    std::size_t& held = m_held[uid];
    // Swaps this connection's old share for its new one: a total of 5000 with 2000 counted before
    // and 500 now becomes 3500. The share is stored before the bound is checked so that Drop
    // subtracts the current figure.
    held = held - connection.counted + counted;
    connection.counted = counted;
    if (held > m_options.maxHeldPerUser) {
        LogLimited(uid, "SCI connection of uid " + std::to_string(uid) + " dropped: its requests hold more than " +
                            std::to_string(m_options.maxHeldPerUser) + " bytes");
        return Drop(fd), false;
    }
    if (held == 0) m_held.erase(uid);
    if (step == ZmtpReplySession::Step::kRequest) {
        // Runs on the loop's thread, so every other connection waits until the handler returns.
        const std::vector<std::string> reply = m_handler(request, connection.peer);
        // These views point into reply, which has to live until EncodeReply has finished.
        std::vector<std::string_view> parts(reply.begin(), reply.end());
        ZmtpReplySession::EncodeReply(request.envelope, parts, connection.out);
    }
    Flush(connection);
    if (m_connections.count(fd)) UpdateInterest(connection);
    return step == ZmtpReplySession::Step::kRequest;
}

// Sends as much as the socket takes; the rest stays in out until EPOLLOUT. On a send error the
// connection is destroyed, so callers must check its descriptor before using their reference.
void ReplyServer::Flush(Connection& connection) {
    while (!connection.out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which by
        // default ends the process.
        const ssize_t sent = ::send(connection.fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EINTR) break;
            return Drop(connection.fd);
        }
        connection.out.erase(0, static_cast<std::size_t>(sent));
        // Handshake bytes do not count as traffic; until the session is ready, the greeting
        // deadline applies.
        if (connection.session.Ready()) connection.lastTraffic = std::chrono::steady_clock::now();
    }
    // Clearing a string may keep its memory, so a large buffer is swapped away once its reply is
    // out.
    if (connection.out.empty() && connection.out.capacity() > kReadChunk) std::string().swap(connection.out);
    if (m_connections.count(connection.fd)) UpdateInterest(connection);
}

// Asks for input only while it could be read. Readiness is level-triggered, so asking with full
// buffers would wake the loop continually.
void ReplyServer::UpdateInterest(Connection& connection) {
    uint32_t wanted = 0;
    if (connection.out.size() < m_options.maxPendingOutput && connection.in.size() < Room(connection))
        wanted |= EPOLLIN;
    if (!connection.out.empty()) wanted |= EPOLLOUT;
    if (wanted == connection.interest) return;
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = Tag(kConnection, connection.fd);
    // Remembered only on success, so that a later call tries the change again.
    if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, connection.fd, &event) == 0) connection.interest = wanted;
}

// Reverses the bookkeeping of AcceptFrom and Serve, then closes the descriptor. An unknown
// descriptor is ignored.
void ReplyServer::Drop(int fd) {
    const auto found = m_connections.find(fd);
    if (found == m_connections.end()) return;
    const uid_t uid = found->second->peer.uid;
    if (const auto held = m_held.find(uid); held != m_held.end()) {
        // The minimum keeps the unsigned total from wrapping below zero.
        held->second -= std::min(held->second, found->second->counted);
        if (held->second == 0) m_held.erase(held);
    }
    if (found->second->shared && m_ordinary > 0) --m_ordinary;
    {
        std::lock_guard lock(m_countLock);
        if (const auto count = m_counts.find(uid); count != m_counts.end() && --count->second == 0)
            m_counts.erase(count);
    }
    // Forgotten before its descriptor is closed, so that its number means nothing here any more.
    m_connections.erase(found);
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    m_options.reserve->Opened(-1);
}

// A session wanting 20000 bytes gets a room of 20000; one wanting 500 gets 16384.
std::size_t ReplyServer::Room(const Connection& connection) const {
    // A frame larger than a read (the peer's READY) is gathered whole; it counts against the user.
    return std::max(kReadChunk, connection.session.Wanted());
}

// Until m_nextExpiry has come this costs one comparison; then it checks all connections and works
// out the next time to look.
void ReplyServer::ExpireConnections(std::chrono::steady_clock::time_point now) {
    if (now < m_nextExpiry) return;
    // Starts at the longer of the two deadlines, which also serves when no connection is left;
    // AcceptFrom moves it closer for a new one.
    auto next = now + std::max(m_options.greetingDeadline, m_options.idleDeadline);
    // Collected first, because Drop erases from the map being walked.
    std::vector<std::pair<int, bool>> expired;  // and whether its greeting was unfinished
    for (const auto& [fd, connection] : m_connections) {
        const bool ready = connection->session.Ready();
        const auto deadline = ready ? connection->lastTraffic + m_options.idleDeadline
                                    : connection->accepted + m_options.greetingDeadline;
        if (deadline <= now)
            expired.emplace_back(fd, !ready);
        else
            next = std::min(next, deadline);
    }
    for (const auto& [fd, greeting] : expired) {
        const uid_t uid = m_connections.at(fd)->peer.uid;
        LogLimited(uid, "SCI connection of uid " + std::to_string(uid) + " closed: " +
                            (greeting ? "no greeting within " + std::to_string(m_options.greetingDeadline.count())
                                      : "idle for " + std::to_string(m_options.idleDeadline.count())) +
                            " ms");
        Drop(fd);
    }
    // Keeps looks at least 10 ms apart, even if many deadlines fall close together.
    m_nextExpiry = std::max(next, now + kExpiryStep);
}

}  // namespace veyra::sci
