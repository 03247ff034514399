/*
 * Turns a socket pair into a text line and uses that line both as the key of the owner table and
 * as the request log entry. SetOwner and FindOwner share Describe, so a lookup matches only if
 * protocol label, both addresses and both ports agree.
 */
#include "fake/sockowner/FakeSocketOwnerLookup.h"

#include <cerrno>

namespace veyra::platform {

std::string FakeSocketOwnerLookup::Describe(const SocketPair& pair) {
    auto endpoint = [](const boost::asio::ip::address& a, uint16_t port) {
        // IPv6 addresses get brackets to keep the port apart: "[::1]:443".
        return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(port);
    };
    return std::string(pair.protocol == 17 ? "udp " : "tcp ") + endpoint(pair.localAddress, pair.localPort) +
           " -> " + endpoint(pair.remoteAddress, pair.remotePort);
}

boost::system::error_code FakeSocketOwnerLookup::FindOwner(const SocketPair& pair, uint32_t& pid) const {
    std::lock_guard lock(m_mutex);
    const std::string key = Describe(pair);
    m_requests.push_back(key);
    const auto it = m_owners.find(key);
    // pid is left unchanged when no owner is set.
    if (it == m_owners.end()) return {ENOENT, boost::system::system_category()};
    pid = it->second;
    return {};
}

void FakeSocketOwnerLookup::SetOwner(const SocketPair& pair, uint32_t pid) {
    std::lock_guard lock(m_mutex);
    m_owners[Describe(pair)] = pid;
}

std::vector<std::string> FakeSocketOwnerLookup::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

}  // namespace veyra::platform
