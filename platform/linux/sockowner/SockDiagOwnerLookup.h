#pragma once
// Socket owners from the kernel: NETLINK_SOCK_DIAG gives the socket's inode for the exact endpoint
// pair, and /proc/<pid>/fd shows which process holds that inode.

#include <string>

#include "sockowner/SocketOwnerLookup.h"

namespace veyra::platform {

class SockDiagOwnerLookup final : public SocketOwnerLookup {
public:
    explicit SockDiagOwnerLookup(std::string procRoot = "/proc") : m_procRoot(std::move(procRoot)) {}
    [[nodiscard]] boost::system::error_code FindOwner(const SocketPair& pair, uint32_t& pid) const override;

private:
    std::string m_procRoot;
};

}  // namespace veyra::platform
