#include "linux/sockowner/SockDiagOwnerLookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "linux/process/ProcfsProcessTable.h"
#include "linux/process/SharedPidfds.h"
#include "linux/sockowner/ExecWatch.h"

namespace veyra::platform {
namespace {

boost::system::error_code Errno(int value) { return {value, boost::system::system_category()}; }

void PutAddress(const boost::asio::ip::address& address, __be32* field) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(field, bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(field, bytes.data(), bytes.size());
    }
}

}  // namespace

namespace {

// Asks the channel for the socket of pair.
boost::system::error_code Ask(netlink::Channel& channel, std::chrono::milliseconds wait, const SocketPair& pair,
                              SocketEntry& entry) {
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = pair.localAddress.is_v4() ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = pair.protocol == 17 ? IPPROTO_UDP : IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The kernel finds a UDP socket as the receiver of a datagram from source to destination, so
    // the local end goes in the destination fields (an unconnected socket is found this way too).
    const bool udp = pair.protocol == 17;
    request.body.id.idiag_sport = htons(udp ? pair.remotePort : pair.localPort);
    request.body.id.idiag_dport = htons(udp ? pair.localPort : pair.remotePort);
    PutAddress(udp ? pair.remoteAddress : pair.localAddress, request.body.id.idiag_src);
    PutAddress(udp ? pair.localAddress : pair.remoteAddress, request.body.id.idiag_dst);
    request.body.id.idiag_if = pair.interfaceIndex;
    bool found = false;
    SocketEntry answer;
    // One socket answers; no socket, an error (ENOENT).
    const auto error = channel.Ask(&request, sizeof request, netlink::After(wait), [&](const nlmsghdr& message) {
        if (message.nlmsg_type == SOCK_DIAG_BY_FAMILY && message.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(&message));
            answer.inode = diag->idiag_inode;
            answer.uid = diag->idiag_uid;
            found = true;
        }
        return true;
    });
    if (error) return error;
    if (!found || answer.inode == 0) return Errno(ENOENT);
    entry = answer;
    return {};
}

netlink::Channel OpenDiag(boost::system::error_code& error) {
    return netlink::Channel::Open(NETLINK_SOCK_DIAG, 0, error);
}

}  // namespace

boost::system::error_code FindSocketEntry(const SocketPair& pair, SocketEntry& entry) {
    boost::system::error_code error;
    netlink::Channel channel = OpenDiag(error);
    if (!channel.Valid()) return error;
    return Ask(channel, kSocketTableWait, pair, entry);
}

SockDiagSocket::SockDiagSocket() {
    boost::system::error_code ignored;
    m_channel = OpenDiag(ignored);
}

SockDiagSocket::SockDiagSocket(netlink::Channel channel, std::chrono::milliseconds wait)
    : m_channel(std::move(channel)), m_wait(wait) {}

SockDiagSocket::~SockDiagSocket() = default;

boost::system::error_code SockDiagSocket::Find(const SocketPair& pair, SocketEntry& entry) {
    if (!m_channel.Valid()) {
        boost::system::error_code error;
        m_channel = OpenDiag(error);
        if (!m_channel.Valid()) return error;
    }
    return Ask(m_channel, m_wait, pair, entry);
}

