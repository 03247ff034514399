#pragma once
// The service's component factory: the real components. Each creation below says which it is.
//
//   real:       lookup client (TolkComm on the coordinator, telling the interceptor comm, the
//               identity cache, the bypass component and the connection manager), identity cache
//               (connected to the interceptor comm's ended-process handling), client-authentication
//               data, bypass component (ServiceBypassComponent: the routing policy and the
//               interceptor comm's queries), connection manager (OpenVPN-protocol tunnels, the
//               adapters of ConnectionManagerWiring, each connected tunnel with its in-tunnel services
//               and packet hooks: ServiceTunnelServices), the agent hosts file's removal, the
//               console-user signaler over the real console session; QA listener and
//               authentication-connector comm through the makers the program sets, UI comm
//               (the service-control interface), proxy comm (ServiceProxyComm: the local proxy,
//               accelerated mode and the system's automatic proxy setting)

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "veyra_us/component-wiring/CoordinatorSource.h"
#include "veyra_us/orchestrator/ComponentFactory.h"

namespace veyra {
class ConfigAccess;
class ProviderControl;
class ForcedUpdater;
class IQaaComm_dsk;
class IACComm_dsk;
}  // namespace veyra

namespace veyra::util {
class LoopWatch;
}

namespace veyra::wiring {

struct ServiceComponentOptions {
    // Replaces the UI comm, the statistics and the proxy comm with this factory's (tests); null: the
    // real ones.
    std::shared_ptr<ComponentFactory> standIns;
    // The QA listener and the authentication-connector comm (null results when empty).
    std::function<std::shared_ptr<IQaaComm_dsk>()> qaaComm;
    std::function<std::shared_ptr<IACComm_dsk>(const std::string& host)> acComm;
    CoordinatorSource coordinator = ProcessCoordinator();
    // The configuration access handed to the identity cache.
    std::shared_ptr<ConfigAccess> config;
    // The lookup host used when neither "tolkhost" nor "tolkenv" is set (empty: the built-in one).
    std::string defaultTolkHost;
    // Where the bypass component keeps its policy cache (empty: the agent's data directory).
    std::string dataDirectory;
    // The connection manager's forced updates (null: refused).
    std::shared_ptr<ForcedUpdater> forcedUpdater;
    // The datapods' certificates: the accepted domain (leading dot: its hosts) and the PEM file of
    // trusted roots (empty: the system's trust store).
    std::string datapodDomain = ".veyr.orvalle.cloud";
    std::string trustedRootsFile;
    // The service's providers as the status applications see and stop them (null: not offered).
    std::shared_ptr<ProviderControl> providerControl;
    // The service's watch over its traffic loops (null: none): each tunnel's I/O loop reports to it.
    std::shared_ptr<util::LoopWatch> loops = nullptr;
};

class ServiceComponentFactory final : public ComponentFactory {
public:
    explicit ServiceComponentFactory(ServiceComponentOptions options);

    std::shared_ptr<UIComm_dsk> CreateUIComm(UICommDelegate* delegate, std::shared_ptr<util::ThreadPool> pool) override;
    std::shared_ptr<util::ConsoleUserInfoSignaler_dsk> GetConsoleUserSignaler(
        std::shared_ptr<util::ThreadPool> pool) override;
    void ReleaseConsoleUserSignaler() override;
    std::shared_ptr<IRTStatsComponent> GetRTStatsComponent() override;
    void ResetRTStatsComponent() override;
    std::shared_ptr<ICDQComponent> CreateCDQComponent() override;
    std::shared_ptr<IdentityCache_dsk> CreateIdentityCache() override;
    std::shared_ptr<config::IClientAuthData> CreateClientAuthData() override;
    std::shared_ptr<IBypassComponent> CreateBypassComponent(std::shared_ptr<util::ThreadPool> pool) override;
    std::shared_ptr<ITolkComm> CreateTolkComm(std::shared_ptr<util::ThreadPool> pool) override;
    std::shared_ptr<IQaaComm_dsk> CreateQaaComm() override;
    std::shared_ptr<IVeyrConnectionManager> CreateVeyrConnectionManager(
        VeyrConnectionManagerDelegate* delegate, std::shared_ptr<util::ThreadPool> pool) override;
    std::shared_ptr<ProxyComm_dsk> CreateProxyComm(std::shared_ptr<util::ThreadPool> pool) override;
    std::shared_ptr<IACComm_dsk> CreateACComm(const std::string& authConnectorHost) override;
    void RemoveVeyraHostFile() override;

private:
    ServiceComponentOptions m_options;
};

}  // namespace veyra::wiring
