#pragma once
// The kernel's connection events (conntrack): the new connections whose connection mark carries
// given bits, read off the flows' path, so that what the kernel passes is still recorded.

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace veyra::platform {

struct NewConnection {
    uint8_t protocol = 0;  // 6 TCP, 17 UDP
    boost::asio::ip::address source;
    uint16_t sourcePort = 0;
    boost::asio::ip::address destination;
    uint16_t destinationPort = 0;
};

class ConnectionEvents {
public:
    virtual ~ConnectionEvents() = default;
    // Subscribes, in the caller's network namespace, to new TCP and UDP connections whose mark
    // holds every bit of mark; an open subscription is kept.
    [[nodiscard]] virtual boost::system::error_code Open(uint32_t mark) = 0;
    virtual void Close() = 0;
    // Readable while events wait; -1 while closed.
    [[nodiscard]] virtual int Descriptor() const = 0;
    // What waits, at most max connections, without blocking. lost counts the events the kernel
    // could not hand over (its queue for the subscriber was full).
    [[nodiscard]] virtual std::vector<NewConnection> Read(std::size_t max, std::size_t& lost) = 0;
};

// The machine's own (NETLINK_NETFILTER), defined by the implementation the program is linked with.
std::unique_ptr<ConnectionEvents> CreateMachineConnectionEvents();

}  // namespace veyra::platform