namespace {

bool AllDigits(const char* text) {
    if (*text == 0) return false;
    for (; *text != 0; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

// The descriptor number under which the descriptor table fdDir (an open /proc/<pid>/fd, read
// from its start) holds the socket whose link text is target; -1 when it holds none.
int HoldsSocket(int fdDir, const std::string& target) {
    alignas(8) char entries[16384];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, fdDir, entries, sizeof entries);
        if (got <= 0) return -1;
        for (long offset = 0; offset < got;) {
            // The kernel's records have the layout of dirent64.
            const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
            offset += entry->d_reclen;
            if (!AllDigits(entry->d_name)) continue;
            char link[64];
            const ssize_t n = ::readlinkat(fdDir, entry->d_name, link, sizeof link - 1);
            if (n > 0 && static_cast<std::size_t>(n) == target.size() &&
                std::memcmp(link, target.data(), target.size()) == 0)
                return std::atoi(entry->d_name);
        }
    }
}

bool LinkIs(int table, int number, const std::string& target) {
    char name[16];
    std::snprintf(name, sizeof name, "%d", number);
    char link[64];
    const ssize_t n = ::readlinkat(table, name, link, sizeof link - 1);
    return n > 0 && static_cast<std::size_t>(n) == target.size() && std::memcmp(link, target.data(), n) == 0;
}

// HoldsSocket for the table of a process that made its first socket lately (a new program's),
// its likeliest numbers read first. Listing a table costs the kernel a link of each descriptor
// it holds, made for the listing, before any is read; a link read by its number is made alone,
// and one of a number not held costs next to nothing. The kernel gives a process's descriptors
// lowest first, so a new program's socket is its highest (the count of its descriptors, which the
// kernel gives as the table's size, less one) or, where it was handed descriptors of higher
// numbers, the first free one above the standard three. -1 when none of those holds it (the table
// is listed then).
// first: numbers read before those (the lowest free ones of the table when it was opened ahead).
constexpr int kProbedNumbers = 8;
int HoldsSocketLikely(int fdDir, const std::string& target, const std::vector<int>& first = {}) {
    for (const int number : first)
        if (LinkIs(fdDir, number, target)) return number;
    struct stat table {};
    const long count = ::fstat(fdDir, &table) == 0 && table.st_size > 0 ? static_cast<long>(table.st_size) : 0;
    const auto tried = [&](long number) { return std::find(first.begin(), first.end(), number) != first.end(); };
    int probed = 0;
    if (count > 0 && count - 1 <= std::numeric_limits<int>::max() && !tried(count - 1)) {
        ++probed;
        if (LinkIs(fdDir, static_cast<int>(count - 1), target)) return static_cast<int>(count - 1);
    }
    for (int number = 3; probed < kProbedNumbers; ++number) {
        if (number == count - 1 || tried(number)) continue;
        if (count > 0 && number > count) break;  // above every descriptor but the highest
        ++probed;
        if (LinkIs(fdDir, number, target)) return number;
    }
    return -1;
}

// The lowest numbers the descriptor table fdDir (an open /proc/<pid>/fd) does not hold, at most
// kFreeNumbers of them, for a table of at most kFreeListedUpTo descriptors (listing a larger one
// costs more than it saves); none for a larger table. The kernel gives a new descriptor the lowest
// free number, so a program's next socket takes the first of these unless it opens others before
// (or closes some). The table is left read (it is only read by numbers afterwards).
constexpr std::size_t kFreeNumbers = 3;
constexpr long kFreeListedUpTo = 64;
std::vector<int> FreeNumbers(int fdDir) {
    std::vector<int> free;
    struct stat table {};
    if (::fstat(fdDir, &table) != 0 || table.st_size > kFreeListedUpTo) return free;
    // Numbers held below the bound: the free ones are among the first count + kFreeNumbers.
    constexpr int kBound = static_cast<int>(kFreeListedUpTo + kFreeNumbers);
    bool held[kBound] = {};
    // The kernel gives the table's size as its count of descriptors (0 where it does not): once
    // that many were listed, the listing is not asked for its end.
    long listed = 0;
    alignas(8) char entries[4096];
    while (table.st_size == 0 || listed < table.st_size) {
        const long got = ::syscall(SYS_getdents64, fdDir, entries, sizeof entries);
        if (got < 0) return free;
        if (got == 0) break;
        for (long offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
            offset += entry->d_reclen;
            if (!AllDigits(entry->d_name)) continue;
            ++listed;
            const long number = std::strtol(entry->d_name, nullptr, 10);
            if (number >= 0 && number < kBound) held[number] = true;
        }
    }
    for (int number = 0; number < kBound && free.size() < kFreeNumbers; ++number)
        if (!held[number]) free.push_back(number);
    return free;
}

// A process that owned a recent socket: its descriptor table kept open (a link in it is read
// without opening the table again; once the process is gone the kept table shows nothing, also
// when its pid is taken by a new process) and the descriptor numbers its sockets had lately.
struct OwnerProcess {
    uint32_t pid = 0;
    uint32_t uid = 0;                             // of the socket it owned
    std::shared_ptr<const int> table;             // its open /proc/<pid>/fd (closed with the last holder)
    std::shared_ptr<const int> pidfd;             // readable once the process ended (none where not to be had)
    std::vector<int> socketFds;                   // latest first
    std::chrono::steady_clock::time_point found;  // when its latest socket was found
};

std::shared_ptr<const int> KeepTable(int fd) {
    return std::shared_ptr<const int>(new int(fd), [](const int* held) {
        ::close(*held);
        delete held;
    });
}

// A pidfd of the process that holds the table just listed (taken after the listing: should the pid
// have been given again in between, the pidfd tells of the wrong process's end, and only the
// order of the looks suffers). Shared with the process table, which reads that process next.
std::shared_ptr<const int> KeepPidfd(uint32_t pid) { return SharedPidfd(pid); }

// The descriptor numbers worth a look in a process whose sockets had these numbers (latest
// first): the latest one (a closed socket's number is given to the next), the two after the
// highest (sockets opened one after another, the earlier ones held), then the other numbers. The
// first kFirstNumbers are the likeliest.
constexpr std::size_t kFirstNumbers = 3;
std::vector<int> LikelyNumbers(const std::vector<int>& socketFds) {
    std::vector<int> numbers;
    if (socketFds.empty()) return numbers;
    const int highest = *std::max_element(socketFds.begin(), socketFds.end());
    for (const int number : {socketFds.front(), highest + 1, highest + 2})
        if (std::find(numbers.begin(), numbers.end(), number) == numbers.end()) numbers.push_back(number);
    for (std::size_t i = 1; i < socketFds.size(); ++i)
        if (std::find(numbers.begin(), numbers.end(), socketFds[i]) == numbers.end()) numbers.push_back(socketFds[i]);
    return numbers;
}

}  // namespace

