#pragma once
// Bounds the connections to each user's publish socket. A publish socket lives in a directory only
// its user (and root) can enter; the library asks this class (ZeroMQ's authentication handler) about
// every connection before it is used, giving the kernel's credentials of that connection, and a
// connection of another user, or one beyond the socket's bound, is refused by the library itself. The
// socket's monitor events count the connections; no descriptor number is ever used.

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ipc_us/zmqcpp/ZmqCpp.h"

namespace veyra::sci {

class PeerConnections {
public:
    PeerConnections(void* context, std::size_t maxPerSocket) : m_context(context), m_maxPerSocket(maxPerSocket) {}
    ~PeerConnections() { Close(); }
    PeerConnections(const PeerConnections&) = delete;
    PeerConnections& operator=(const PeerConnections&) = delete;

    // Binds the authentication handler of the context; false when it cannot.
    bool Start();
    // Prepares a socket of the user's, before it is bound: its connections are counted and each one is
    // put to the handler. False when no monitor can be made; otherwise the name it is known by.
    bool Watch(void* socket, uid_t owner, std::string& name);
    // The descriptor the monitor of the socket of that name signals on (one of Descriptors), -1 when
    // there is none.
    int DescriptorOf(const std::string& name);
    // Before the socket of that name is closed: its monitor goes (and with it its descriptor).
    void Forget(const std::string& name);
    // The descriptors that signal work for HandleEvents (the library's signalling descriptors).
    std::vector<int> Descriptors();
    // Takes every monitor event and answers every authentication request waiting.
    void HandleEvents();
    // Connections to the publish socket of this user; of every user who has some.
    std::size_t ConnectionsOf(uid_t uid);
    std::map<uid_t, std::size_t> ConnectionsByUser();
    void Close();

private:
    struct Watched {
        uid_t owner = 0;
        zmqcpp::Socket monitor;
        std::size_t live = 0;
        bool overLogged = false;
    };

    void DrainMonitors();
    bool Admit(const std::string& domain, const std::string& address);

    void* m_context;
    std::size_t m_maxPerSocket;
    std::mutex m_mutex;
    zmqcpp::Socket m_handler;
    std::map<std::string, Watched> m_sockets;  // by the socket's authentication domain
};

}  // namespace veyra::sci
