#pragma once
// How a copier's own connection leaves the machine: with the agent's mark (so the interception
// rules skip it) and, for tunnelled flows, bound to the tunnel device.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

namespace veyra::provider {

struct OutboundBinding {
    uint32_t mark = 0;   // SO_MARK; 0 leaves the socket unmarked
    std::string device;  // SO_BINDTODEVICE; empty leaves the socket unbound
    bool operator==(const OutboundBinding&) const = default;
};

// Applies the binding to an open socket.
[[nodiscard]] boost::system::error_code ApplyBinding(int fd, const OutboundBinding& binding);

}  // namespace veyra::provider
