#include "linux/sockowner/SockDiagOwnerLookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

// Asks fd for the socket of pair; the answer carries sequence (older answers are passed over).
boost::system::error_code Ask(int fd, uint32_t sequence, const SocketPair& pair, SocketEntry& entry) {
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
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
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return Errno(errno);
    alignas(nlmsghdr) char answer[8192];
    for (;;) {
        const ssize_t length = ::recv(fd, answer, sizeof answer, 0);
        if (length < 0) {
            if (errno == EINTR) continue;
            return Errno(errno);
        }
        auto* message = reinterpret_cast<nlmsghdr*>(answer);
        auto remaining = static_cast<unsigned int>(length);
        for (; NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_seq != sequence) continue;  // the rest of an earlier question
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Errno(EPROTO);
                return Errno(failure->error == 0 ? ENOENT : -failure->error);
            }
            if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
                entry.inode = diag->idiag_inode;
                entry.uid = diag->idiag_uid;
                return entry.inode == 0 ? Errno(ENOENT) : boost::system::error_code();
            }
            return Errno(ENOENT);
        }
    }
}

}  // namespace

boost::system::error_code FindSocketEntry(const SocketPair& pair, SocketEntry& entry) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return Errno(errno);
    const auto error = Ask(fd, 1, pair, entry);
    ::close(fd);
    return error;
}

SockDiagSocket::SockDiagSocket() : m_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

SockDiagSocket::~SockDiagSocket() {
    if (m_fd >= 0) ::close(m_fd);
}

boost::system::error_code SockDiagSocket::Find(const SocketPair& pair, SocketEntry& entry) {
    if (m_fd < 0) return FindSocketEntry(pair, entry);
    return Ask(m_fd, ++m_sequence, pair, entry);
}

namespace {

bool AllDigits(const char* text) {
    if (*text == 0) return false;
    for (; *text != 0; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

// Whether the descriptor table fdDir (an open /proc/<pid>/fd) holds the socket whose link text
// is target.
bool HoldsSocket(int fdDir, const std::string& target) {
    alignas(8) char entries[16384];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, fdDir, entries, sizeof entries);
        if (got <= 0) return false;
        for (long offset = 0; offset < got;) {
            // The kernel's records have the layout of dirent64.
            const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
            offset += entry->d_reclen;
            if (!AllDigits(entry->d_name)) continue;
            char link[64];
            const ssize_t n = ::readlinkat(fdDir, entry->d_name, link, sizeof link - 1);
            if (n > 0 && static_cast<std::size_t>(n) == target.size() &&
                std::memcmp(link, target.data(), target.size()) == 0)
                return true;
        }
    }
}

}  // namespace

struct SockDiagOwnerLookup::Cache {
    std::mutex lock;
    std::list<std::pair<uint32_t, uint32_t>> recent;  // owners (pid, socket uid) of recent sockets, latest first
    std::unordered_map<uint32_t, uint32_t> known;     // socket inode -> owner
    uint64_t processesRead = 0;
};

SockDiagOwnerLookup::SockDiagOwnerLookup(std::string procRoot)
    : m_procRoot(std::move(procRoot)), m_cache(std::make_unique<Cache>()) {}

SockDiagOwnerLookup::~SockDiagOwnerLookup() = default;

uint64_t SockDiagOwnerLookup::ProcessesRead() const {
    std::lock_guard lock(m_cache->lock);
    return m_cache->processesRead;
}

boost::system::error_code SockDiagOwnerLookup::FindOwner(const SocketPair& pair, uint32_t& pid) const {
    if (pair.inode != 0) return FindInodeOwner(pair.inode, pair.uid, pid);
    SocketEntry entry;
    if (auto error = FindSocketEntry(pair, entry)) return error;
    return FindInodeOwner(entry.inode, entry.uid, pid);
}

boost::system::error_code SockDiagOwnerLookup::FindInodeOwner(uint32_t inode, uint32_t uid, uint32_t& pid) const {
    const int proc = ::open(m_procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return Errno(errno);
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    std::vector<uint32_t> recent;
    {
        std::lock_guard lock(m_cache->lock);
        // A socket seen before: its owner is looked at first (and found again, unless it ended
        // and left the socket to another process).
        auto known = m_cache->known.find(inode);
        if (known != m_cache->known.end()) recent.push_back(known->second);
        // Those of the socket's user before the others.
        for (int otherUser = 0; otherUser < 2; ++otherUser)
            for (const auto& [candidate, owner] : m_cache->recent)
                if ((owner != uid) == (otherUser != 0) &&
                    std::find(recent.begin(), recent.end(), candidate) == recent.end())
                    recent.push_back(candidate);
    }
    uint64_t read = 0;
    std::optional<uint32_t> owner;
    auto look = [&](uint32_t candidate) {
        const std::string fds = std::to_string(candidate) + "/fd";
        const int dir = ::openat(proc, fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return false;  // gone, or not ours to read
        ++read;
        const bool holds = HoldsSocket(dir, target);
        ::close(dir);
        if (holds) owner = candidate;
        return holds;
    };
    // The recent owners first; then every other process, those of the socket's user and the
    // newest first, so that a long-lived process with many descriptors is read last.
    for (uint32_t candidate : recent)
        if (look(candidate)) break;
    if (!owner) {
        std::vector<std::pair<bool, uint32_t>> others;  // (another user, pid)
        const int listing = ::dup(proc);
        DIR* processes = listing < 0 ? nullptr : ::fdopendir(listing);
        if (processes == nullptr) {
            if (listing >= 0) ::close(listing);
            ::close(proc);
            return Errno(errno);
        }
        while (dirent* process = ::readdir(processes)) {
            if (!AllDigits(process->d_name)) continue;
            const auto candidate = static_cast<uint32_t>(std::strtoul(process->d_name, nullptr, 10));
            if (std::find(recent.begin(), recent.end(), candidate) != recent.end()) continue;
            struct stat status {};
            if (::fstatat(proc, process->d_name, &status, 0) != 0) continue;
            others.emplace_back(status.st_uid != uid, candidate);
        }
        ::closedir(processes);
        std::sort(others.begin(), others.end(),
                  [](const auto& a, const auto& b) { return a.first != b.first ? !a.first : a.second > b.second; });
        for (const auto& [otherUser, candidate] : others)
            if (look(candidate)) break;
    }
    ::close(proc);
    std::lock_guard lock(m_cache->lock);
    m_cache->processesRead += read;
    if (!owner) return Errno(ENOENT);
    pid = *owner;
    auto& mru = m_cache->recent;
    mru.remove_if([&](const auto& entry) { return entry.first == pid; });
    mru.emplace_front(pid, uid);
    if (mru.size() > kRecentOwners) mru.pop_back();
    if (m_cache->known.size() >= kKnownSockets) m_cache->known.clear();
    m_cache->known[inode] = pid;
    return {};
}

}  // namespace veyra::platform
