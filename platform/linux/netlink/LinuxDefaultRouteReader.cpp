#include "linux/netlink/LinuxDefaultRouteReader.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fd/UniqueFd.h"
#include "linux/netlink/NetlinkSocket.h"

namespace veyra::platform {

namespace {

boost::system::error_code Errno(int value) {
    return boost::system::error_code(value, boost::system::system_category());
}

// Looks at one route of the dump; true when it is a usable default route.
bool ExamineRoute(const nlmsghdr* header, ReachabilityFlags& flags) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return false;
    if (route->rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) return false;
    uint32_t table = route->rtm_table;
    bool hasGateway = false;
    bool hasOutput = false;
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (const rtattr* attr = RTM_RTA(route); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        if (attr->rta_type == RTA_TABLE && RTA_PAYLOAD(attr) >= sizeof(uint32_t))
            table = *static_cast<const uint32_t*>(RTA_DATA(attr));
        else if (attr->rta_type == RTA_GATEWAY)
            hasGateway = true;
        else if (attr->rta_type == RTA_OIF || attr->rta_type == RTA_MULTIPATH)
            hasOutput = true;
    }
    if (table != RT_TABLE_MAIN || !hasOutput) return false;
    flags.reachable = true;
    flags.isDirect = !hasGateway;
    return true;
}

}  // namespace

boost::system::error_code LinuxDefaultRouteReader::ReadFlags(ReachabilityFlags& flags) {
    boost::system::error_code error;
    UniqueFd socket(netlink::OpenRouteSocket(0, m_netnsPath, error));
    if (!socket.Valid()) return error;

    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    request.route.rtm_table = RT_TABLE_MAIN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.Get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return Errno(errno);

    ReachabilityFlags result;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        pollfd pfd{socket.Get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 2000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ready == 0 ? Errno(ETIMEDOUT) : Errno(errno);
        const ssize_t got = ::recv(socket.Get(), buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Errno(errno);
        }
        auto remaining = static_cast<unsigned int>(got);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_seq != request.header.nlmsg_seq) continue;
            if (header->nlmsg_type == NLMSG_DONE) {
                flags = result;
                return {};
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                if (failure->error != 0) return Errno(-failure->error);
                continue;
            }
            if (header->nlmsg_type == RTM_NEWROUTE && !result.reachable) {
                ReachabilityFlags candidate;
                if (ExamineRoute(header, candidate)) result = candidate;
            }
        }
    }
}

std::shared_ptr<DefaultRouteReader> CreateDefaultRouteReader(const std::string& netnsPath) {
    return std::make_shared<LinuxDefaultRouteReader>(netnsPath);
}

}  // namespace veyra::platform
