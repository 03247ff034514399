#pragma once
// Which process owns a local TCP or UDP socket, found by the socket's endpoint pair.

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstdint>

namespace veyra::platform {

struct SocketPair {
    uint8_t protocol = 6;  // 6 TCP, 17 UDP
    boost::asio::ip::address localAddress;
    uint16_t localPort = 0;
    boost::asio::ip::address remoteAddress;
    uint16_t remotePort = 0;
    // The device a socket bound to one (SO_BINDTODEVICE) is bound to; 0 for the others. A bound
    // socket is found only under its device.
    uint32_t interfaceIndex = 0;
    // The socket's inode and owner uid when the caller has just asked the kernel for them (inode
    // 0: not known); a lookup that starts from the kernel's socket table may begin there.
    uint32_t inode = 0;
    uint32_t uid = 0;
};

class SocketOwnerLookup {
public:
    virtual ~SocketOwnerLookup() = default;
    // The pid of a process holding the socket open. ENOENT (system category) when no socket has
    // that pair or no process holds it any more; another errno when the kernel cannot be asked.
    [[nodiscard]] virtual boost::system::error_code FindOwner(const SocketPair& pair, uint32_t& pid) const = 0;
    // The uid that owns the socket, as the kernel records it with the socket itself; ENOENT when
    // no socket has that pair (or this lookup cannot tell).
    [[nodiscard]] virtual boost::system::error_code FindSocketUid(const SocketPair& /*pair*/, uint32_t& /*uid*/) const {
        return {ENOENT, boost::system::system_category()};
    }
};

}  // namespace veyra::platform
