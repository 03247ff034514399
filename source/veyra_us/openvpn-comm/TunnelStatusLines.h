#pragma once
// The lines a tunnel adds to the status the user interface shows: user, protocol, datacenter and
// the in-tunnel packet capture. One implementation for every holder of a tunnel.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "veyra_us/openvpn-comm/TunnelInterfaces.h"

namespace veyra::openvpn {

struct TunnelStatusInputs {
    std::string reportedUserName;  // the name the service attributed to the tunnel's user
    std::string assignedUser;      // "x-assignedUser"
    std::string userName;          // the tunnel's m_userName
    bool tcp = false;
    std::optional<UpstreamProxy> proxy;
    std::string datapodName;  // of the datapod the tunnel runs to (through a proxy: the endpoint's)
    bool packetCaptureActive = false;
};

// {type, text} in the order shown. udpFailureReason: 1 UDP blocked by the network, 2 UDP disabled
// by configuration (a TCP tunnel only).
std::vector<std::pair<int, std::string>> TunnelStatusLines(const TunnelStatusInputs& inputs, int udpFailureReason);

}  // namespace veyra::openvpn
