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

std::vector<std::pair<uint16_t, uint16_t>> PortsContainer::Ranges() const {
    std::vector<std::pair<uint16_t, uint16_t>> ranges;
    uint32_t start = 0;
    bool open = false;
    for (uint32_t port = 0; port <= 65536; ++port) {
        const bool set = port < 65536 && IsPort(static_cast<uint16_t>(port));
        if (set && !open) {
            start = port;
            open = true;
        } else if (!set && open) {
            ranges.emplace_back(static_cast<uint16_t>(start), static_cast<uint16_t>(port - 1));
            open = false;
        }
    }
    return ranges;
}

}  // namespace veyra::config
