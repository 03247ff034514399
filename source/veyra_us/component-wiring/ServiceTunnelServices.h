#pragma once
// The services of the service's connected tunnels: the in-tunnel services (SAML check, pod details,
// client context and whoami, telemetry, latency probes, status lines and records), the desktop duties
// (speed-test scheduling and check, the agent hosts file, the local proxy's start for the tunnel's
// session) and the packet hooks of the send and
// receive paths (SAML gate, speed-test check, zero-trust mark test, direct-or-cloud splice, 2xx
// watch). Every component they reach is found through the component coordinator at the moment of use.
//
// ServiceStatisticsReporter stores reportable events as pending events and requests their post; its
// statistics records go to the statistics component.

#include <memory>
#include <string>

#include "veyra_us/connection-manager/openvpn/OpenVPNTunnels.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelPorts.h"
#include "veyra_us/openvpn-comm/in-tunnel/TunnelRecords.h"

namespace veyra {
class VeyrConnectionManagerDelegate;
}
namespace veyra::util {
class UserInfo;
}
namespace veyra::openvpn {
class InTunnelServices;
class TunnelDesktopServices;
}  // namespace veyra::openvpn

namespace veyra::wiring {

// The tunnel's records go to the statistics component (nothing while it does not run); reportable
// events are stored as pending events when an event receiver is set, and a post is requested.
class ServiceStatisticsReporter final : public TunnelReporter {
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
    // The roots trusted for the block-notification service; empty: the system's trust store.
    std::string trustedRootsFile;
};

// The service's settings as its packet paths read them: the keys read for every packet come from a
// snapshot, taken again after a change through the configuration and at least once a second, so that
// no packet reads the preferences file.
std::shared_ptr<openvpn::TunnelSettings> MakePacketPathSettings(std::shared_ptr<openvpn::TunnelSettings> settings);

// The packet hooks of one connected tunnel (the SAML gate, the speed-test check, the zero-trust mark
// test, the direct-or-cloud splice and the 2xx watch), as the service attaches them.
std::shared_ptr<openvpn::TunnelPacketHooks> MakeServicePacketHooks(
    std::shared_ptr<openvpn::InTunnelServices> inTunnel, std::shared_ptr<openvpn::TunnelDesktopServices> desktop,
    std::shared_ptr<openvpn::TunnelSettings> settings, std::shared_ptr<util::UserInfo> user, uint32_t tunnelId);

// Makes the services of each connected tunnel and attaches their packet hooks to it.
TunnelServicesMaker MakeServiceTunnelServices(ServiceTunnelServicesOptions options);

}  // namespace veyra::wiring
