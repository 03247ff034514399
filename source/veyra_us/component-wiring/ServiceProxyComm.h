#pragma once
// The proxy comm in the service: its peers (configuration coordinator, the coordinator's pool, the
// interceptor comm's local proxy port and bypass rules, the diagnostic log, the listener's PAC
// sources), each connected tunnel's local-proxy port (start with the tunnel's statistics queue and
// session, stop, the unavailable-feature check), and the proxy info collector that tells the
// interceptor comm the machine's upstream proxies.

#include <memory>
#include <mutex>
#include <string>

#include "veyra_us/component-wiring/CoordinatorSource.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelPorts.h"
#include "veyra_us/proxy-comm_dsk/ProxyCommPeers.h"
#include "veyra_us/proxy-comm_dsk/ProxyComm_dsk.h"

namespace veyra {
class BypassComponent;
class PacketStatsQueue;
class ProxyInfoCollector_dsk;
namespace util {
class UserInfo;
}
namespace openvpn {
class InTunnelServices;
}
}  // namespace veyra

namespace veyra::wiring {

// settings: the configuration as the tunnels read it (null: the coordinator's with the preferences).
std::shared_ptr<ProxyCommPeers> CreateServiceProxyCommPeers(std::shared_ptr<openvpn::TunnelSettings> settings = nullptr,
                                                            CoordinatorSource coordinator = ProcessCoordinator());

// Copies of the bypass component's policy lists, as the local proxy's PAC script writes them.
proxycomm::PacPolicyLists PacPolicyListsOf(BypassComponent& bypass);

// The service's proxy comm, on the coordinator's pool.
std::shared_ptr<ProxyComm_dsk> CreateServiceProxyComm(std::shared_ptr<util::ThreadPool> pool);

// The tunnel as the proxy comm asks it: its user's session token and login, and a new
// client-context exchange through its in-tunnel services once they are attached.
class InTunnelProxyCommTunnel final : public ProxyCommTunnel {
public:
    explicit InTunnelProxyCommTunnel(std::shared_ptr<util::UserInfo> user) : m_user(std::move(user)) {}
    void Attach(std::weak_ptr<openvpn::InTunnelServices> inTunnel);
    std::string GetSessionToken() override;
    void SendClientContextToZq() override;
    // A user tunnel serves its user; the system tunnel the user at the console.
    uint32_t ServedUid() override;

private:
    std::mutex m_mutex;
    std::weak_ptr<openvpn::InTunnelServices> m_inTunnel;
    std::shared_ptr<util::UserInfo> m_user;
};

// One tunnel's local-proxy port: the service's proxy comm (found at each call) with the tunnel's
// statistics queue and session.
std::shared_ptr<openvpn::LocalProxyControl> CreateTunnelLocalProxy(std::shared_ptr<PacketStatsQueue> statsQueue,
                                                                   std::shared_ptr<ProxyCommTunnel> tunnel);

// The proxy info collector of the connection manager: created at the first refresh, refreshed at
// each later one, its records sent to the interceptor comm as the proxies' information.
class ServiceProxyInfo {
public:
    ~ServiceProxyInfo();
    void Refresh();

private:
    std::mutex m_mutex;
    std::shared_ptr<ProxyInfoCollector_dsk> m_collector;
};

}  // namespace veyra::wiring
