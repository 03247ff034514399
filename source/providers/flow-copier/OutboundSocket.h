#pragma once
// How a copier's own connection leaves the machine: with the agent's mark (so the interception
// rules skip it) and, for tunnelled flows, bound to the tunnel device.

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace veyra::provider {

struct OutboundBinding {
    uint32_t mark = 0;   // SO_MARK; 0 leaves the socket unmarked
    std::string device;  // SO_BINDTODEVICE; empty leaves the socket unbound
    bool operator==(const OutboundBinding&) const = default;
};

// Told which local endpoint a copier's own tunnelled connection sends from, so that what it carries
// is charged to the owner of the flow it relays and to no one else: the user is the uid of the
// application's socket as the kernel gave it (none when unknown), the pid only names the process
// (-1 when unknown). Registered before the connection sends anything (the unspecified address when
// the system picks it at connect time), withdrawn before its socket is closed.
class FlowSocketRegistry {
public:
    virtual ~FlowSocketRegistry() = default;
    virtual void RegisterFlowSocket(uint8_t protocol, const boost::asio::ip::address& local, uint16_t port, int32_t pid,
                                    std::optional<uint32_t> uid) = 0;
    virtual void UnregisterFlowSocket(uint8_t protocol, const boost::asio::ip::address& local, uint16_t port) = 0;
};

// Applies the binding to an open socket.
[[nodiscard]] boost::system::error_code ApplyBinding(int fd, const OutboundBinding& binding);

}  // namespace veyra::provider
