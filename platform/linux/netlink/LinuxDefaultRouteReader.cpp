/*
 * Asks the kernel for its IPv4 routes and reduces the answer to two flags: whether a usable
 * default route exists and whether it goes without a gateway. ReadFlags opens a channel for each
 * call, sends one dump request and lets ExamineRoute judge each route that arrives.
 */
#include "linux/netlink/LinuxDefaultRouteReader.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <chrono>

#include "linux/netlink/NetlinkChannel.h"

namespace veyra::platform {

namespace {

// Looks at one route of the dump; true when it is a usable default route.
bool ExamineRoute(const nlmsghdr* header, ReachabilityFlags& flags) {
    // A message too short for an rtmsg must be refused before its fields are read.
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return false;
    if (route->rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) return false;
    // rtm_table has only 8 bits; an RTA_TABLE attribute carries the full table number and takes
    // precedence.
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
    // The table is checked here as well as named in the request, so routes of other tables in the
    // dump do not count.
    if (table != RT_TABLE_MAIN || !hasOutput) return false;
    flags.reachable = true;
    flags.isDirect = !hasGateway;
    return true;
}

}  // namespace

boost::system::error_code LinuxDefaultRouteReader::ReadFlags(ReachabilityFlags& flags) {
    boost::system::error_code error;
    netlink::Channel channel = netlink::Channel::Open(NETLINK_ROUTE, 0, error, m_netnsPath);
    if (!channel.Valid()) return error;

    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.route.rtm_family = AF_INET;
    request.route.rtm_table = RT_TABLE_MAIN;
    // Collected apart from the caller's flags, which stay unchanged if the dump fails or times
    // out.
    ReachabilityFlags result;
    error =
        channel.Ask(&request, NLMSG_LENGTH(sizeof(rtmsg)), netlink::After(std::chrono::milliseconds(2000)),
                    [&result](const nlmsghdr& header) {
                        ReachabilityFlags candidate;
                        // The first usable route in the dump decides; later ones are still
                        // received but not examined.
                        if (header.nlmsg_type == RTM_NEWROUTE && !result.reachable && ExamineRoute(&header, candidate))
                            result = candidate;
                        return false;  // the whole dump, to its end
                    });
    if (error) return error;
    flags = result;
    return {};
}

std::shared_ptr<DefaultRouteReader> CreateDefaultRouteReader(const std::string& netnsPath) {
    return std::make_shared<LinuxDefaultRouteReader>(netnsPath);
}

}  // namespace veyra::platform
