#pragma once
// Socket owners from the kernel: NETLINK_SOCK_DIAG gives the socket's inode for the exact endpoint
// pair, and /proc/<pid>/fd shows which process holds that inode.

#include <string>

#include "sockowner/SocketOwnerLookup.h"

namespace veyra::platform {

// The kernel's entry of the socket with that pair: its owner's uid and its inode (which tells two
// sockets on the same port apart). ENOENT when there is none.
struct SocketEntry {
    uint32_t uid = 0;
    uint32_t inode = 0;
};
[[nodiscard]] boost::system::error_code FindSocketEntry(const SocketPair& pair, SocketEntry& entry);

class SockDiagOwnerLookup final : public SocketOwnerLookup {
public:
    explicit SockDiagOwnerLookup(std::string procRoot = "/proc") : m_procRoot(std::move(procRoot)) {}
    [[nodiscard]] boost::system::error_code FindOwner(const SocketPair& pair, uint32_t& pid) const override;

private:
    std::string m_procRoot;
};

}  // namespace veyra::platform
