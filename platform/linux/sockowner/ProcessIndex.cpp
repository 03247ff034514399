#include "linux/sockowner/ProcessIndex.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linux/sockowner/ProcessEvents.h"

namespace veyra::platform {
namespace {

// Room for the events of a burst of process starts between two lookups.
constexpr int kEventBuffer = 2 * 1024 * 1024;

// A number the file holds (as the kernel's files under sys do); none when it cannot be read.
std::optional<uint32_t> ReadNumber(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[32] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0 || text[0] < '0' || text[0] > '9') return std::nullopt;
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// Whether the pid is a running process's own (not one of its threads'): "Tgid:" in its status.
bool IsProcess(const std::string& procRoot, uint32_t pid) {
    const std::string path = procRoot + "/" + std::to_string(pid) + "/status";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return false;
    text[got] = 0;
    const char* line = std::strstr(text, "\nTgid:");
    return line != nullptr && std::strtoul(line + 6, nullptr, 10) == pid;
}

bool AllDigits(const char* text) {
    if (*text == 0) return false;
    for (; *text != 0; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

}  // namespace

ProcessIndex::ProcessIndex(std::string procRoot, Source wanted) : m_procRoot(std::move(procRoot)) {
    std::lock_guard lock(m_mutex);
    // Joined before the listing: a process that starts in between is in both, not in neither.
    if (wanted == Source::eEvents) m_events = JoinProcessEvents(kEventBuffer);
    if (!m_events.Valid() && wanted != Source::eListing) {
        m_lastPid = ReadNumber(m_procRoot + "/sys/kernel/ns_last_pid");
        m_pidMax = ReadNumber(m_procRoot + "/sys/kernel/pid_max").value_or(0);
        if (m_pidMax == 0) m_lastPid.reset();
    }
    ListLocked();
}

ProcessIndex::Source ProcessIndex::Follows() const {
    std::lock_guard lock(m_mutex);
    return m_events.Valid() ? Source::eEvents : m_lastPid ? Source::ePidsGiven : Source::eListing;
}

uint64_t ProcessIndex::Listings() const {
    std::lock_guard lock(m_mutex);
    return m_listings;
}

uint64_t ProcessIndex::OwnersLooked() const {
    std::lock_guard lock(m_mutex);
    return m_ownersLooked;
}

void ProcessIndex::TakeInLocked() {
    if (m_events.Valid())
        TakeEventsLocked();
    else if (m_lastPid)
        TakePidsGivenLocked();
    else
        ListLocked();
}

void ProcessIndex::TakeIn() {
    std::lock_guard lock(m_mutex);
    // Only the events are cheap to take in ahead (the other sources look at the process directory).
    if (m_events.Valid()) TakeEventsLocked();
}

std::vector<uint32_t> ProcessIndex::Newest(std::size_t count) {
    std::lock_guard lock(m_mutex);
    TakeInLocked();
    std::vector<uint32_t> newest;
    newest.reserve(std::min(count, m_byRank.size()));
    for (auto it = m_byRank.rbegin(); it != m_byRank.rend() && newest.size() < count; ++it)
        newest.push_back(it->second.pid);
    return newest;
}

std::vector<uint32_t> ProcessIndex::NewestOf(uint32_t uid, std::size_t count, std::size_t scanned, int procDir) {
    std::lock_guard lock(m_mutex);
    TakeInLocked();
    // Only the events tell when a process's owner may have changed.
    const bool keep = m_events.Valid();
    std::vector<uint32_t> newest;
    std::size_t looked = 0;
    for (auto it = m_byRank.rbegin(); it != m_byRank.rend() && newest.size() < count && looked < scanned;
         ++it, ++looked) {
        Process& process = it->second;
        std::optional<uint32_t> owner = keep ? process.uid : std::nullopt;
        if (!owner) {
            owner = LookLocked(process.pid, procDir);
            if (!owner) continue;  // gone
            if (keep) {
                process.uid = owner;
                // Its parent's too, once: that one's next processes take it from the events.
                if (Process* parent = process.parent != 0 ? FindLocked(process.parent) : nullptr;
                    parent != nullptr && !parent->uid)
                    parent->uid = LookLocked(parent->pid, procDir);
            }
        }
        if (*owner == uid) newest.push_back(process.pid);
    }
    return newest;
}

std::optional<uint32_t> ProcessIndex::LookLocked(uint32_t pid, int procDir) {
    char name[16];
    std::snprintf(name, sizeof name, "%u", pid);
    struct stat status {};
    ++m_ownersLooked;
    if (::fstatat(procDir, name, &status, 0) != 0) return std::nullopt;
    return static_cast<uint32_t>(status.st_uid);
}

ProcessIndex::Process* ProcessIndex::FindLocked(uint32_t pid) {
    const auto it = m_rankOf.find(pid);
    if (it == m_rankOf.end()) return nullptr;
    const auto process = m_byRank.find(it->second);
    return process == m_byRank.end() ? nullptr : &process->second;
}

std::optional<uint32_t> ProcessIndex::OwnerKeptLocked(uint32_t pid) const {
    const auto it = m_rankOf.find(pid);
    if (it == m_rankOf.end()) return std::nullopt;
    const auto process = m_byRank.find(it->second);
    return process == m_byRank.end() ? std::nullopt : process->second.uid;
}

void ProcessIndex::StartedLocked(uint32_t pid, std::optional<uint32_t> uid, uint32_t parent) {
    EndedLocked(pid);
    const uint64_t rank = m_next++;
    m_rankOf[pid] = rank;
    m_byRank[rank] = Process{pid, uid, parent};
    if (m_byRank.size() > kRemembered) {
        m_rankOf.erase(m_byRank.begin()->second.pid);
        m_byRank.erase(m_byRank.begin());
    }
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

// The pids given out since the last question, oldest first, wrapping past the largest pid (to the
// first after the reserved ones, as the kernel does); too many of them: the directory is listed.
void ProcessIndex::TakePidsGivenLocked() {
    const auto last = ReadNumber(m_procRoot + "/sys/kernel/ns_last_pid");
    if (!last) {
        ListLocked();
        return;
    }
    const uint32_t before = *m_lastPid;
    m_lastPid = last;
    if (*last == before) return;
    constexpr uint32_t kFirstAfterReserved = 300;
    const uint32_t given =
        *last > before ? *last - before
                       : (m_pidMax - before - 1) + (*last >= kFirstAfterReserved ? *last - kFirstAfterReserved + 1 : 0);
    if (given > kPidsLooked || *last >= m_pidMax) {
        ListLocked();
        return;
    }
    // A pid given again keeps no old place: it started now. Threads are no processes; gone ones are no more.
    uint32_t pid = before;
    for (uint32_t i = 0; i < given; ++i) {
        pid = pid + 1 >= m_pidMax ? kFirstAfterReserved : pid + 1;
        if (IsProcess(m_procRoot, pid))
            StartedLocked(pid);
        else
            EndedLocked(pid);
    }
}

void ProcessIndex::TakeEventLocked(const nlmsghdr& header) {
    proc_event copy;
    if (!EventOf(header, copy)) return;
    const proc_event* event = &copy;
    switch (event->what) {
        // A process's directory shows its effective user, which only a change of its user (an
        // event of its own, also where a program executed takes another user) changes: a new
        // process has its parent's as that one was kept, and a process that executes a program
        // keeps its own.
        case proc_event::PROC_EVENT_FORK:
            // A new thread of a process is no new process.
            if (event->event_data.fork.child_pid == event->event_data.fork.child_tgid) {
                const auto parent = static_cast<uint32_t>(event->event_data.fork.parent_tgid);
                StartedLocked(static_cast<uint32_t>(event->event_data.fork.child_tgid), OwnerKeptLocked(parent),
                              parent);
            }
            break;
        case proc_event::PROC_EVENT_EXEC: {
            const auto pid = static_cast<uint32_t>(event->event_data.exec.process_tgid);
            const Process* before = FindLocked(pid);
            StartedLocked(pid, OwnerKeptLocked(pid), before != nullptr ? before->parent : 0);
            break;
        }
        case proc_event::PROC_EVENT_UID: {
            // Its owner is looked at again when next asked.
            const auto it = m_rankOf.find(static_cast<uint32_t>(event->event_data.id.process_tgid));
            if (it != m_rankOf.end()) m_byRank[it->second].uid.reset();
            break;
        }
        case proc_event::PROC_EVENT_EXIT:
            if (event->event_data.exit.process_pid == event->event_data.exit.process_tgid)
                EndedLocked(static_cast<uint32_t>(event->event_data.exit.process_tgid));
            break;
        default:
            break;
    }
}

void ProcessIndex::TakeEventsLocked() {
    // The events come one a message: many messages are taken a system call, until none is left
    // (a batch that is not filled took the last one: the next call would only say so) or the
    // kernel tells of events it dropped for want of room (it does so at the first call after).
    const bool lost = ReadProcessEventMessages(m_events.Fd(), m_buffer, 64, false,
                                               [this](const nlmsghdr& header) { TakeEventLocked(header); });
    // Events were dropped: what happened meanwhile is read from the process directory.
    if (lost) ListLocked();
}

}  // namespace veyra::platform
