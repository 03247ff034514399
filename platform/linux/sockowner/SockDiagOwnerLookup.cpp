#include "linux/sockowner/SockDiagOwnerLookup.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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

boost::system::error_code FindSocketEntry(const SocketPair& pair, SocketEntry& entry) {
    uint32_t& inode = entry.inode;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return Errno(errno);
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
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
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        const int error = errno;
        ::close(fd);
        return Errno(error);
    }
    alignas(nlmsghdr) char answer[8192];
    const ssize_t length = ::recv(fd, answer, sizeof answer, 0);
    const int error = errno;
    ::close(fd);
    if (length < 0) return Errno(error);
    inode = 0;
    auto* message = reinterpret_cast<nlmsghdr*>(answer);
    auto remaining = static_cast<unsigned int>(length);
    for (; NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
        if (message->nlmsg_type == NLMSG_ERROR) {
            const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Errno(EPROTO);
            return Errno(failure->error == 0 ? ENOENT : -failure->error);
        }
        if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY && message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            inode = diag->idiag_inode;
            entry.uid = diag->idiag_uid;
            return inode == 0 ? Errno(ENOENT) : boost::system::error_code();
        }
    }
    return Errno(ENOENT);
}

namespace {

bool AllDigits(const char* text) {
    if (*text == 0) return false;
    for (; *text != 0; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

}  // namespace

boost::system::error_code SockDiagOwnerLookup::FindOwner(const SocketPair& pair, uint32_t& pid) const {
    SocketEntry entry;
    if (auto error = FindSocketEntry(pair, entry)) return error;
    const uint32_t inode = entry.inode;
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    DIR* processes = ::opendir(m_procRoot.c_str());
    if (processes == nullptr) return Errno(errno);
    boost::system::error_code result = Errno(ENOENT);
    while (dirent* process = ::readdir(processes)) {
        if (!AllDigits(process->d_name)) continue;
        const std::string fdDir = m_procRoot + "/" + process->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr) continue;  // gone, or not ours to read
        bool found = false;
        while (dirent* entry = ::readdir(fds)) {
            if (!AllDigits(entry->d_name)) continue;
            char link[64];
            const std::string path = fdDir + "/" + entry->d_name;
            const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
            if (n <= 0) continue;
            link[n] = 0;
            if (target == link) {
                found = true;
                break;
            }
        }
        ::closedir(fds);
        if (found) {
            pid = static_cast<uint32_t>(std::strtoul(process->d_name, nullptr, 10));
            result = {};
            break;
        }
    }
    ::closedir(processes);
    return result;
}

}  // namespace veyra::platform