struct SockDiagOwnerLookup::Cache {
    std::mutex lock;
    std::list<OwnerProcess> recent;                // owners of recent sockets, latest first
    std::unordered_map<uint32_t, uint32_t> known;  // socket inode -> owner
    uint64_t processesRead = 0;
    uint64_t tablesListed = 0;
    uint64_t machineWalks = 0;
    // The socket table, asked by one thread at a time.
    std::mutex tableLock;
    std::unique_ptr<SocketTable> table;
    // The process directory, opened once for every lookup (-1 until it could be).
    std::mutex procLock;
    int procDir = -1;
    ~Cache() {
        if (procDir >= 0) ::close(procDir);
    }
    // The index of processes, made when first needed.
    std::mutex indexLock;
    ProcessIndex::Source wanted = ProcessIndex::Source::eEvents;
    std::unique_ptr<ProcessIndex> index;
    // Descriptor tables opened ahead (when their processes executed their programs), by pid, the
    // latest last; each taken by the first look at its process.
    struct Ahead {
        uint32_t pid = 0;
        uint32_t uid = 0;  // its directory's owner when opened
        std::shared_ptr<const int> table;
        std::shared_ptr<const int> pidfd;
        std::vector<int> free;  // the table's lowest free numbers when opened (FreeNumbers)
    };
    std::list<Ahead> ahead;
    uint64_t aheadUsed = 0;
    // Descriptors of owners let go (tables and pidfds of processes that ended), closed by the next
    // read ahead instead of on a flow's way, once one was made (a watch reads ahead); at most
    // kRetired of them, the others closed at once.
    static constexpr std::size_t kRetired = 2 * kRecentOwners;
    std::vector<std::shared_ptr<const int>> retired;
    bool retiring = false;
    // Under the lock.
    void Retire(std::shared_ptr<const int>& held) {
        if (held && retiring && retired.size() < kRetired) retired.push_back(std::move(held));
    }
};

SockDiagOwnerLookup::SockDiagOwnerLookup(std::string procRoot) : SockDiagOwnerLookup(std::move(procRoot), Options{}) {}

SockDiagOwnerLookup::SockDiagOwnerLookup(std::string procRoot, Options options)
    : m_procRoot(std::move(procRoot)), m_cache(std::make_unique<Cache>()) {
    m_cache->wanted = options.index;
    m_cache->table = options.table ? std::move(options.table) : std::make_unique<SockDiagSocket>();
}

SockDiagOwnerLookup::~SockDiagOwnerLookup() = default;

uint64_t SockDiagOwnerLookup::ProcessesRead() const {
    std::lock_guard lock(m_cache->lock);
    return m_cache->processesRead;
}

uint64_t SockDiagOwnerLookup::TablesListed() const {
    std::lock_guard lock(m_cache->lock);
    return m_cache->tablesListed;
}

uint64_t SockDiagOwnerLookup::MachineWalks() const {
    std::lock_guard lock(m_cache->lock);
    return m_cache->machineWalks;
}

std::size_t SockDiagOwnerLookup::TablesKept() const {
    std::lock_guard lock(m_cache->lock);
    std::size_t kept = 0;
    for (const auto& owner : m_cache->recent) kept += owner.table ? 1 : 0;
    return kept;
}

