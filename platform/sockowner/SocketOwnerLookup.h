#pragma once
// Which process owns a local TCP or UDP socket, found by the socket's endpoint pair.

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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

// The kernel's entry of the socket with a pair: its owner's uid and its inode (which tells two
// sockets on the same port apart).
struct SocketEntry {
    uint32_t uid = 0;
    uint32_t inode = 0;
};

// A process holding a socket open, with its real and effective uids.
struct SocketHolder {
    uint32_t pid = 0;
    uint32_t realUid = 0;
    uint32_t effectiveUid = 0;
};

// The kernel's socket table, kept open for many questions; used by one thread at a time.
class SocketTable {
public:
    virtual ~SocketTable() = default;
    // The entry of the socket with that pair; ENOENT when there is none.
    [[nodiscard]] virtual boost::system::error_code Find(const SocketPair& pair, SocketEntry& entry) = 0;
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
    // The kernel's entry of the socket with that pair; ENOENT when there is none (or this lookup
    // cannot tell).
    [[nodiscard]] virtual boost::system::error_code FindSocketEntry(const SocketPair& /*pair*/,
                                                                    SocketEntry& /*entry*/) const {
        return {ENOENT, boost::system::system_category()};
    }
    // FindOwner for a pair with its inode (and owner uid) known, at a small bounded cost: the owner
    // when it is one of the processes of recent sockets or the newest process of the socket's user;
    // EWOULDBLOCK (system category) when that does not find it (FindOwner looks further), and
    // always from a lookup that has no such look.
    [[nodiscard]] virtual boost::system::error_code FindQuickOwner(const SocketPair& /*pair*/,
                                                                   uint32_t& /*pid*/) const {
        return {EWOULDBLOCK, boost::system::system_category()};
    }
    // The owner of the socket with that inode (and owner uid), as FindOwner finds it after the
    // kernel's socket table.
    [[nodiscard]] virtual boost::system::error_code FindInodeOwner(uint32_t /*inode*/, uint32_t /*uid*/,
                                                                   uint32_t& /*pid*/) const {
        return {ENOENT, boost::system::system_category()};
    }
    // The processes holding the socket with that inode open (a socket passed over a Unix socket has
    // holders of other users than its owner), among those `wanted` takes by their uids. An empty
    // list when none holds it.
    [[nodiscard]] virtual boost::system::error_code FindInodeHolders(
        uint32_t /*inode*/, const std::function<bool(const SocketHolder&)>& /*wanted*/,
        std::vector<SocketHolder>& holders) const {
        holders.clear();
        return {ENOENT, boost::system::system_category()};
    }
    // The real and effective uids of the process.
    [[nodiscard]] virtual boost::system::error_code ReadHolder(uint32_t /*pid*/, SocketHolder& /*holder*/) const {
        return {ENOENT, boost::system::system_category()};
    }
};

// The machine's own lookup and socket table, defined by the implementation the program is linked
// with. A lookup remembers the processes of recent sockets, so one kept for many questions is faster.
std::shared_ptr<SocketOwnerLookup> CreateMachineSocketOwnerLookup();
// The machine's lookup for the flows of every process: where the implementation can, what a new
// program's first flow needs of its process (there and in the process table) is read when the
// program starts, off the flow's way. One a program.
std::shared_ptr<SocketOwnerLookup> CreateFlowSocketOwnerLookup();
std::unique_ptr<SocketTable> OpenMachineSocketTable();

}  // namespace veyra::platform
