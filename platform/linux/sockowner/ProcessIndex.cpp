#include "linux/sockowner/ProcessIndex.h"

#include <dirent.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace veyra::platform {
namespace {

// Room for the events of a burst of process starts between two lookups.
constexpr int kEventBuffer = 2 * 1024 * 1024;

bool AllDigits(const char* text) {
    if (*text == 0) return false;
    for (; *text != 0; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

// Joins the kernel's process events on a fresh connector socket: an invalid channel where this
// program may not (not root, or not in the initial namespaces, where the kernel does not answer).
netlink::Channel JoinProcessEvents() {
    boost::system::error_code error;
    netlink::Channel channel = netlink::Channel::Open(NETLINK_CONNECTOR, CN_IDX_PROC, error);
    if (!channel.Valid()) return channel;
    channel.GrowReceiveBuffer(kEventBuffer);
    // The header, the connector's message and its operation, one after the other.
    constexpr std::size_t kLength = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(uint32_t));
    alignas(nlmsghdr) char request[NLMSG_ALIGN(kLength)] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_type = NLMSG_DONE;
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(uint32_t);
    const uint32_t operation = PROC_CN_MCAST_LISTEN;
    std::memcpy(message->data, &operation, sizeof operation);
    if (channel.Send(request, kLength)) return {};
    // The kernel acknowledges with an event of no kind carrying its error; events of other
    // processes may come first.
    const auto deadline = netlink::After(std::chrono::milliseconds(500));
    std::vector<char> buffer;
    for (;;) {
        if (channel.WaitReadable(deadline)) return {};
        std::size_t got = 0;
        const auto received = channel.Receive(buffer, got);
        if (received && received != boost::system::errc::no_buffer_space &&
            received != boost::system::errc::resource_unavailable_try_again)
            return {};
        bool acknowledged = false, refused = false;
        netlink::ForEachMessage(buffer.data(), got, [&](const nlmsghdr& header) {
            if (header.nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) return;
            const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(&header));
            const auto* event = reinterpret_cast<const proc_event*>(message->data);
            if (event->what != proc_event::PROC_EVENT_NONE) return;
            acknowledged = true;
            refused = event->event_data.ack.err != 0;
        });
        if (refused) return {};
        if (acknowledged) return channel;
    }
}

}  // namespace

ProcessIndex::ProcessIndex(std::string procRoot, bool events) : m_procRoot(std::move(procRoot)) {
    std::lock_guard lock(m_mutex);
    // Joined before the listing: a process that starts in between is in both, not in neither.
    if (events) m_events = JoinProcessEvents();
    ListLocked();
}

ProcessIndex::Source ProcessIndex::Follows() const {
    std::lock_guard lock(m_mutex);
    return m_events.Valid() ? Source::eEvents : Source::eListing;
}

uint64_t ProcessIndex::Listings() const {
    std::lock_guard lock(m_mutex);
    return m_listings;
}

std::vector<uint32_t> ProcessIndex::Newest(std::size_t count) {
    std::lock_guard lock(m_mutex);
    if (m_events.Valid())
        TakeEventsLocked();
    else
        ListLocked();
    std::vector<uint32_t> newest;
    newest.reserve(std::min(count, m_byRank.size()));
    for (auto it = m_byRank.rbegin(); it != m_byRank.rend() && newest.size() < count; ++it)
        newest.push_back(it->second);
    return newest;
}

void ProcessIndex::StartedLocked(uint32_t pid) {
    EndedLocked(pid);
    const uint64_t rank = m_next++;
    m_rankOf[pid] = rank;
    m_byRank[rank] = pid;
}

void ProcessIndex::EndedLocked(uint32_t pid) {
    const auto it = m_rankOf.find(pid);
    if (it == m_rankOf.end()) return;
    m_byRank.erase(it->second);
    m_rankOf.erase(it);
}

// The names of the process directory: pids not seen before are the newest (in the order of their
// numbers among themselves), pids no longer there are gone. A pid given again between two
// listings keeps its old place.
void ProcessIndex::ListLocked() {
    DIR* listing = ::opendir(m_procRoot.c_str());
    if (listing == nullptr) return;
    ++m_listings;
    std::vector<uint32_t> present;
    present.reserve(m_rankOf.size() + 64);
    while (const dirent* entry = ::readdir(listing))
        if (AllDigits(entry->d_name))
            present.push_back(static_cast<uint32_t>(std::strtoul(entry->d_name, nullptr, 10)));
    ::closedir(listing);
    std::sort(present.begin(), present.end());
    for (auto it = m_rankOf.begin(); it != m_rankOf.end();) {
        if (std::binary_search(present.begin(), present.end(), it->first)) {
            ++it;
            continue;
        }
        m_byRank.erase(it->second);
        it = m_rankOf.erase(it);
    }
    for (const uint32_t pid : present)
        if (m_rankOf.count(pid) == 0) StartedLocked(pid);
}

void ProcessIndex::TakeEventsLocked() {
    bool lost = false;
    for (;;) {
        std::size_t got = 0;
        const auto error = m_events.Receive(m_buffer, got);
        if (error == boost::system::errc::no_buffer_space) {
            lost = true;
            continue;
        }
        if (error) break;  // none left
        netlink::ForEachMessage(m_buffer.data(), got, [this](const nlmsghdr& header) {
            if (header.nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) return;
            const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(&header));
            if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) return;
            const auto* event = reinterpret_cast<const proc_event*>(message->data);
            switch (event->what) {
                case proc_event::PROC_EVENT_FORK:
                    // A new thread of a process is no new process.
                    if (event->event_data.fork.child_pid == event->event_data.fork.child_tgid)
                        StartedLocked(static_cast<uint32_t>(event->event_data.fork.child_tgid));
                    break;
                case proc_event::PROC_EVENT_EXEC:
                    StartedLocked(static_cast<uint32_t>(event->event_data.exec.process_tgid));
                    break;
                case proc_event::PROC_EVENT_EXIT:
                    if (event->event_data.exit.process_pid == event->event_data.exit.process_tgid)
                        EndedLocked(static_cast<uint32_t>(event->event_data.exit.process_tgid));
                    break;
                default:
                    break;
            }
        });
    }
    // Events were dropped: what happened meanwhile is read from the process directory.
    if (lost) ListLocked();
}

}  // namespace veyra::platform
