#include "config/routing/PortsContainer.h"

#include <algorithm>

#include "logging/TraceLog.h"

namespace veyra::config {

void PortsContainer::ResetPorts() {
    VEYRA_TRACE(7, "Resetting ports");
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& byte : m_bits) byte.store(0, std::memory_order_relaxed);
}

void PortsContainer::AddPortRange(uint16_t a, uint16_t b) {
    VEYRA_TRACE(7, "Adding forward ports %u-%u", static_cast<unsigned>(a), static_cast<unsigned>(b));
    const uint32_t first = std::min(a, b);
    const uint32_t last = std::max(a, b);
    std::lock_guard<std::mutex> hold(m_lock);
    for (uint32_t port = first; port <= last; ++port) {
        m_bits[port / 8].fetch_or(static_cast<uint8_t>(1u << (port % 8)), std::memory_order_relaxed);
    }
}

bool PortsContainer::IsPort(uint16_t port) const noexcept {
    const bool set = (m_bits[port / 8].load(std::memory_order_relaxed) >> (port % 8)) & 1u;
    if (!set) VEYRA_TRACE(7, "Port %u not found", static_cast<unsigned>(port));
    return set;
}

}  // namespace veyra::config
