#pragma once
// The connection manager's tunnels over the OpenVPN-protocol tunnel client, and the service's way of
// creating the manager with them.

#include <memory>

#include "veyra_us/connection-manager/ConnectionManagerEnvironment.h"
#include "veyra_us/openvpn-comm/TunnelInterfaces.h"

namespace veyra::util {
class ThreadPool;
}

namespace veyra {

class IVeyrConnectionManager;
class VeyrConnectionManager;
class VeyrConnectionManagerDelegate;

// Creates OpenVPNComm tunnels with `context`; the context's connection manager is replaced by a bridge
// to the manager given to Attach (tunnel errors and mode changes of the tunnels reach it there).
class OpenVPNTunnelFactory final : public TunnelFactory {
public:
    explicit OpenVPNTunnelFactory(openvpn::TunnelContext context);
    void Attach(const std::shared_ptr<VeyrConnectionManager>& manager);
    std::shared_ptr<ConnectionTunnel> CreateTunnel(const VeyrConnectionInfo& info, uint16_t endpointIndex,
                                                   std::shared_ptr<util::Cipher> cipher,
                                                   std::shared_ptr<util::UserInfo> user) override;

private:
    class Bridge;
    std::shared_ptr<Bridge> m_bridge;
    openvpn::TunnelContext m_context;
};

// The service's connection manager: members of `environment` left empty are filled with the process's
// own (configuration coordinator, diagnostic log, clocks, login sessions, `pool`), and without a tunnel
// factory the tunnels are OpenVPNComm tunnels made with `tunnelContext`.
std::shared_ptr<IVeyrConnectionManager> CreateServiceConnectionManager(VeyrConnectionManagerDelegate* delegate,
                                                                       std::shared_ptr<util::ThreadPool> pool,
                                                                       ConnectionManagerEnvironment environment,
                                                                       openvpn::TunnelContext tunnelContext);

}  // namespace veyra
