#pragma once
// The component coordinator as tests reach into it: components put into its slots as its start
// would, without starting them, and the process-wide termination flag set and cleared between tests.

#include <memory>
#include <utility>

#include "veyra_us/orchestrator/ComponentCoordinator.h"

namespace veyra {

class ComponentCoordinatorTestAccess {
public:
    struct Components {
        std::shared_ptr<InterceptorComm> interceptor{};
        std::shared_ptr<IdentityCache_dsk> identity{};
        std::shared_ptr<IBypassComponent> bypass{};
        std::shared_ptr<IVeyrConnectionManager> manager{};
        std::shared_ptr<ITolkComm> tolk{};
        std::shared_ptr<IACComm_dsk> acComm{};
    };
    static void Install(ComponentCoordinator& coordinator, Components components) {
        coordinator.AcquireExclusive();
        coordinator.m_pInterceptorComm = std::move(components.interceptor);
        coordinator.m_pIdentityCache = std::move(components.identity);
        coordinator.m_pBypassComponent = std::move(components.bypass);
        coordinator.m_pVeyrConnectionManager = std::move(components.manager);
        coordinator.m_pTolkCommComponent = std::move(components.tolk);
        coordinator.m_pACComm = std::move(components.acComm);
        coordinator.ReleaseExclusive();
    }
    static void SetTerminating(bool terminating) { ComponentCoordinator::s_terminating.store(terminating); }
    static void ClearTerminating() { SetTerminating(false); }
};

}  // namespace veyra
