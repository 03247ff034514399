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

// The kernel's entry of the socket with that pair, asked on a socket of its own. ENOENT when there
// is none.
[[nodiscard]] boost::system::error_code FindSocketEntry(const SocketPair& pair, SocketEntry& entry);

// A NETLINK_SOCK_DIAG socket kept open for many questions (two system calls each instead of
// four). It asks in the network namespace it was opened in; used by one thread at a time.
class SockDiagSocket final : public SocketTable {
public:
    SockDiagSocket();
    ~SockDiagSocket() override;
    SockDiagSocket(const SockDiagSocket&) = delete;
    SockDiagSocket& operator=(const SockDiagSocket&) = delete;
    [[nodiscard]] boost::system::error_code Find(const SocketPair& pair, SocketEntry& entry) override;

private:
    int m_fd = -1;
    uint32_t m_sequence = 0;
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
    [[nodiscard]] boost::system::error_code FindSocketEntry(const SocketPair& pair, SocketEntry& entry) const override;
    [[nodiscard]] boost::system::error_code FindInodeOwner(uint32_t inode, uint32_t uid, uint32_t& pid) const override;
    // The status of every process is read, and the descriptor table of every one wanted.
    [[nodiscard]] boost::system::error_code FindInodeHolders(uint32_t inode,
                                                             const std::function<bool(const SocketHolder&)>& wanted,
                                                             std::vector<SocketHolder>& holders) const override;
    // From the process's "Uid:" status line.
    [[nodiscard]] boost::system::error_code ReadHolder(uint32_t pid, SocketHolder& holder) const override;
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
