#include "veyra_us/component-wiring/CoordinatorTolkPeers.h"

#include "logging/TraceLog.h"
#include "veyra_us/bypass-component/IBypassComponent.h"
#include "veyra_us/component-wiring/ServiceBypassComponent.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/identity-cache_dsk/IdentityCache_dsk.h"
#include "veyra_us/interceptor-comm/InterceptorComm.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"

namespace veyra::wiring {

void CoordinatorTolkPeers::SendServiceDomainBypass(const std::string& host) {
    const auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm);
    if (!interceptor) return;
    if (const auto error = interceptor->SendServiceDomainBypass(host))
        VEYRA_TRACE(logging::eLogWarning, "Service domain bypass for %s not sent: %s", host.c_str(),
                    error.message().c_str());
}

std::string CoordinatorTolkPeers::GetDefaultUserName() {
    const auto cache = FindComponent(&ComponentCoordinator::GetIdentityCache);
    return cache ? cache->GetDefaultUserName() : std::string();
}

namespace {

std::shared_ptr<ServiceBypassComponent> Bypass() {
    return std::dynamic_pointer_cast<ServiceBypassComponent>(FindComponent(&ComponentCoordinator::GetBypassComponent));
}

}  // namespace

void CoordinatorTolkPeers::SetLookupProxyUsed(bool used) {
    if (const auto bypass = Bypass()) bypass->SetLookupProxyUsed(used);
}

void CoordinatorTolkPeers::ClearLookupProxyUsed() {
    if (const auto bypass = Bypass()) bypass->ClearLookupProxyUsed();
}

void CoordinatorTolkPeers::SetClientInfoResponse(const std::string& response) {
    if (const auto bypass = Bypass()) bypass->SetClientInfoResponse(response);
}

std::vector<std::string> CoordinatorTolkPeers::GetLocalSegments() {
    const auto bypass = Bypass();
    return bypass ? bypass->GetLocalSegments() : std::vector<std::string>();
}

void CoordinatorTolkPeers::RetryIfPassiveNoNetwork() {
    const auto manager = std::dynamic_pointer_cast<VeyrConnectionManager>(
        FindComponent(&ComponentCoordinator::GetVeyrConnectionManager));
    if (manager && manager->GetTunnelMode() == ePassiveNoNetwork) manager->SetTunnelMode(eTunnelRetry);
}

}  // namespace veyra::wiring
