#pragma once
// The machine's processes in the order they started, so that the owner of a new socket is looked
// for among the newest processes first (a new program's first connection) instead of in every
// process of the machine. Kept up to date from the kernel's process events (the proc connector,
// where this program may join it: root in the initial user and pid namespaces); else from the
// pids given out since the last question (the kernel's last pid: the new ones are those after the
// one seen before); else, or when too many pids were given out meanwhile, by listing the process
// directory's names again (no process's status or descriptors read). Only an order to look in:
// whoever takes a pid from here checks it (its descriptor table holds the socket).

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "linux/netlink/NetlinkChannel.h"

namespace veyra::platform {

class ProcessIndex {
public:
    enum class Source { eEvents, ePidsGiven, eListing };
    // Pids given out since the last question looked at one by one, at most this many (the newest).
    static constexpr uint32_t kPidsLooked = 256;
    // Processes remembered (the oldest are let go first: they are never among the newest).
    static constexpr std::size_t kRemembered = 16384;
    // The first source of those wanted that works here: the process events (where they cannot be
    // joined, the pids given out), the pids given out (where the process directory does not show
    // the last one, listings), or listings.
    explicit ProcessIndex(std::string procRoot = "/proc", Source wanted = Source::eEvents);

    // The newest processes (processes whose pid equals their thread group's, by the time they
    // started or last executed a program), newest first, at most count of them, after taking in what
    // happened since the last call.
    std::vector<uint32_t> Newest(std::size_t count);
    // The newest processes whose directory (under procDir, an open process directory) a user owns,
    // newest first, at most count of them among the newest scanned, after taking in what happened
    // since the last call. With the process events, each process's owner is kept from the first
    // look (a new process's from its parent's, where that one was kept) until it changes its user;
    // else it is looked at each time. A process looked at whose parent's owner is not kept has its
    // parent looked at too: the next processes that parent starts (a shell's or a launcher's next
    // programs) are then handed without a look of their own.
    std::vector<uint32_t> NewestOf(uint32_t uid, std::size_t count, std::size_t scanned, int procDir);
    // Takes in the process events that came since the last call (nothing without the events).
    void TakeIn();
    // How many times a process's directory was looked at for its owner.
    uint64_t OwnersLooked() const;

    Source Follows() const;
    // How many times the process directory was listed (once at the start with events; then only
    // when the kernel dropped events for want of room).
    uint64_t Listings() const;

private:
    struct Process {
        uint32_t pid = 0;
        std::optional<uint32_t> uid;  // its directory's owner, as last looked at (events only)
        uint32_t parent = 0;          // the process that started it, where an event told (0: none)
    };
    void TakeInLocked();
    void ListLocked();
    void TakePidsGivenLocked();
    void TakeEventsLocked();
    void TakeEventLocked(const nlmsghdr& header);
    void StartedLocked(uint32_t pid, std::optional<uint32_t> uid = std::nullopt, uint32_t parent = 0);
    // The process kept under that pid (null when none).
    Process* FindLocked(uint32_t pid);
    // The owner of the process's directory under procDir (none when it is gone).
    std::optional<uint32_t> LookLocked(uint32_t pid, int procDir);
    // The owner kept of a process (events only).
    std::optional<uint32_t> OwnerKeptLocked(uint32_t pid) const;
    void EndedLocked(uint32_t pid);

    const std::string m_procRoot;
    mutable std::mutex m_mutex;
    netlink::Channel m_events;          // not valid: pids given or listing
    std::optional<uint32_t> m_lastPid;  // the last pid given out when last asked
    uint32_t m_pidMax = 0;
    std::vector<char> m_buffer;
    uint64_t m_next = 0;                              // the next start's rank
    std::unordered_map<uint32_t, uint64_t> m_rankOf;  // pid -> rank
    std::map<uint64_t, Process> m_byRank;             // rank -> process
    uint64_t m_listings = 0;
    uint64_t m_ownersLooked = 0;
};

}  // namespace veyra::platform
