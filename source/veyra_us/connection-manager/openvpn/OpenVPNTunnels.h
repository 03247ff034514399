#pragma once
// The connection manager's tunnels over the OpenVPN-protocol tunnel client, and the service's way of
// creating the manager with them.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "veyra_us/connection-manager/ConnectionManagerEnvironment.h"
#include "veyra_us/openvpn-comm/TunnelInterfaces.h"

namespace veyra::util {
class ThreadPool;
}

namespace veyra::openvpn {
class OpenVPNComm;
}

namespace veyra {

class IVeyrConnectionManager;
class VeyrConnectionManager;
class VeyrConnectionManagerDelegate;

// The services a connected tunnel offers the manager besides its packets: the SAML check, the pod
// details, the status lines and the connection records. The service makes them from the components
// around the tunnel (their packet hooks are attached to the tunnel too); without a maker a tunnel
// has none and answers as a tunnel without SAML.
class TunnelServices {
public:
    virtual ~TunnelServices() = default;
    virtual void DoCheckAuthRequest() = 0;
    virtual void RetrievePodStats() = 0;
    // True when SAML does not hold the tunnel's traffic back.
    virtual bool IsSamlAuthSatisfied() const = 0;
    virtual bool IsSamlStateKnown() const = 0;
    virtual bool IsClientContextComplete() const = 0;
    virtual void AppendStatusMessages(std::vector<NotifierMessage>& messages, uint32_t udpStatus) = 0;
    virtual std::string GetNotificationServiceStatus() = 0;
    virtual void PostDisconnectEvent(const std::string& additionalInfo, const std::string& uiUser,
                                     const std::string& disconnectReason, const std::string& disableReason,
                                     bool postNow) = 0;
    virtual void StopClientContextMonitor() = 0;
    // The event document through the tunnel to the event receiver.
    virtual EventPostResult PostReportableEvents(const std::string& /*document*/) { return EventPostResult::notPosted; }
    // The tunnel has ended (it is released later): the flows relayed through it are reset.
    virtual void ResetRelayedFlows(const RelayedFlows& /*relayed*/) {}
    // The tunnel is released: scheduled tasks end, and the flows it still carries (relayed, as the
    // manager says at that moment) are reset.
    virtual void Close(const RelayedFlows& relayed) = 0;
};
using TunnelServicesMaker = std::function<std::shared_ptr<TunnelServices>(
    const std::shared_ptr<openvpn::OpenVPNComm>& tunnel, const VeyrConnectionInfo& info)>;

// Posts the "ConnectFail" connection event of a tunnel that could not connect, with the tunnel's own
// identity and the manager's tunnel protocol, tunnel port and additional information.
using ConnectFailPoster = std::function<void(const openvpn::OpenVPNComm& tunnel, const std::string& tunnelProtocol,
                                             const std::string& tunnelPort, const std::string& additionalInfo)>;

// Creates OpenVPNComm tunnels with `context`; the context's connection manager is replaced by a bridge
// to the manager given to Attach (tunnel errors and mode changes of the tunnels reach it there).
class OpenVPNTunnelFactory final : public TunnelFactory {
public:
    explicit OpenVPNTunnelFactory(openvpn::TunnelContext context, TunnelServicesMaker services = {},
                                  ConnectFailPoster connectFail = {});
    void Attach(const std::shared_ptr<VeyrConnectionManager>& manager);
    std::shared_ptr<ConnectionTunnel> CreateTunnel(const VeyrConnectionInfo& info, uint16_t endpointIndex,
                                                   std::shared_ptr<util::Cipher> cipher,
                                                   std::shared_ptr<util::UserInfo> user) override;

private:
    class Bridge;
    std::shared_ptr<Bridge> m_bridge;
    openvpn::TunnelContext m_context;
    TunnelServicesMaker m_services;
    ConnectFailPoster m_connectFail;
};

// The service's connection manager: members of `environment` left empty are filled with the process's
// own (configuration coordinator, diagnostic log, clocks, login sessions, `pool`), and without a tunnel
// factory the tunnels are OpenVPNComm tunnels made with `tunnelContext`, each connected one with the
// services `services` makes; a failed one posts its connect failure through `connectFail`.
std::shared_ptr<IVeyrConnectionManager> CreateServiceConnectionManager(VeyrConnectionManagerDelegate* delegate,
                                                                       std::shared_ptr<util::ThreadPool> pool,
                                                                       ConnectionManagerEnvironment environment,
                                                                       openvpn::TunnelContext tunnelContext,
                                                                       TunnelServicesMaker services = {},
                                                                       ConnectFailPoster connectFail = {});

}  // namespace veyra
