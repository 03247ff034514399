#pragma once
// Bounds the connections each local user holds on the interface's sockets: the socket's monitor
// tells of every accepted and ended connection, the kernel tells whose it is, and a connection
// beyond the user's bound is shut down at once.

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "ipc_us/zmqcpp/ZmqCpp.h"

namespace veyra::sci {

class PeerConnections {
public:
    PeerConnections(void* context, std::size_t maxPerUser) : m_context(context), m_maxPerUser(maxPerUser) {}
    ~PeerConnections() { Close(); }
    PeerConnections(const PeerConnections&) = delete;
    PeerConnections& operator=(const PeerConnections&) = delete;

    // Watches the connections accepted on the socket from now on; false when no monitor can be made.
    bool Watch(void* socket);
    // The monitors to poll, appended to the items.
    void AddPollItems(std::vector<zmq_pollitem_t>& items);
    // Takes every event the monitors hold.
    void HandleEvents();
    std::size_t ConnectionsOf(uid_t uid);
    void Close();

private:
    void Accepted(int fd);
    void Ended(int fd);

    void* m_context;
    std::size_t m_maxPerUser;
    std::mutex m_mutex;
    std::vector<zmqcpp::Socket> m_monitors;
    std::map<int, uid_t> m_owners;
    std::map<uid_t, std::size_t> m_counts;
    std::set<uid_t> m_overLogged;
};

}  // namespace veyra::sci
