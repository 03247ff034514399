/*
 * Turns a tunnel's failed connection attempt into a "ConnectFail" event, with the tunnel's own
 * facts and the attempt's protocol, port and detail text, and passes it to a reporter.
 */
#include "veyra_us/component-wiring/ServiceConnectFailEvents.h"

#include "veyra_us/component-wiring/ServiceTunnelServices.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelPorts.h"
#include "veyra_us/openvpn-comm/in-tunnel/TunnelRecords.h"

namespace veyra::wiring {

ConnectFailPoster MakeServiceConnectFailPoster(std::shared_ptr<TunnelReporter> reporter) {
    // The returned function holds a shared reference to the reporter, which therefore lives as
    // long as any copy of that function.
    if (!reporter) reporter = std::make_shared<ServiceStatisticsReporter>();
    return [reporter](const openvpn::OpenVPNComm& tunnel, const std::string& tunnelProtocol,
                      const std::string& tunnelPort, const std::string& additionalInfo) {
        const openvpn::TunnelFacts facts = tunnel.GetServiceFacts();
        ConnectionEvent event;
        event.connectionUuid = facts.connectionUuid;
        event.datapodVip = facts.datapodAddress;
        event.subEventType = "ConnectFail";
        event.tunnelProtocol = tunnelProtocol;
        event.tunnelPort = tunnelPort;
        event.additionalInfo = additionalInfo;
        reporter->PostEvent(event, false);
    };
}

}  // namespace veyra::wiring
