/*
 * Stores the tunnels' nonzero MTUs and sends on the smallest when it differs from the last one
 * sent.
 */
#include "veyra_us/component-wiring/TunnelMtuFollower.h"

#include <algorithm>

namespace veyra::wiring {

void TunnelMtuFollower::TunnelUp(uint32_t tunnelId, uint16_t mtu) {
    std::lock_guard lock(m_mutex);
    // A tunnel reporting 0 also loses any limit it stored earlier.
    if (mtu == 0)
        m_mtus.erase(tunnelId);
    else
        m_mtus[tunnelId] = mtu;
    Update();
}

void TunnelMtuFollower::TunnelDown(uint32_t tunnelId) {
    std::lock_guard lock(m_mutex);
    if (m_mtus.erase(tunnelId) != 0) Update();
}

uint16_t TunnelMtuFollower::Sent() {
    std::lock_guard lock(m_mutex);
    return m_sent;
}

// Runs with m_mutex held, so m_send must not call back into this class.
void TunnelMtuFollower::Update() {
    // m_sent is kept, so a next tunnel with the same MTU triggers no send.
    if (m_mtus.empty()) return;
    const auto smallest = std::min_element(m_mtus.begin(), m_mtus.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
    if (smallest->second == m_sent) return;
    m_sent = smallest->second;
    if (m_send) m_send(m_sent);
}

}  // namespace veyra::wiring
