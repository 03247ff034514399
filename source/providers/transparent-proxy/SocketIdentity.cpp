#include "providers/transparent-proxy/SocketIdentity.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace veyra::provider {

namespace {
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

std::optional<SocketIdentity> FindSocketIdentity(uint8_t protocol, const boost::asio::ip::address& application,
                                                 uint16_t applicationPort, const boost::asio::ip::address& destination,
                                                 uint16_t destinationPort) {
    if (application.is_v4() != destination.is_v4()) return std::nullopt;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = application.is_v4() ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = protocol == 17 ? IPPROTO_UDP : IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (protocol == 17) {
        // The kernel looks a UDP socket up as the receiver of a datagram from source to
        // destination: the application's socket is the destination of that lookup.
        request.body.id.idiag_sport = htons(destinationPort);
        request.body.id.idiag_dport = htons(applicationPort);
        PutAddress(destination, request.body.id.idiag_src);
        PutAddress(application, request.body.id.idiag_dst);
    } else {
        request.body.id.idiag_sport = htons(applicationPort);
        request.body.id.idiag_dport = htons(destinationPort);
        PutAddress(application, request.body.id.idiag_src);
        PutAddress(destination, request.body.id.idiag_dst);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<SocketIdentity> found;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) {
        alignas(nlmsghdr) char answer[4096];
        const ssize_t length = ::recv(fd, answer, sizeof answer, 0);
        auto* message = reinterpret_cast<nlmsghdr*>(answer);
        auto remaining = static_cast<unsigned int>(length > 0 ? length : 0);
        for (; NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                break;
            const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            if (diag->idiag_inode != 0) found = SocketIdentity{diag->idiag_uid, diag->idiag_inode};
            break;
        }
    }
    ::close(fd);
    return found;
}

}  // namespace veyra::provider
