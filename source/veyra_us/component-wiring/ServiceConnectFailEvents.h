#pragma once
// The "ConnectFail" connection events of the service's tunnels that could not connect: stored as
// pending events in the statistics database (when an event receiver is set and reporting is allowed)
// and posted with the next scheduled post.

#include <memory>

#include "veyra_us/connection-manager/openvpn/OpenVPNTunnels.h"

namespace veyra {
class TunnelReporter;
}

namespace veyra::wiring {

// Events go to `reporter` (null: the service's statistics reporter).
ConnectFailPoster MakeServiceConnectFailPoster(std::shared_ptr<TunnelReporter> reporter = nullptr);

}  // namespace veyra::wiring
