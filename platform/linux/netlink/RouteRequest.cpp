#include "linux/netlink/RouteRequest.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veyra::platform::netlink {
namespace {

boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }

class Socket {
public:
    Socket() : m_fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~Socket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

void AddRouteAttribute(std::vector<uint8_t>& message, uint16_t type, const void* data, std::size_t length) {
    rtattr attribute{};
    attribute.rta_type = type;
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    const std::size_t at = message.size();
    message.resize(at + RTA_SPACE(length));
    std::memcpy(message.data() + at, &attribute, sizeof(attribute));
    std::memcpy(message.data() + at + RTA_LENGTH(0), data, length);
}

boost::system::error_code SendRouteRequest(std::vector<uint8_t>& message) {
    Socket sock;
    if (sock.Get() < 0) return LastError();
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_len = static_cast<uint32_t>(message.size());
    header->nlmsg_seq = 1;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.Get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) <
        0)
        return LastError();
    alignas(nlmsghdr) uint8_t reply[8192];
    for (;;) {
        const ssize_t got = ::recv(sock.Get(), reply, sizeof(reply), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return LastError();
        }
        auto length = static_cast<unsigned int>(got);
        for (auto* answer = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(answer, length);
             answer = NLMSG_NEXT(answer, length)) {
            if (answer->nlmsg_type != NLMSG_ERROR) continue;
            if (answer->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(answer));
            if (error->error == 0) return {};
            return {-error->error, boost::system::system_category()};
        }
    }
}

}  // namespace veyra::platform::netlink
