/*
 * Stores ports as bits in atomic bytes. The three changing methods take m_lock so that they do not
 * interleave, while IsPort and Ranges read without it. Relaxed order is enough because each byte
 * stands for itself, but a Ranges call during a change can return a mix of old and new bytes.
 */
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
    // The bounds and the counter are 32 bits wide: a 16-bit counter would wrap from 65535 to 0 and
    // the loop would not end for a range that reaches the last port.
    const uint32_t first = std::min(a, b);
    const uint32_t last = std::max(a, b);
    std::lock_guard<std::mutex> hold(m_lock);
    for (uint32_t port = first; port <= last; ++port) {
        // Port 443 is bit 3 of byte 55, as 55 * 8 + 3 = 443, so this sets the mask 0x08 there and
        // leaves the seven neighbours alone.
        m_bits[port / 8].fetch_or(static_cast<uint8_t>(1u << (port % 8)), std::memory_order_relaxed);
    }
}

void PortsContainer::ReplacePorts(const std::vector<std::pair<uint16_t, uint16_t>>& ranges) {
    VEYRA_TRACE(7, "Replacing ports with %zu ranges", ranges.size());
    // The new set is built aside, before the lock is taken, so each shared byte goes from its old
    // to its new value in a single store.
    std::vector<uint8_t> bits(65536 / 8, 0);
    for (const auto& [a, b] : ranges) {
        VEYRA_TRACE(7, "Adding forward ports %u-%u", static_cast<unsigned>(a), static_cast<unsigned>(b));
        const uint32_t last = std::max(a, b);
        for (uint32_t port = std::min(a, b); port <= last; ++port)
            bits[port / 8] |= static_cast<uint8_t>(1u << (port % 8));
    }
    std::lock_guard<std::mutex> hold(m_lock);
    for (std::size_t byte = 0; byte < bits.size(); ++byte) m_bits[byte].store(bits[byte], std::memory_order_relaxed);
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
    for (uint32_t byte = 0; byte < 65536 / 8; ++byte) {
        const uint8_t bits = m_bits[byte].load(std::memory_order_relaxed);
        // A byte of all or none of its ports continues or leaves the run as a whole.
        if ((bits == 0 && !open) || (bits == 0xFF && open)) continue;
        // With ports 80 and 81 set, byte 10 holds 0x03: bit 0 opens a run at 80, and the clear bit
        // 2, port 82, closes it as 80-81.
        for (uint32_t bit = 0; bit < 8; ++bit) {
            const uint32_t port = byte * 8 + bit;
            const bool set = (bits >> bit) & 1u;
            if (set && !open) {
                start = port;
                open = true;
            } else if (!set && open) {
                ranges.emplace_back(static_cast<uint16_t>(start), static_cast<uint16_t>(port - 1));
                open = false;
            }
        }
    }
    // A run that reaches port 65535 has no clear bit after it to close it.
    if (open) ranges.emplace_back(static_cast<uint16_t>(start), static_cast<uint16_t>(65535));
    return ranges;
}

}  // namespace veyra::config
