// The coordinator's components as the interceptor comm's peers: each component is found at the
// moment of use and serves when it provides the peer interface.

#include "ipc_us/uicomm_dsk/UIComm_dsk.h"
#include "veyra_us/bypass-component/IBypassComponent.h"
#include "veyra_us/cdq-component/ICDQComponent.h"
#include "veyra_us/connection-manager/IVeyrConnectionManager.h"
#include "veyra_us/identity-cache_dsk/IdentityCache_dsk.h"
#include "veyra_us/interceptor-comm/InterceptorPeers.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/tolk-comm/ITolkComm.h"

namespace veyra {
namespace {

// Gives the interceptor comm its view of the coordinator's components. Each getter hands
// FindComponent the coordinator method to ask, and most then cast the result to the narrow
// interface the comm uses. A component that is absent or does not implement that interface comes
// back as null, so callers test the pointer on every use. No component is stored in the class, so
// a caller sees the current one at each call and shares its ownership only as long as it keeps the
// pointer.
class CoordinatorPeers final : public InterceptorPeers {
public:
    std::shared_ptr<BypassQueries> GetBypassComponent() override {
        return std::dynamic_pointer_cast<BypassQueries>(FindComponent(&ComponentCoordinator::GetBypassComponent));
    }
    std::shared_ptr<CdqStreamControl> GetCDQComponent() override {
        return std::dynamic_pointer_cast<CdqStreamControl>(FindComponent(&ComponentCoordinator::GetCDQComponent));
    }
    std::shared_ptr<TunnelPacketSink> GetVeyrConnectionManager() override {
        return std::dynamic_pointer_cast<TunnelPacketSink>(
            FindComponent(&ComponentCoordinator::GetVeyrConnectionManager));
    }
    std::shared_ptr<LookupQueries> GetTolkComm() override {
        return std::dynamic_pointer_cast<LookupQueries>(FindComponent(&ComponentCoordinator::GetTolkComm));
    }
    std::shared_ptr<UIMessages> GetUIComm() override {
        return std::dynamic_pointer_cast<UIMessages>(FindComponent(&ComponentCoordinator::GetUIComm));
    }
    // No cast here: the comm uses the cache through the same interface the coordinator returns, so
    // null can only come from the lookup itself.
    std::shared_ptr<IdentityCache_dsk> GetIdentityCache() override {
        return FindComponent(&ComponentCoordinator::GetIdentityCache);
    }
};

}  // namespace

std::shared_ptr<InterceptorPeers> CreateCoordinatorPeers() { return std::make_shared<CoordinatorPeers>(); }

}  // namespace veyra
