#pragma once
// The machine's processes in the order they started, so that the owner of a new socket is looked
// for among the newest processes first (a new program's first connection) instead of in every
// process of the machine. Kept up to date from the kernel's process events (the proc connector,
// where this program may join it: root in the initial namespaces), else by listing the process
// directory's names again when asked (no process's status or descriptors read). Only an order to
// look in: whoever takes a pid from here checks it (its descriptor table holds the socket).

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "linux/netlink/NetlinkChannel.h"

namespace veyra::platform {

class ProcessIndex {
public:
    enum class Source { eEvents, eListing };
    // With events false (or where the kernel's process events cannot be joined) the index lists the
    // process directory each time it is asked.
    explicit ProcessIndex(std::string procRoot = "/proc", bool events = true);

    // The newest processes (processes whose pid equals their thread group's, by the time they
    // started or last executed a program), newest first, at most count of them, after taking in what
    // happened since the last call.
    std::vector<uint32_t> Newest(std::size_t count);

    Source Follows() const;
    // How many times the process directory was listed (once at the start with events; then only
    // when the kernel dropped events for want of room).
    uint64_t Listings() const;

private:
    void ListLocked();
    void TakeEventsLocked();
    void StartedLocked(uint32_t pid);
    void EndedLocked(uint32_t pid);

    const std::string m_procRoot;
    mutable std::mutex m_mutex;
    netlink::Channel m_events;  // not valid: listing
    std::vector<char> m_buffer;
    uint64_t m_next = 0;                              // the next start's rank
    std::unordered_map<uint32_t, uint64_t> m_rankOf;  // pid -> rank
    std::map<uint64_t, uint32_t> m_byRank;            // rank -> pid
    uint64_t m_listings = 0;
};

}  // namespace veyra::platform
