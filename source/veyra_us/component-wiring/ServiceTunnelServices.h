#pragma once
// The services of the service's connected tunnels: the in-tunnel services (SAML check, pod details,
// client context and whoami, telemetry, latency probes, status lines and records), the desktop duties
// (speed-test scheduling and check, the agent hosts file) and the packet hooks of the send and
// receive paths (SAML gate, speed-test check, zero-trust mark test, direct-or-cloud splice, 2xx
// watch). Every component they reach is found through the component coordinator at the moment of use.
//
// Subsystems that are not built yet are absent here: the local proxy and the block-notification
// client (their ports stay empty, so their steps are skipped) and the statistics component (its
// records go to NotBuiltStatisticsReporter, which keeps nothing).

#include <memory>
#include <string>

#include "veyra_us/connection-manager/openvpn/OpenVPNTunnels.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelPorts.h"
#include "veyra_us/openvpn-comm/in-tunnel/TunnelRecords.h"

namespace veyra {
class VeyrConnectionManagerDelegate;
}

namespace veyra::wiring {

// The statistics component is not built yet: its records and events are dropped here (traced).
class NotBuiltStatisticsReporter final : public TunnelReporter {
public:
    void LogStats(const StatsRecord& record) override;
    void PostEvent(const ReportableEventRecord& event, bool immediately) override;
};

// The interceptor comm as the in-tunnel services call it (found at each call; steps are skipped
// while there is none).
std::shared_ptr<openvpn::TunnelInterceptorPort> CreateCoordinatorInterceptorPort();

struct ServiceTunnelServicesOptions {
    std::shared_ptr<openvpn::TunnelSettings> settings;
    // The orchestrator (IsShuttingDown); may be null.
    VeyrConnectionManagerDelegate* delegate = nullptr;
};

// Makes the services of each connected tunnel and attaches their packet hooks to it.
TunnelServicesMaker MakeServiceTunnelServices(ServiceTunnelServicesOptions options);

}  // namespace veyra::wiring
