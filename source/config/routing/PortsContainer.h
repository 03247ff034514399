#pragma once
// A set of the 65,536 ports, one bit each (port p is bit p mod 8 of byte p / 8). Look-ups read the
// bits without a lock; changes are made one at a time under the container's lock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace veyra::config {

class PortsContainer {
public:
    void ResetPorts();
    // Sets every port from min(a, b) to max(a, b).
    void AddPortRange(uint16_t a, uint16_t b);
    // Sets exactly the ports of the ranges (each range as AddPortRange takes it). A port of both
    // the old and the new set stays set throughout, and each other port changes once: a reader
    // never sees a moment with neither set in force.
    void ReplacePorts(const std::vector<std::pair<uint16_t, uint16_t>>& ranges);
    bool IsPort(uint16_t port) const noexcept;
    // The set ports as ranges (first, last), lowest first.
    std::vector<std::pair<uint16_t, uint16_t>> Ranges() const;

private:
    std::mutex m_lock;
    std::atomic<uint8_t> m_bits[65536 / 8] = {};
};

}  // namespace veyra::config
