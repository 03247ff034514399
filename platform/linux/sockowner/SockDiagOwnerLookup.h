#pragma once
// Socket owners from the kernel: NETLINK_SOCK_DIAG gives the socket's inode and owner uid for the
// exact endpoint pair, and /proc/<pid>/fd shows which process holds that inode. The processes that
// owned recent sockets are looked at first (a process that opened one connection usually opens the
// next): their descriptor tables stay open, and the descriptor numbers their sockets had lately
// (and the next ones) are read first, so a new flow usually costs a link or two of its own
// process, no listing of any table, however many descriptors other processes hold.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sockowner/SocketOwnerLookup.h"

namespace veyra::platform {

// The kernel's entry of the socket with that pair: its owner's uid and its inode (which tells two
// sockets on the same port apart). ENOENT when there is none.
struct SocketEntry {
    uint32_t uid = 0;
    uint32_t inode = 0;
};
[[nodiscard]] boost::system::error_code FindSocketEntry(const SocketPair& pair, SocketEntry& entry);

// A NETLINK_SOCK_DIAG socket kept open for many questions (two system calls each instead of
// four). It asks in the network namespace it was opened in; used by one thread at a time.
class SockDiagSocket {
public:
    SockDiagSocket();
    ~SockDiagSocket();
    SockDiagSocket(const SockDiagSocket&) = delete;
    SockDiagSocket& operator=(const SockDiagSocket&) = delete;
    [[nodiscard]] boost::system::error_code Find(const SocketPair& pair, SocketEntry& entry);

private:
    int m_fd = -1;
    uint32_t m_sequence = 0;
};

// A process holding a socket open, with its real and effective uids.
struct SocketHolder {
    uint32_t pid = 0;
    uint32_t realUid = 0;
    uint32_t effectiveUid = 0;
};

class SockDiagOwnerLookup final : public SocketOwnerLookup {
public:
    // Processes remembered as recent owners, and sockets remembered with their owner.
    static constexpr std::size_t kRecentOwners = 64;
    static constexpr std::size_t kKnownSockets = 4096;
    // Descriptor numbers remembered per recent owner.
    static constexpr std::size_t kSocketNumbers = 4;

    explicit SockDiagOwnerLookup(std::string procRoot = "/proc");
    ~SockDiagOwnerLookup() override;
    [[nodiscard]] boost::system::error_code FindOwner(const SocketPair& pair, uint32_t& pid) const override;
    [[nodiscard]] boost::system::error_code FindSocketUid(const SocketPair& pair, uint32_t& uid) const override;
    // The owner of the socket with that inode (and owner uid), as FindOwner finds it after the
    // kernel's socket table.
    [[nodiscard]] boost::system::error_code FindInodeOwner(uint32_t inode, uint32_t uid, uint32_t& pid) const;
    // The processes holding the socket with that inode open (a socket passed over a Unix socket has
    // holders of other users than its owner), among those `wanted` takes by their uids: the status of
    // every process is read, and the descriptor table of every one wanted. An empty list when none
    // holds it.
    [[nodiscard]] boost::system::error_code FindInodeHolders(uint32_t inode,
                                                             const std::function<bool(const SocketHolder&)>& wanted,
                                                             std::vector<SocketHolder>& holders) const;
    // The real and effective uids of the process (its "Uid:" status line).
    [[nodiscard]] boost::system::error_code ReadHolder(uint32_t pid, SocketHolder& holder) const;
    // How many process descriptor tables were read so far (each one a /proc/<pid>/fd listing).
    uint64_t ProcessesRead() const;
    // Descriptor tables of recent owners held open (at most kRecentOwners).
    std::size_t TablesKept() const;

private:
    struct Cache;
    std::string m_procRoot;
    std::unique_ptr<Cache> m_cache;
};

}  // namespace veyra::platform
