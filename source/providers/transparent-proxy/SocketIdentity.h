#pragma once
// The local socket behind an intercepted flow, from the kernel's socket table: its owner's uid and
// its inode (which tells two sockets on the same port apart).

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>

#include "sockowner/SocketOwnerLookup.h"

namespace veyra::provider {

struct SocketIdentity {
    uint32_t uid = 0;
    uint32_t inode = 0;
    bool operator==(const SocketIdentity&) const = default;
};

// The application's socket of a flow from application to destination (protocol 6 or 17); none
// when the kernel knows no such local socket (a forwarded flow, or a socket already closed). Asked
// through diag, the calling thread's socket.
std::optional<SocketIdentity> FindSocketIdentity(platform::SocketTable& diag, uint8_t protocol,
                                                 const boost::asio::ip::address& application, uint16_t applicationPort,
                                                 const boost::asio::ip::address& destination, uint16_t destinationPort);

}  // namespace veyra::provider
