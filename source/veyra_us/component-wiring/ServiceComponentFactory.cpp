#include "veyra_us/component-wiring/ServiceComponentFactory.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "config/ConfigCoordinator.h"
#include "config/client-auth-data_us/ClientAuthData.h"
#include "ipc_us/uicomm_dsk/UICommImpl_dsk.h"
#include "paths/PathResolver.h"
#include "util/consoleuser_us/ConsoleUserInfoSignaler_dsk.h"
#include "veyra_us/component-wiring/ConnectionManagerWiring.h"
#include "veyra_us/component-wiring/CoordinatorTolkConfig.h"
#include "veyra_us/component-wiring/CoordinatorTolkPeers.h"
#include "veyra_us/component-wiring/CoordinatorTunnelSettings.h"
#include "veyra_us/component-wiring/ServiceBypassComponent.h"
#include "veyra_us/component-wiring/ServiceCDQComponent.h"
#include "veyra_us/component-wiring/ServiceConnectFailEvents.h"
#include "veyra_us/component-wiring/ServiceEventPosting.h"
#include "veyra_us/component-wiring/ServiceProxyComm.h"
#include "veyra_us/component-wiring/ServiceTunnelServices.h"
#include "veyra_us/connection-manager/openvpn/OpenVPNTunnels.h"
#include "veyra_us/identity-cache_dsk/IdentityCacheImpl_dsk.h"
#include "veyra_us/interceptor-comm/InterceptorComm.h"
#include "veyra_us/openvpn-comm_dsk/TunnelDesktopServices.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/rtstats/DBRTStatsComponent.h"
#include "veyra_us/tolk-comm/TolkComm.h"

