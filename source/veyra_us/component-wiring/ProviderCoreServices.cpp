#include "veyra_us/component-wiring/ProviderCoreServices.h"

#include <boost/asio/ip/address_v4.hpp>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "config/ConfigCoordinator.h"
#include "providers/logic/AppComm.h"
#include "providers/logic/FlowServices.h"
#include "providers/logic/ProviderServices.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/outbound_us/OutboundAddressSignaler.h"
#include "veyra_us/bypass-component/IBypassComponent.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/identity-cache_dsk/IdentityCache_dsk.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"
#include "veyra_us/interceptor-comm/InterceptorPeers.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/orchestrator/VeyraOrchestrator.h"

namespace veyra::wiring {
namespace {

using util::IP::IpAddr_t;

// The component of a running service, or empty. The instance mutex is held shared only while the
// weak reference is copied (the orchestrator holds it exclusively only to drop its singleton), and
// an orchestrator that does not exist is never created from here: before the service made it and
// after it was released there is simply no component. While components terminate the coordinator
// answers null.
template <typename T>
std::shared_ptr<T> FindRunningComponent(std::weak_ptr<T> (ComponentCoordinator::*getter)()) {
    std::weak_ptr<T> weak;
    {
        std::shared_lock lock(ComponentCoordinator::GetInstanceMutex());
        if (VeyraOrchestrator::PeekInstance() != nullptr) {
            if (ComponentCoordinator* coordinator = ComponentCoordinator::GetInstance())
                weak = (coordinator->*getter)();
        }
    }
    return weak.lock();
}

std::shared_ptr<BypassQueries> FindBypassQueries() {
    return std::dynamic_pointer_cast<BypassQueries>(FindRunningComponent(&ComponentCoordinator::GetBypassComponent));
}

// The snooped-address cache and the process bypass live on the command channel's core end.
std::shared_ptr<InterceptorCommImpl> FindInterceptorComm() {
    return std::dynamic_pointer_cast<InterceptorCommImpl>(
        FindRunningComponent(&ComponentCoordinator::GetInterceptorComm));
}

std::shared_ptr<VeyrConnectionManager> FindConnectionManager() {
    return std::dynamic_pointer_cast<VeyrConnectionManager>(
        FindRunningComponent(&ComponentCoordinator::GetVeyrConnectionManager));
}

class CoordinatorFlowCore final : public provider::FlowCoreServices {
public:
    bool IsAlwaysTunnelDomain(const std::string& host) override {
        const auto bypass = FindBypassQueries();
        return bypass && bypass->IsAlwaysTunnelDomain(host);
    }

    bool ShouldDomainBeBypassed(const std::string& host) override {
        const auto bypass = FindBypassQueries();
        return bypass && bypass->ShouldDomainBeBypassed(host);
    }

    // The snooped addresses of the host, or a fresh lookup's when none were snooped, after those
    // the caller already has.
    void GetAddrsForDomain(const std::string& host, std::vector<IpAddr_t>& addresses) override {
        const auto interceptor = FindInterceptorComm();
        if (!interceptor) return;
        std::vector<IpAddr_t> found;
        interceptor->GetAddrsForDomain(host, found, true, false);
        addresses.insert(addresses.end(), found.begin(), found.end());
    }

    void AddSnoopedAddresses(const std::string& host, const std::vector<IpAddr_t>& addresses) override {
        if (const auto interceptor = FindInterceptorComm()) interceptor->AddSnoopedAddresses(host, addresses);
    }

    // A flow without a known process (pid 0 or the unknown -1) has no process to bypass.
    bool CheckForAppBypass(int32_t pid) override {
        if (pid <= 0) return false;
        const auto interceptor = FindInterceptorComm();
        return interceptor && interceptor->CheckForAppBypass_dsk(static_cast<uint32_t>(pid),
                                                                 IpAddr_t(boost::asio::ip::address_v4::any()), 0);
    }

