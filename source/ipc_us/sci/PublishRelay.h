#pragma once
// The users' publish endpoints. The library's publish socket of each user listens only in a
// directory of the agent's own that no one else can enter; the socket file the user connects to is
// this class's listener. Each connection is accepted here, its owner read from the kernel
// (SO_PEERCRED) on the accepted descriptor before any byte of it, and counted against the endpoint's
// user from that moment: one beyond the user's share is closed at once. A connection that has sent
// the start of a ZeroMQ greeting within the greeting time is joined to the library's socket by a
// connection of the agent's own, and the bytes of both are carried across; one that has not is
// closed. So the library only ever accepts connections this class made, however many a user opens.
//
// Each endpoint is one user's own, and its connections count against that user's share alone: no
// other account's connections can take its places. Descriptors: every accept and every joining
// connection leaves the reserve the process keeps for its own work untouched (a connection that
// would take from it is closed); an accept that meets the process's limit rests the listeners a
// moment.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc_us/sci/SciSupport.h"

namespace veyra::sci {

struct PublishRelayOptions {
    // Connections one user's endpoint may hold.
    std::size_t maxConnectionsPerUser = 64;
    // From the accept to the first bytes of the greeting.
    std::chrono::milliseconds greetingDeadline{5000};
    // The descriptors of the process that no connection here may take (shared with the process's
    // other listeners); one of its own when none is given.
    std::shared_ptr<DescriptorReserve> reserve;
};

class PublishRelay {
public:
    explicit PublishRelay(PublishRelayOptions options);
    ~PublishRelay();
    PublishRelay(const PublishRelay&) = delete;
    PublishRelay& operator=(const PublishRelay&) = delete;

    // The descriptor that is readable while there is work for RunOnce; -1 when none could be made.
    int Descriptor() const { return m_epoll; }
    // Listens on the socket file (given to the user; its directory must be the agent's own), joining
    // the user's connections to the library's socket listening on the inner socket file. False with
    // errno set when it cannot.
    bool Listen(const std::string& path, uid_t user, const std::string& inner);
    // Closes the listener of that user and every connection to it, and removes its socket file.
    void StopListening(uid_t user);
    // Serves what is ready, without waiting.
    void RunOnce();
    void Close();

    // Connections to the endpoint of this user; of every user who has some.
    std::size_t ConnectionsOf(uid_t user) const;
    std::map<uid_t, std::size_t> ConnectionsByUser() const;

private:
    struct Listener;
    struct Connection;

    void AcceptFrom(Listener& listener);
    void PauseAccepting();
    void Join(Connection& connection);
    void Carry(Connection& connection, bool fromClient, bool hungUp);
    void Flush(Connection& connection, bool toClient);
    void UpdateInterest(Connection& connection);
    void Drop(int fd);
    void Expire(std::chrono::steady_clock::time_point now);
    void LogLimited(uid_t uid, const std::string& line);

    PublishRelayOptions m_options;
    mutable std::mutex m_mutex;
    int m_epoll = -1;
    std::map<uid_t, std::unique_ptr<Listener>> m_listeners;
    std::map<int, std::shared_ptr<Connection>> m_connections;  // by the client's and the inner descriptor
    std::map<uid_t, std::size_t> m_counts;
    std::chrono::steady_clock::time_point m_nextExpiry{};
    std::chrono::steady_clock::time_point m_acceptPausedUntil{};
    bool m_acceptPaused = false;
    std::map<uid_t, std::chrono::steady_clock::time_point> m_lastLogged;
};

}  // namespace veyra::sci