namespace veyra::wiring {

ServiceComponentFactory::ServiceComponentFactory(ServiceComponentOptions options) : m_options(std::move(options)) {
    if (m_options.defaultTolkHost.empty())
        m_options.defaultTolkHost = config::ConfigCoordinator::GetTolkHostForEnvironment("");
    if (m_options.dataDirectory.empty())
        m_options.dataDirectory = platform::ResolveSystemPath(platform::kDataDirectory);
}

// ---- Real components ----

std::shared_ptr<UIComm_dsk> ServiceComponentFactory::CreateUIComm(UICommDelegate* delegate,
                                                                  std::shared_ptr<util::ThreadPool> pool) {
    if (m_options.standIns) return m_options.standIns->CreateUIComm(delegate, std::move(pool));
    // The service-control interface for the status applications of the logged-in users.
    UICommOptions options;
    options.providers = m_options.providerControl;
    return UICommImpl_dsk::Create(delegate, std::move(pool), std::move(options));
}

std::shared_ptr<ProxyComm_dsk> ServiceComponentFactory::CreateProxyComm(std::shared_ptr<util::ThreadPool> pool) {
    if (m_options.standIns) return m_options.standIns->CreateProxyComm(std::move(pool));
    // The local proxy with its switching of the system's automatic proxy setting.
    return CreateServiceProxyComm(std::move(pool));
}

std::shared_ptr<IRTStatsComponent> ServiceComponentFactory::GetRTStatsComponent() {
    if (m_options.standIns) return m_options.standIns->GetRTStatsComponent();
    rtstats::SetPostingPorts(MakeServiceEventPostingPorts());
    return rtstats::GetInstance();
}

void ServiceComponentFactory::ResetRTStatsComponent() {
    if (m_options.standIns) return m_options.standIns->ResetRTStatsComponent();
    rtstats::ResetInstance();
}

std::shared_ptr<ICDQComponent> ServiceComponentFactory::CreateCDQComponent() {
    // The direct-or-cloud decisions of new TCP streams, on the interceptor comm's packet path and
    // the tunnels' receive path.
    return ServiceCDQComponent::Create(m_options.coordinator);
}

std::shared_ptr<util::ConsoleUserInfoSignaler_dsk> ServiceComponentFactory::GetConsoleUserSignaler(
    std::shared_ptr<util::ThreadPool> pool) {
    // The process-wide signaler over the real console session.
    return util::ConsoleUserInfoSignaler_dsk::GetInstance(std::move(pool));
}

void ServiceComponentFactory::ReleaseConsoleUserSignaler() { util::ConsoleUserInfoSignaler_dsk::ReleaseInstance(); }

std::shared_ptr<IQaaComm_dsk> ServiceComponentFactory::CreateQaaComm() {
    return m_options.qaaComm ? m_options.qaaComm() : nullptr;
}

std::shared_ptr<IACComm_dsk> ServiceComponentFactory::CreateACComm(const std::string& authConnectorHost) {
    return m_options.acComm ? m_options.acComm(authConnectorHost) : nullptr;
}

std::shared_ptr<config::IClientAuthData> ServiceComponentFactory::CreateClientAuthData() {
    // The request after each tunnel's key exchange and the handling of the datapod's answer.
    return std::make_shared<config::ClientAuthData>();
}

std::shared_ptr<IdentityCache_dsk> ServiceComponentFactory::CreateIdentityCache() {
    IdentityCacheOptions options;
    options.config = m_options.config;
    {
        std::shared_lock lock(ComponentCoordinator::GetInstanceMutex());
        if (ComponentCoordinator* coordinator = ComponentCoordinator::GetInstance())
            options.consoleUserSignaler = coordinator->GetConsoleUserSignaler().lock();
    }
    auto cache = IdentityCacheImpl_dsk::Create(std::move(options));
    // The interceptor comm (started before the cache exists) hears of every ended process.
    if (cache) {
        if (const auto interceptor = std::dynamic_pointer_cast<ProcessIdCleanupHandler_dsk>(
                FindComponent(&ComponentCoordinator::GetInterceptorComm)))
            cache->ConnectProcessIdCleanup(interceptor);
    }
    return cache;
}

std::shared_ptr<IBypassComponent> ServiceComponentFactory::CreateBypassComponent(
    std::shared_ptr<util::ThreadPool> pool) {
    ServiceBypassOptions options;
    options.coordinator = m_options.coordinator;
    options.threadPool = std::move(pool);
    options.dataDirectory = m_options.dataDirectory;
    options.defaultTolkHost = m_options.defaultTolkHost;
    return CreateServiceBypassComponent(std::move(options));
}

std::shared_ptr<ITolkComm> ServiceComponentFactory::CreateTolkComm(std::shared_ptr<util::ThreadPool> pool) {
    (void)pool;
    TolkCommEnvironment environment;
    environment.config = std::make_shared<CoordinatorTolkConfig>(m_options.coordinator);
    // The interceptor comm, the identity cache and the bypass component are reached through the
    // coordinator; the latency collector and connection manager plug into CoordinatorTolkPeers as
    // they land.
    environment.peers = std::make_shared<CoordinatorTolkPeers>();
    environment.defaultTolkHost = m_options.defaultTolkHost;
    return TolkComm::Create(std::move(environment));
}

std::shared_ptr<IVeyrConnectionManager> ServiceComponentFactory::CreateVeyrConnectionManager(
    VeyrConnectionManagerDelegate* delegate, std::shared_ptr<util::ThreadPool> pool) {
    // The connection manager on the lookup client, the identity cache and the notifiers; its tunnels
    // are OpenVPN-protocol tunnels with the coordinator's settings.
    openvpn::TunnelContext tunnels;
    tunnels.delegate = CreateTunnelDelegate(delegate);
    tunnels.sessionMessages = CreateServiceSessionMessages();
    tunnels.settings = std::make_shared<CoordinatorTunnelSettings>(m_options.coordinator);
    if (!m_options.datapodDomain.empty()) tunnels.tls.serverNames = {m_options.datapodDomain};
    tunnels.tls.caFile = m_options.trustedRootsFile;
    tunnels.loops = m_options.loops;
    auto environment = MakeServiceConnectionEnvironment(pool, m_options.forcedUpdater);
    // Each connected tunnel gets its in-tunnel services and packet hooks.
    ServiceTunnelServicesOptions services;
    services.settings = tunnels.settings;
    services.delegate = delegate;
    services.trustedRootsFile = m_options.trustedRootsFile;
    return CreateServiceConnectionManager(delegate, std::move(pool), std::move(environment), std::move(tunnels),
                                          MakeServiceTunnelServices(std::move(services)),
                                          MakeServiceConnectFailPoster());
}

void ServiceComponentFactory::RemoveVeyraHostFile() {
    // The agent hosts file the tunnels' desktop duties write.
    openvpn::TunnelDesktopServices::RemoveVeyraHostFile_dsk();
}

}  // namespace veyra::wiring
