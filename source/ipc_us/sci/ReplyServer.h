#pragma once
// The interface's reply socket: Unix stream listeners and their connections, spoken to in ZeroMQ's
// wire protocol (ZmtpReplySession) by one thread that owns every descriptor it uses.
//
// Who a connection belongs to is read from the kernel (SO_PEERCRED) on the accepted descriptor
// itself, before any byte of it is read, and kept with the connection. Each user has a bound on the
// connections they hold and on the bytes their unfinished requests hold together; a connection that
// goes past one is closed. Every turn of the loop gives each connection at most one read of a
// bounded size and one request, and accepts a bounded number of connections per listener, so that
// one user's flood of connections or requests delays another user's request by one turn at most.
//
// A connection has a few seconds to finish its greeting (up to the peer's READY), and is closed when
// it has carried no request (and taken no reply) for the idle time. The bound on all connections
// together counts only ordinary users on the listeners open to every user: root, and the users the
// owner names privileged (the console user), have places of their own that no flood of other users
// can take. A listener made for one user takes connections only from that user and root, and its
// user's connections there count against that user's own bound alone: however many connections
// other accounts hold, the user finds a place on it. What all connections take together is held by
// the descriptors the process keeps for its own work (shared with its other listeners): an accepted
// connection that would take from them is closed at once.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc_us/sci/SciSupport.h"
#include "ipc_us/sci/ZmtpSession.h"
#include "ipc_us/zmqcpp/ZmqCpp.h"

namespace veyra::sci {

struct ReplyServerOptions {
    ZmtpLimits limits;
    // Connections one user may hold (on every listener, counted from the accept); all ordinary
    // users together on the listeners open to every user (root and privileged users, and a user on
    // their own listener, are held only to their own bound).
    std::size_t maxConnectionsPerUser = 64;
    std::size_t maxConnections = 512;
    // Time from the accept to the peer's READY, and time a connection may pass without a request.
    std::chrono::milliseconds greetingDeadline{5000};
    std::chrono::milliseconds idleDeadline{60000};
    // Users with places beyond the bound of all ordinary users (root always has); asked at every
    // accept, so it should answer quickly.
    std::function<bool(uid_t)> privileged;
    // Bytes the unfinished requests of one user's connections hold together.
    std::size_t maxHeldPerUser = 4 * 1048576;
    // Replies waiting for a peer that does not read them; no further request of it is read meanwhile.
    std::size_t maxPendingOutput = 65536;
    // The descriptors of the process that no connection here may take (shared with the process's
    // other listeners); one of its own when none is given.
    std::shared_ptr<DescriptorReserve> reserve;
};

class ReplyServer {
public:
    // The reply to a request (at least one part); called on the loop's thread.
    using Handler = std::function<std::vector<std::string>(ZmtpRequest& request, const zmqcpp::PeerCredentials& peer)>;

    ReplyServer(ReplyServerOptions options, Handler handler);
    ~ReplyServer();
    ReplyServer(const ReplyServer&) = delete;
    ReplyServer& operator=(const ReplyServer&) = delete;

    // Binds a listener to the socket file (a stale socket file in its place is removed first), with
    // the given permissions unless 0; false with errno set when it cannot. With a user, the socket
    // file becomes that user's and the listener takes connections only from them and root; its
    // directory must then be the agent's own and writable by no one else (so no one can put another
    // file under that name before it is given away). On the loop's thread, or before the loop runs.
    bool Listen(const std::string& path, mode_t mode, std::optional<uid_t> user = std::nullopt);
    // Closes the listener of that socket file and removes the file; its connections stay.
    void StopListening(const std::string& path);
    // A descriptor whose readiness ends the loop's wait (the library's signalling descriptors).
    void WatchDescriptor(int fd);
    // Before such a descriptor is closed.
    void UnwatchDescriptor(int fd);
    // One turn: waits up to the time-out for work (not at all while some is left over), then serves
    // what is ready. False when the wait failed for good.
    bool RunOnce(int timeoutMs);
    // Ends the current wait; safe from any thread.
    void Wake();
    // Closes every connection and listener, and removes the listeners' socket files.
    void Close();

    std::size_t ConnectionsOf(uid_t uid) const;

private:
    struct Connection;
    struct Listener {
        int fd = -1;
        std::string path;
        std::optional<uid_t> user;  // the only user (besides root) it takes connections from
    };

    void AcceptFrom(Listener& listener);
    void ExpireConnections(std::chrono::steady_clock::time_point now);
    std::size_t Room(const Connection& connection) const;
    bool Serve(Connection& connection);  // true when it answered a request
    void Flush(Connection& connection);
    void UpdateInterest(Connection& connection);
    void Drop(int fd);
    void LogLimited(uid_t uid, const std::string& line);

    ReplyServerOptions m_options;
    Handler m_handler;
    int m_epoll = -1;
    int m_wake = -1;
    std::vector<Listener> m_listeners;
    std::map<int, std::unique_ptr<Connection>> m_connections;
    mutable std::mutex m_countLock;
    std::map<uid_t, std::size_t> m_counts;
    std::size_t m_ordinary = 0;  // connections of ordinary users on the listeners open to every user
    std::chrono::steady_clock::time_point m_nextExpiry{};
    std::map<uid_t, std::size_t> m_held;
    std::map<uid_t, std::chrono::steady_clock::time_point> m_lastLogged;
    std::chrono::steady_clock::time_point m_acceptPausedUntil{};
    bool m_acceptPaused = false;
};

}  // namespace veyra::sci
