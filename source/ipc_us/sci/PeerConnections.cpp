#include "ipc_us/sci/PeerConnections.h"

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>

#include "logging/TraceLog.h"

namespace veyra::sci {

using logging::eLogWarning;

bool PeerConnections::Watch(void* socket) {
    static std::atomic<unsigned> s_next{0};
    const std::string endpoint = "inproc://sci-peers-" + std::to_string(s_next++);
    if (zmq_socket_monitor(socket, endpoint.c_str(), ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) != 0) return false;
    zmqcpp::Socket monitor(m_context, ZMQ_PAIR);
    if (!monitor.IsOpen() || zmq_connect(monitor.Handle(), endpoint.c_str()) != 0) return false;
    monitor.SetOption<int>(ZMQ_LINGER, 0);
    std::lock_guard lock(m_mutex);
    m_monitors.push_back(std::move(monitor));
    return true;
}

void PeerConnections::AddPollItems(std::vector<zmq_pollitem_t>& items) {
    std::lock_guard lock(m_mutex);
    for (auto& monitor : m_monitors) items.push_back({monitor.Handle(), 0, ZMQ_POLLIN, 0});
}

void PeerConnections::HandleEvents() {
    std::lock_guard lock(m_mutex);
    for (auto& monitor : m_monitors) {
        // Each event: 2 bytes of event, 4 bytes of value (the connection's descriptor), then the endpoint.
        for (zmqcpp::Message event; monitor.Receive(event, false);) {
            try {
                const auto [data, size] = event.GetRaw();
                if (size != 6) continue;
                uint16_t kind = 0;
                int32_t fd = 0;
                std::memcpy(&kind, data, 2);
                std::memcpy(&fd, static_cast<const char*>(data) + 2, 4);
                if (kind == ZMQ_EVENT_ACCEPTED)
                    Accepted(fd);
                else if (kind == ZMQ_EVENT_DISCONNECTED)
                    Ended(fd);
            } catch (const std::runtime_error&) {
            }
        }
    }
}

void PeerConnections::Accepted(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return;
    m_owners[fd] = credentials.uid;
    std::size_t& count = ++m_counts[credentials.uid];
    if (count <= m_maxPerUser) return;
    // Shut down, not closed: the descriptor stays the library's, which sees the end and drops it.
    ::shutdown(fd, SHUT_RDWR);
    if (m_overLogged.insert(credentials.uid).second)
        VEYRA_TRACE(eLogWarning, "SCI connection refused: uid %u holds %zu connections", credentials.uid, m_maxPerUser);
}

void PeerConnections::Ended(int fd) {
    const auto owner = m_owners.find(fd);
    if (owner == m_owners.end()) return;
    const uid_t uid = owner->second;
    m_owners.erase(owner);
    std::size_t left = 0;
    if (const auto count = m_counts.find(uid); count != m_counts.end()) {
        left = --count->second;
        if (left == 0) m_counts.erase(count);
    }
    if (left < m_maxPerUser) m_overLogged.erase(uid);
}

std::size_t PeerConnections::ConnectionsOf(uid_t uid) {
    std::lock_guard lock(m_mutex);
    const auto found = m_counts.find(uid);
    return found == m_counts.end() ? 0 : found->second;
}

void PeerConnections::Close() {
    std::lock_guard lock(m_mutex);
    m_monitors.clear();
    m_owners.clear();
    m_counts.clear();
}

}  // namespace veyra::sci
