#pragma once
// Socket owners from the kernel: NETLINK_SOCK_DIAG gives the socket's inode and owner uid for the
// exact endpoint pair, and /proc/<pid>/fd shows which process holds that inode. The processes that
// owned recent sockets are looked at first (a process that opened one connection usually opens the
// next): their descriptor tables stay open, and the descriptor numbers their sockets had lately
// (and the next ones) are read first, so a new flow usually costs a link or two of its own
// process, no listing of any table, however many descriptors other processes hold. A socket of a
// process not seen before is looked for next among the newest processes of the machine (a new
// program's first connection), from an index of processes kept up to date as they start; only
// when none of those holds it is every process looked at. Whatever a pid is taken from, the pid
// named is one whose descriptor table held the socket when it was read. Recent owners that ended
// are told by their pidfds (one poll) and passed over.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "linux/netlink/NetlinkChannel.h"
#include "linux/sockowner/ProcessIndex.h"
#include "sockowner/SocketOwnerLookup.h"

namespace veyra::platform {

// How long the kernel's answer about a socket is waited for.
inline constexpr std::chrono::milliseconds kSocketTableWait{250};

// The kernel's entry of the socket with that pair, asked on a socket of its own. ENOENT when there
// is none; ETIMEDOUT when no answer came in time.
[[nodiscard]] boost::system::error_code FindSocketEntry(const SocketPair& pair, SocketEntry& entry);

// A NETLINK_SOCK_DIAG socket kept open for many questions (two system calls each instead of
// four). It asks in the network namespace it was opened in; used by one thread at a time.
class SockDiagSocket final : public SocketTable {
public:
    SockDiagSocket();
    // Asks on that channel (its peer answers in the kernel's stead), each answer waited for that long.
    SockDiagSocket(netlink::Channel channel, std::chrono::milliseconds wait);
    ~SockDiagSocket() override;
    SockDiagSocket(const SockDiagSocket&) = delete;
    SockDiagSocket& operator=(const SockDiagSocket&) = delete;
    // ETIMEDOUT when no answer came within the wait.
    [[nodiscard]] boost::system::error_code Find(const SocketPair& pair, SocketEntry& entry) override;

private:
    netlink::Channel m_channel;
    std::chrono::milliseconds m_wait = kSocketTableWait;
};

class SockDiagOwnerLookup final : public SocketOwnerLookup {
public:
    // Processes remembered as recent owners, and sockets remembered with their owner.
    static constexpr std::size_t kRecentOwners = 64;
    static constexpr std::size_t kKnownSockets = 4096;
    // Descriptors held per recent owner: its descriptor table and its pidfd (one the process table
    // shares where it keeps one of that process). Besides them, the process directory is kept open.
    static constexpr std::size_t kDescriptorsPerOwner = 2;
    // Descriptor numbers remembered per recent owner.
    static constexpr std::size_t kSocketNumbers = 4;
    // Recent owners that still run (the socket's user's first) whose likeliest descriptor numbers
    // (their latest socket's, the two after their highest) are read before any table is listed,
    // and of how many of them all the likely numbers are; those that ended are passed over at the
    // cost of one poll.
    // Beyond the first kFullLooks, only those whose latest socket was found within kLately.
    static constexpr std::size_t kQuickLooks = 8;
    static constexpr std::size_t kFullLooks = 3;
    static constexpr std::chrono::milliseconds kLately{1000};
    // The newest processes of the machine looked at before every process is: among the newest
    // kNewestScanned, the first kNewestLooked of the socket's user (on a busy machine other users'
    // new processes come in between), then the first kNewestLooked of any user.
    static constexpr std::size_t kNewestLooked = 16;
    static constexpr std::size_t kNewestScanned = 256;
    // A quick look (FindQuickOwner) looks at the recent owners as above, then at the newest process
    // of the socket's user among the newest kQuickNewestScanned at its likeliest numbers, and no
    // further: a bounded number of link reads, no table listed.
    static constexpr std::size_t kQuickNewestScanned = 16;

    struct Options {
        // What the index of processes learns new ones from, where it can (ProcessIndex).
        ProcessIndex::Source index = ProcessIndex::Source::eEvents;
        // The socket table asked (the kernel's when none).
        std::unique_ptr<SocketTable> table;
    };

    explicit SockDiagOwnerLookup(std::string procRoot = "/proc");
    SockDiagOwnerLookup(std::string procRoot, Options options);
    ~SockDiagOwnerLookup() override;
    [[nodiscard]] boost::system::error_code FindOwner(const SocketPair& pair, uint32_t& pid) const override;
    [[nodiscard]] boost::system::error_code FindSocketUid(const SocketPair& pair, uint32_t& uid) const override;
    [[nodiscard]] boost::system::error_code FindSocketEntry(const SocketPair& pair, SocketEntry& entry) const override;
    [[nodiscard]] boost::system::error_code FindInodeOwner(uint32_t inode, uint32_t uid, uint32_t& pid) const override;
    [[nodiscard]] boost::system::error_code FindQuickOwner(const SocketPair& pair, uint32_t& pid) const override;
    // The status of every process is read, and the descriptor table of every one wanted.
    [[nodiscard]] boost::system::error_code FindInodeHolders(uint32_t inode,
                                                             const std::function<bool(const SocketHolder&)>& wanted,
                                                             std::vector<SocketHolder>& holders) const override;
    // From the process's "Uid:" status line.
    [[nodiscard]] boost::system::error_code ReadHolder(uint32_t pid, SocketHolder& holder) const override;
    // How many process descriptor tables were read so far (each one a /proc/<pid>/fd listing).
    uint64_t ProcessesRead() const;
    // How many of those tables were listed whole (the others were read at their likely numbers).
    uint64_t TablesListed() const;
    // Descriptor tables of recent owners held open (at most kRecentOwners; each with a pidfd of
    // its process where pidfds are had).
    std::size_t TablesKept() const;
    // How many times every process of the machine was looked at to find an owner.
    uint64_t MachineWalks() const;
    // Where the index of processes learns of new ones (once it was needed).
    std::optional<ProcessIndex::Source> IndexFollows() const;

    // Read ahead when the process executed its program (ExecWatch), before its first socket: its
    // descriptor table opened (with its pidfd), for the first look for a socket of its user (at
    // most kTablesAhead kept, kTablesAheadPerUser of one user: its oldest let go first, then the
    // oldest of all).
    static constexpr std::size_t kTablesAhead = 32;
    static constexpr std::size_t kTablesAheadPerUser = 8;
    void Prefetch(uint32_t pid, uint32_t uid, int procDir) const;
    // Takes in the process events the index was sent so far (off the flows' way: the watch calls
    // it once every listener has read a program ahead, so that what a first socket needs is read
    // before the events of a busy machine are).
    void TakeInProcessEvents() const;
    // How many looks found a table opened ahead.
    uint64_t TablesAheadUsed() const;

private:
    struct Cache;
    ProcessIndex& Index() const;
    // The process directory, kept open; -1 (errno set) when it cannot be opened.
    int ProcDir() const;
    // quick: only the looks of a quick one; EWOULDBLOCK when they do not find the owner.
    [[nodiscard]] boost::system::error_code FindInodeOwner(uint32_t inode, uint32_t uid, uint32_t& pid,
                                                           bool quick) const;
    std::string m_procRoot;
    std::unique_ptr<Cache> m_cache;
};

}  // namespace veyra::platform