    bool IsSamlAuthPid(int32_t pid) override {
        if (pid <= 0) return false;
        const auto interceptor = FindInterceptorComm();
        return interceptor && interceptor->IsSamlAuthPid(static_cast<uint32_t>(pid));
    }
};

class CoordinatorProcessInfo final : public provider::ProcessInfoSink {
public:
    boost::system::error_code AddProcInfo(uint8_t protocol, const IpAddr_t& address, uint16_t port,
                                          uint32_t pid) override {
        const auto cache = FindRunningComponent(&ComponentCoordinator::GetIdentityCache);
        if (!cache) return util::MakeErrorCode(util::eObjectNotInitialized);
        return cache->AddProcInfo(protocol, address, port, pid);
    }
    boost::system::error_code AddSocketOwner(uint8_t protocol, const IpAddr_t& address, uint16_t port, uint32_t pid,
                                             uint32_t uid, bool untilRemoved) override {
        const auto cache = FindRunningComponent(&ComponentCoordinator::GetIdentityCache);
        if (!cache) return util::MakeErrorCode(util::eObjectNotInitialized);
        return cache->AddSocketOwner(protocol, address, port, pid, uid, untilRemoved);
    }
    boost::system::error_code RemoveProcInfo(uint8_t protocol, const IpAddr_t& address, uint16_t port) override {
        const auto cache = FindRunningComponent(&ComponentCoordinator::GetIdentityCache);
        if (!cache) return util::MakeErrorCode(util::eObjectNotInitialized);
        return cache->RemoveProcInfo(protocol, address, port);
    }
};

class CoordinatorConnectionControl final : public provider::ConnectionControl {
public:
    // The system tunnel held by the manager's pool is still alive.
    bool HasSystemTunnel() override {
        const auto manager = FindConnectionManager();
        return manager && manager->Pool().GetSystemTunnel().lock() != nullptr;
    }

    // Closes the tunnels; newLookup asks the lookup client to check again, notify makes the manager
    // announce and retry a new connection.
    void RestartConnection(bool newLookup, bool notify) override {
        if (const auto manager = FindConnectionManager()) manager->RestartConnection(newLookup, notify);
    }

    // The mode with the agent error behind it (0 for none). A change asked for by the provider side
    // never lifts the user's disable hold; the detail has no counterpart in the manager.
    void SetTunnelMode(int mode, int reason, int detail) override {
        (void)detail;
        if (const auto manager = FindConnectionManager())
            manager->SetTunnelMode(static_cast<TunnelMode>(mode), false, reason);
    }

    void SetNoPacketTunnelInterface() override {
        if (const auto manager = FindConnectionManager()) manager->SetNoPacketTunnelInterface(true);
    }
};

class SystemHostResolver final : public provider::HostResolver {
public:
    boost::system::error_code Resolve(const std::string& host, std::vector<IpAddr_t>& addresses) override {
        std::vector<util::OutboundEndpoint> endpoints;
        const boost::system::error_code error = util::ResolveHostName(host, std::string(), endpoints);
        if (error) return error;
        for (const auto& endpoint : endpoints) {
            const auto address = endpoint.address();
            if (address.is_v4() || address.is_v6()) addresses.emplace_back(address);
        }
        return {};
    }
};

class CoordinatorProviderSettings final : public provider::ProviderSettingsReader {
public:
    explicit CoordinatorProviderSettings(CoordinatorSource configuration) : m_configuration(std::move(configuration)) {}

    boost::system::error_code Read(provider::ProviderSettings& settings) override {
        const auto coordinator = m_configuration ? m_configuration() : nullptr;
        if (!coordinator) return util::MakeErrorCode(util::eObjectNotInitialized);
        const provider::ProviderSettings defaults;
        settings.allowAllQuicTraffic = coordinator->GetConfig("allowAllQUICTraffic", defaults.allowAllQuicTraffic);
        settings.blockIpv6Traffic = coordinator->GetConfig("blockIpv6Traffic", defaults.blockIpv6Traffic);
        settings.failOpen = coordinator->GetConfig("failOpen", defaults.failOpen);
        settings.interceptMode = coordinator->GetConfig("interceptMode", defaults.interceptMode);
        return {};
    }

private:
    CoordinatorSource m_configuration;
};

}  // namespace

ProviderCoreServices::ProviderCoreServices() = default;
ProviderCoreServices::~ProviderCoreServices() = default;
ProviderCoreServices::ProviderCoreServices(ProviderCoreServices&&) noexcept = default;
ProviderCoreServices& ProviderCoreServices::operator=(ProviderCoreServices&&) noexcept = default;

ProviderCoreServices MakeProviderCoreServices(CoordinatorSource configuration) {
    ProviderCoreServices services;
    services.core = std::make_unique<CoordinatorFlowCore>();
    services.identity = std::make_unique<CoordinatorProcessInfo>();
    services.connection = std::make_unique<CoordinatorConnectionControl>();
    services.resolver = std::make_unique<SystemHostResolver>();
    services.settings = std::make_unique<CoordinatorProviderSettings>(std::move(configuration));
    return services;
}

}  // namespace veyra::wiring
