#pragma once
// Reachability of the default route from the IPv4 main routing table, read over rtnetlink
// (an RTM_GETROUTE dump): reachable when a unicast default route exists whose link is not down.

#include <string>

#include "netlink/DefaultRouteReader.h"

namespace veyra::platform {

class LinuxDefaultRouteReader final : public DefaultRouteReader {
public:
    explicit LinuxDefaultRouteReader(std::string netnsPath = std::string()) : m_netnsPath(std::move(netnsPath)) {}
    boost::system::error_code ReadFlags(ReachabilityFlags& flags) override;

private:
    const std::string m_netnsPath;
};

}  // namespace veyra::platform