int SockDiagOwnerLookup::ProcDir() const {
    std::lock_guard lock(m_cache->procLock);
    if (m_cache->procDir < 0) m_cache->procDir = ::open(m_procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return m_cache->procDir;
}

ProcessIndex& SockDiagOwnerLookup::Index() const {
    std::lock_guard lock(m_cache->indexLock);
    if (!m_cache->index) m_cache->index = std::make_unique<ProcessIndex>(m_procRoot, m_cache->wanted);
    return *m_cache->index;
}

std::optional<ProcessIndex::Source> SockDiagOwnerLookup::IndexFollows() const {
    std::lock_guard lock(m_cache->indexLock);
    if (!m_cache->index) return std::nullopt;
    return m_cache->index->Follows();
}

void SockDiagOwnerLookup::Prefetch(uint32_t pid, uint32_t uid, int procDir) const {
    // What the flows let go is closed here, off their way (after the lock is released).
    std::vector<std::shared_ptr<const int>> release;
    {
        std::lock_guard lock(m_cache->lock);
        m_cache->retiring = true;
        release.swap(m_cache->retired);
    }
    char name[24];
    std::snprintf(name, sizeof name, "%u/fd", pid);
    const int dir = ::openat(procDir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;  // gone
    // Its lowest free numbers, where its next socket goes, first.
    std::vector<int> free = FreeNumbers(dir);
    Cache::Ahead ahead{pid, uid, KeepTable(dir), KeepPidfd(pid), std::move(free)};
    std::lock_guard lock(m_cache->lock);
    auto& kept = m_cache->ahead;
    kept.remove_if([pid](const Cache::Ahead& entry) { return entry.pid == pid; });
    // One user's burst lets go of that user's own oldest, never of another user's.
    const auto same = [uid](const Cache::Ahead& entry) { return entry.uid == uid; };
    if (static_cast<std::size_t>(std::count_if(kept.begin(), kept.end(), same)) >= kTablesAheadPerUser)
        kept.erase(std::find_if(kept.begin(), kept.end(), same));
    else if (kept.size() >= kTablesAhead)
        kept.pop_front();
    kept.push_back(std::move(ahead));
}

void SockDiagOwnerLookup::TakeInProcessEvents() const { Index().TakeIn(); }

uint64_t SockDiagOwnerLookup::TablesAheadUsed() const {
    std::lock_guard lock(m_cache->lock);
    return m_cache->aheadUsed;
}

boost::system::error_code SockDiagOwnerLookup::FindSocketEntry(const SocketPair& pair, SocketEntry& entry) const {
    std::lock_guard lock(m_cache->tableLock);
    return m_cache->table->Find(pair, entry);
}

boost::system::error_code SockDiagOwnerLookup::FindOwner(const SocketPair& pair, uint32_t& pid) const {
    if (pair.inode != 0) return FindInodeOwner(pair.inode, pair.uid, pid);
    SocketEntry entry;
    if (auto error = FindSocketEntry(pair, entry)) return error;
    return FindInodeOwner(entry.inode, entry.uid, pid);
}

boost::system::error_code SockDiagOwnerLookup::FindSocketUid(const SocketPair& pair, uint32_t& uid) const {
    if (pair.inode != 0) {
        uid = pair.uid;
        return {};
    }
    SocketEntry entry;
    if (auto error = FindSocketEntry(pair, entry)) return error;
    uid = entry.uid;
    return {};
}

boost::system::error_code SockDiagOwnerLookup::FindInodeOwner(uint32_t inode, uint32_t uid, uint32_t& pid) const {
    return FindInodeOwner(inode, uid, pid, false);
}

boost::system::error_code SockDiagOwnerLookup::FindQuickOwner(const SocketPair& pair, uint32_t& pid) const {
    if (pair.inode == 0) return Errno(EWOULDBLOCK);
    return FindInodeOwner(pair.inode, pair.uid, pid, true);
}

boost::system::error_code SockDiagOwnerLookup::FindInodeOwner(uint32_t inode, uint32_t uid, uint32_t& pid,
                                                              bool quick) const {
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    struct Candidate {
        uint32_t pid;
        std::shared_ptr<const int> table;
        std::vector<int> numbers;
        std::shared_ptr<const int> pidfd;
        bool ended = false;
        std::chrono::steady_clock::time_point found{};
        bool otherUser = false;  // an owner of another user's sockets (and not this socket's known owner)
    };
    std::vector<Candidate> recent;
    bool isKnown = false;
    {
        std::lock_guard lock(m_cache->lock);
        // A socket seen before: its owner is looked at first (and found again, unless it ended
        // and left the socket to another process).
        auto known = m_cache->known.find(inode);
        isKnown = known != m_cache->known.end();
        const uint32_t knownOwner = isKnown ? known->second : 0;
        // Then those of the socket's user before the others.
        for (int pass = 0; pass < 3; ++pass)
            for (const auto& owner : m_cache->recent) {
                const bool wanted = pass == 0   ? isKnown && owner.pid == knownOwner
                                    : pass == 1 ? owner.uid == uid
                                                : owner.uid != uid;
                if (wanted &&
                    std::none_of(recent.begin(), recent.end(), [&](const Candidate& c) { return c.pid == owner.pid; }))
                    recent.push_back({owner.pid, owner.table, LikelyNumbers(owner.socketFds), owner.pidfd, false,
                                      owner.found, pass == 2});
            }
        if (isKnown &&
            std::none_of(recent.begin(), recent.end(), [&](const Candidate& c) { return c.pid == knownOwner; }))
            recent.insert(recent.begin(), Candidate{knownOwner, nullptr, {}, nullptr, false});
    }
    std::optional<uint32_t> owner;
    int ownerFd = -1;
    // The likely descriptor numbers of the first few recent owners that still run, in their kept
    // tables: one link read each, no table listed. Owners that ended (a new program's first socket
    // comes after other short-lived programs') are told by one poll of all their pidfds and passed
    // over, so that the looks go to those that run.
    {
        pollfd ends[kRecentOwners];
        std::size_t polled[kRecentOwners];
        nfds_t count = 0;
        for (std::size_t i = 0; i < recent.size() && count < kRecentOwners; ++i)
            if (recent[i].table && recent[i].pidfd) {
                ends[count] = {*recent[i].pidfd, POLLIN, 0};
                polled[count++] = i;
            }
        if (count > 0 && ::poll(ends, count, 0) > 0)
            for (nfds_t j = 0; j < count; ++j) recent[polled[j]].ended = (ends[j].revents & POLLIN) != 0;
    }
    // First the likeliest numbers of each one, then the other likely numbers of the first few: a
    // new program's socket, held by none of them, costs a bounded number of link reads however
    // many of them run.
    // Beyond the first few, only those that made a socket lately (a process that runs on without
    // making any is passed over: a new program's socket costs no look at it).
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::size_t> running;
    for (std::size_t i = 0; i < recent.size() && running.size() < kQuickLooks; ++i)
        if (recent[i].table && !recent[i].ended && (running.size() < kFullLooks || now - recent[i].found < kLately))
            running.push_back(i);
    auto readLinks = [&](std::size_t k, std::size_t from, std::size_t to) {
        const Candidate& candidate = recent[running[k]];
        for (std::size_t n = from; n < candidate.numbers.size() && n < to && !owner; ++n)
            if (LinkIs(*candidate.table, candidate.numbers[n], target)) {
                owner = candidate.pid;
                ownerFd = candidate.numbers[n];
            }
    };
    // The owners of the socket's user first; those of other users' sockets (a socket passed on,
    // or made before its process changed its user) only after the newest process of the socket's
    // user: a new program's first socket costs no look at them, the service's own processes and
    // other users' among them.
    auto quickLooks = [&](bool otherUsers) {
        for (std::size_t k = 0; k < running.size() && !owner; ++k)
            if (recent[running[k]].otherUser == otherUsers) readLinks(k, 0, kFirstNumbers);
        for (std::size_t k = 0; k < running.size() && k < kFullLooks && !owner; ++k)
            if (recent[running[k]].otherUser == otherUsers)
                readLinks(k, kFirstNumbers, std::numeric_limits<std::size_t>::max());
    };
    quickLooks(false);
    uint64_t read = 0;
    uint64_t listed = 0;
    uint64_t walks = 0;
    uint64_t aheadUsed = 0;
    std::shared_ptr<const int> ownerTable;
    // The pidfd taken with a table opened ahead (after it was opened, as KeepPidfd is after a listing).
    std::shared_ptr<const int> ownerPidfd;
    // The tables opened ahead for the socket's user's new programs, newest first, each under the
    // numbers it left free when it was opened (where a program's next socket goes), its lowest
    // number past the standard three (a table read while the program's loader held a file open)
    // and its highest (a program handed more descriptors): a new program's first socket is found in
    // its own table however many other processes of that user started since (a busy user's shell
    // loop, another session's programs), with no directory looked at and no table listed. The
    // newest one first alone (most often its socket is there); past it, the processes that ended are
    // told by one poll of their pidfds and let go (a table of a process that ended shows nothing,
    // also when its pid was given again), and the others looked at: at most kTablesAheadPerUser
    // tables, a few link reads each.
    if (!owner) {
        struct Early {
            uint32_t pid;
            std::shared_ptr<const int> table;
            std::shared_ptr<const int> pidfd;
            std::vector<int> free;
            bool ended = false;
        };
        std::vector<Early> early;
        {
            std::lock_guard lock(m_cache->lock);
            for (auto it = m_cache->ahead.rbegin(); it != m_cache->ahead.rend(); ++it)
                if (it->uid == uid && it->table) early.push_back({it->pid, it->table, it->pidfd, it->free});
        }
        // Its free numbers, the lowest past the standard three after the first of them (a loader's
        // file is closed by the time the program makes its socket), then its highest.
        const auto atLikely = [&](const Early& candidate) {
            int numbers[kFreeNumbers + 1];
            std::size_t count = 0;
            for (const int number : candidate.free) {
                if (count == kFreeNumbers + 1) break;
                numbers[count++] = number;
                if (count == 1 && number != 3) numbers[count++] = 3;
            }
            const auto tried = [&](long number) {
                return std::find(numbers, numbers + count, number) != numbers + count;
            };
            for (std::size_t i = 0; i < count; ++i)
                if (LinkIs(*candidate.table, numbers[i], target)) return numbers[i];
            struct stat table {};
            const long highest = ::fstat(*candidate.table, &table) == 0 ? static_cast<long>(table.st_size) - 1 : -1;
            if (highest >= 3 && highest <= std::numeric_limits<int>::max() && !tried(highest) &&
                LinkIs(*candidate.table, static_cast<int>(highest), target))
                return static_cast<int>(highest);
            return -1;
        };
        const Early* found = nullptr;
        if (!early.empty() && (ownerFd = atLikely(early.front())) >= 0) found = &early.front();
        if (!found && early.size() > 1) {
            pollfd ends[kTablesAheadPerUser];
            std::size_t polled[kTablesAheadPerUser];
            nfds_t count = 0;
            for (std::size_t i = 1; i < early.size() && count < kTablesAheadPerUser; ++i)
                if (early[i].pidfd) {
                    ends[count] = {*early[i].pidfd, POLLIN, 0};
                    polled[count++] = i;
                }
            if (count > 0 && ::poll(ends, count, 0) > 0)
                for (nfds_t j = 0; j < count; ++j) early[polled[j]].ended = (ends[j].revents & POLLIN) != 0;
            std::lock_guard lock(m_cache->lock);
            for (const Early& candidate : early)
                if (candidate.ended)
                    m_cache->ahead.remove_if([&](Cache::Ahead& kept) {
                        if (kept.pid != candidate.pid || kept.table != candidate.table) return false;
                        m_cache->Retire(kept.table);
                        m_cache->Retire(kept.pidfd);
                        return true;
                    });
        }
        for (std::size_t i = 1; i < early.size() && !found; ++i)
            if (!early[i].ended && (ownerFd = atLikely(early[i])) >= 0) found = &early[i];
        if (found) {
            owner = found->pid;
            ++read;
            ++aheadUsed;
            {
                std::lock_guard lock(m_cache->lock);
                m_cache->ahead.remove_if(
                    [&](const Cache::Ahead& kept) { return kept.pid == found->pid && kept.table == found->table; });
            }
            // The pidfd taken when the table was opened: of the process whose table it is.
            ownerTable = found->table;
            ownerPidfd = found->pidfd;
        }
        ownerFd = found ? ownerFd : -1;
    }
    if (!owner) {
        const int proc = ProcDir();
        if (proc < 0) {
            const int failed = errno;
            quickLooks(true);
            if (!owner) return Errno(failed);
        }
        if (proc >= 0) {
            std::vector<uint32_t> looked;
            // likely: a new program of the socket's user, its likeliest numbers read before its table is
            // listed (not at all in a quick look).
            auto look = [&](uint32_t candidate, bool likely = false) {
                looked.push_back(candidate);
                // A table opened ahead (a new program's): its likeliest numbers read there. A table of
                // a process that ended shows nothing, also when its pid was given again.
                if (likely) {
                    std::shared_ptr<const int> early;
                    std::vector<int> free;
                    std::shared_ptr<const int> earlyPidfd;
                    {
                        std::lock_guard lock(m_cache->lock);
                        for (auto it = m_cache->ahead.begin(); it != m_cache->ahead.end(); ++it)
                            if (it->pid == candidate) {
                                early = std::move(it->table);
                                free = std::move(it->free);
                                earlyPidfd = std::move(it->pidfd);
                                m_cache->ahead.erase(it);
                                break;
                            }
                    }
                    if (early) {
                        ++read;
                        ++aheadUsed;
                        const int found = HoldsSocketLikely(*early, target, free);
                        if (found >= 0) {
                            owner = candidate;
                            ownerFd = found;
                            ownerTable = std::move(early);
                            ownerPidfd = std::move(earlyPidfd);
                            return true;
                        }
                    }
                }
                const std::string fds = std::to_string(candidate) + "/fd";
                const int dir = ::openat(proc, fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (dir < 0) return false;  // gone, or not ours to read
                ++read;
                int found = likely ? HoldsSocketLikely(dir, target) : -1;
                if (found < 0 && !quick) {
                    ++listed;
                    found = HoldsSocket(dir, target);
                }
                if (found < 0) {
                    ::close(dir);
                    return false;
                }
                owner = candidate;
                ownerFd = found;
                ownerTable = KeepTable(dir);
                return true;
            };
            auto lookedAt = [&](uint32_t candidate) {
                return std::find(looked.begin(), looked.end(), candidate) != looked.end();
            };
            // A socket seen before: its owner's own table.
            if (isKnown && !quick) look(recent.front().pid);
            // The newest processes of the socket's user (a new program's first socket), then the
            // recent owners of that user.
            // The newest of them first alone (a new program's socket is most often its own): the
            // processes started before it are looked at only when it does not hold the socket. A
            // quick look ends with that one's likeliest numbers.
            if (quick && !owner)
                for (const uint32_t candidate : Index().NewestOf(uid, 1, kQuickNewestScanned, proc))
                    if (look(candidate, true)) break;
            for (const std::size_t count : {std::size_t{1}, kNewestLooked}) {
                if (!owner && !quick)
                    for (const uint32_t candidate : Index().NewestOf(uid, count, kNewestScanned, proc))
                        if (!lookedAt(candidate) && look(candidate, count == 1)) break;
                if (count == 1 && !owner) quickLooks(true);
            }
            for (const auto& candidate : recent)
                if (!owner && !quick && !candidate.ended && !lookedAt(candidate.pid) && look(candidate.pid)) break;
            // A socket another user's process holds (passed to it, or made before it changed its
            // user) among the newest; then every other process, those of the socket's user and the
            // newest first, so that a long-lived process with many descriptors is read last.
            if (!owner && !quick)
                for (const uint32_t candidate : Index().Newest(kNewestLooked))
                    if (!lookedAt(candidate) && look(candidate)) break;
            if (!owner && !quick) {
                ++walks;
                std::vector<std::pair<bool, uint32_t>> others;  // (another user, pid)
                // A description of its own to list (the kept one is shared by every lookup).
                const int listing = ::openat(proc, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                DIR* processes = listing < 0 ? nullptr : ::fdopendir(listing);
                if (processes == nullptr) {
                    const int failed = errno;
                    if (listing >= 0) ::close(listing);
                    return Errno(failed);
                }
                while (dirent* process = ::readdir(processes)) {
                    if (!AllDigits(process->d_name)) continue;
                    const auto candidate = static_cast<uint32_t>(std::strtoul(process->d_name, nullptr, 10));
                    if (lookedAt(candidate)) continue;
                    struct stat status {};
                    if (::fstatat(proc, process->d_name, &status, 0) != 0) continue;
                    others.emplace_back(status.st_uid != uid, candidate);
                }
                ::closedir(processes);
                std::sort(others.begin(), others.end(), [](const auto& a, const auto& b) {
                    return a.first != b.first ? !a.first : a.second > b.second;
                });
                for (const auto& [otherUser, candidate] : others)
                    if (look(candidate)) break;
            }
        }
    }
    std::lock_guard lock(m_cache->lock);
    m_cache->processesRead += read;
    m_cache->tablesListed += listed;
    m_cache->machineWalks += walks;
    m_cache->aheadUsed += aheadUsed;
    auto& mru = m_cache->recent;
    // Owners seen to have ended are let go (their tables show nothing any more), their
    // descriptors closed by the next read ahead.
    for (auto& candidate : recent)
        if (candidate.ended) {
            mru.remove_if(
                [&](const OwnerProcess& kept) { return kept.pid == candidate.pid && kept.pidfd == candidate.pidfd; });
            m_cache->Retire(candidate.table);
            m_cache->Retire(candidate.pidfd);
        }
    if (!owner) return Errno(quick ? EWOULDBLOCK : ENOENT);
    pid = *owner;
    OwnerProcess entry;
    for (auto it = mru.begin(); it != mru.end(); ++it)
        if (it->pid == pid) {
            entry = std::move(*it);
            mru.erase(it);
            break;
        }
    entry.pid = pid;
    entry.uid = uid;
    entry.found = std::chrono::steady_clock::now();
    // A table just listed is the process's own now (the one kept before may belong to an ended
    // process whose pid was given again).
    if (ownerTable) {
        m_cache->Retire(entry.table);
        m_cache->Retire(entry.pidfd);
        entry.table = std::move(ownerTable);
        entry.pidfd = ownerPidfd ? std::move(ownerPidfd) : KeepPidfd(pid);
    }
    auto& numbers = entry.socketFds;
    numbers.erase(std::remove(numbers.begin(), numbers.end(), ownerFd), numbers.end());
    numbers.insert(numbers.begin(), ownerFd);
    if (numbers.size() > kSocketNumbers) numbers.resize(kSocketNumbers);
    mru.push_front(std::move(entry));
    if (mru.size() > kRecentOwners) {
        m_cache->Retire(mru.back().table);
        m_cache->Retire(mru.back().pidfd);
        mru.pop_back();
    }
    if (m_cache->known.size() >= kKnownSockets) m_cache->known.clear();
    m_cache->known[inode] = pid;
    return {};
}

boost::system::error_code SockDiagOwnerLookup::ReadHolder(uint32_t pid, SocketHolder& holder) const {
    const std::string path = m_procRoot + "/" + std::to_string(pid) + "/status";
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return Errno(errno);
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long real = 0, effective = 0;
        found = std::sscanf(line, "Uid: %lu %lu", &real, &effective) == 2;
        if (found) {
            holder.pid = pid;
            holder.realUid = static_cast<uint32_t>(real);
            holder.effectiveUid = static_cast<uint32_t>(effective);
        }
    }
    std::fclose(file);
    return found ? boost::system::error_code() : Errno(ENOENT);
}

boost::system::error_code SockDiagOwnerLookup::FindInodeHolders(uint32_t inode,
                                                                const std::function<bool(const SocketHolder&)>& wanted,
                                                                std::vector<SocketHolder>& holders) const {
    holders.clear();
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    const int proc = ::open(m_procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return Errno(errno);
    DIR* processes = ::fdopendir(proc);
    if (processes == nullptr) {
        const int error = errno;
        ::close(proc);
        return Errno(error);
    }
    uint64_t read = 0;
    while (dirent* process = ::readdir(processes)) {
        if (!AllDigits(process->d_name)) continue;
        SocketHolder holder;
        if (ReadHolder(static_cast<uint32_t>(std::strtoul(process->d_name, nullptr, 10)), holder) || !wanted(holder))
            continue;  // gone, or not asked for
        const std::string fds = std::string(process->d_name) + "/fd";
        const int dir = ::openat(proc, fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) continue;  // gone
        ++read;
        if (HoldsSocket(dir, target) >= 0) holders.push_back(holder);
        ::close(dir);
    }
    ::closedir(processes);
    std::lock_guard lock(m_cache->lock);
    m_cache->processesRead += read;
    m_cache->tablesListed += read;
    return {};
}

std::shared_ptr<SocketOwnerLookup> CreateMachineSocketOwnerLookup() { return std::make_shared<SockDiagOwnerLookup>(); }

std::shared_ptr<SocketOwnerLookup> CreateFlowSocketOwnerLookup() {
    auto lookup = std::make_shared<SockDiagOwnerLookup>();
    const auto table = std::dynamic_pointer_cast<const ProcfsProcessTable>(GetProcessTable());
    std::vector<ExecWatch::Listener> listeners;
    listeners.push_back(
        {[lookup](uint32_t pid, uint32_t uid, int procDir) { lookup->Prefetch(pid, uid, procDir); }, nullptr, nullptr});
    if (table)
        listeners.push_back({[table](uint32_t pid, uint32_t, int) { table->Prefetch(pid); },
                             [table](uint32_t pid) { table->Forget(pid); }, [table] { table->ForgetAll(); }});
    // The machine's process events taken in last, once the program's table and details are read.
    listeners.push_back({[lookup](uint32_t, uint32_t, int) { lookup->TakeInProcessEvents(); }, nullptr, nullptr});
    std::shared_ptr<ExecWatch> watch = ExecWatch::Start(std::move(listeners));
    if (!watch) return lookup;
    if (table) {
        table->SetSettle([watch = std::weak_ptr<ExecWatch>(watch)] {
            if (const auto running = watch.lock()) running->Settle();
        });
        table->SetUsed([watch = std::weak_ptr<ExecWatch>(watch)](uint32_t uid) {
            if (const auto running = watch.lock()) running->Used(uid);
        });
    }
    // The watch goes with the lookup; what the table read ahead goes with the watch (no more
    // changes would be told of).
    return std::shared_ptr<SocketOwnerLookup>(lookup.get(), [lookup, watch, table](SocketOwnerLookup*) mutable {
        if (table) {
            table->SetSettle(nullptr);
            table->SetUsed(nullptr);
            table->ForgetAll();
        }
        watch.reset();
        lookup.reset();
    });
}

std::unique_ptr<SocketTable> OpenMachineSocketTable() { return std::make_unique<SockDiagSocket>(); }

}  // namespace veyra::platform
