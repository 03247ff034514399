#pragma once
// A set of the 65,536 ports, one bit each (port p is bit p mod 8 of byte p / 8).

#include <cstdint>

#include "config/routing/RwLock.h"

namespace veyra::config {

class PortsContainer {
public:
    void ResetPorts();
    // Sets every port from min(a, b) to max(a, b).
    void AddPortRange(uint16_t a, uint16_t b);
    bool IsPort(uint16_t port) const noexcept;

private:
    mutable RwLock m_lock;
    uint8_t m_bits[65536 / 8] = {};
};

}  // namespace veyra::config
