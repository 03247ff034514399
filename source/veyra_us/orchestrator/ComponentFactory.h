#pragma once
// Creates the components the coordinator owns. Each program passes the factory of its real components;
// tests pass a recording one. A creation that fails returns an empty pointer.

#include <memory>
#include <string>

#include "config/client-auth-data_us/IClientAuthData.h"
#include "ipc_us/uicomm_dsk/UIComm_dsk.h"
#include "veyra_us/ac-comm_dsk/IACComm_dsk.h"
#include "veyra_us/bypass-component/IBypassComponent.h"
#include "veyra_us/cdq-component/ICDQComponent.h"
#include "veyra_us/connection-manager/IVeyrConnectionManager.h"
#include "veyra_us/identity-cache_dsk/IdentityCache_dsk.h"
#include "veyra_us/proxy-comm_dsk/ProxyComm_dsk.h"
#include "veyra_us/qaa-comm_dsk/IQaaComm_dsk.h"
#include "veyra_us/rtstats/IRTStatsComponent.h"
#include "veyra_us/tolk-comm/ITolkComm.h"

namespace veyra {

namespace util {
class ThreadPool;
class ConsoleUserInfoSignaler_dsk;
}  // namespace util

class UICommDelegate;
class VeyrConnectionManagerDelegate;

class ComponentFactory {
public:
    virtual ~ComponentFactory() = default;

    virtual std::shared_ptr<UIComm_dsk> CreateUIComm(UICommDelegate* delegate,
                                                     std::shared_ptr<util::ThreadPool> pool) = 0;
    // The process-wide console-user signaler (created on first use) and the release of that hold.
    virtual std::shared_ptr<util::ConsoleUserInfoSignaler_dsk> GetConsoleUserSignaler(
        std::shared_ptr<util::ThreadPool> pool) = 0;
    virtual void ReleaseConsoleUserSignaler() = 0;
    // The process-wide statistics component (created on first use) and the release of that hold.
    virtual std::shared_ptr<IRTStatsComponent> GetRTStatsComponent() = 0;
    virtual void ResetRTStatsComponent() = 0;
    virtual std::shared_ptr<ICDQComponent> CreateCDQComponent() = 0;
    virtual std::shared_ptr<IdentityCache_dsk> CreateIdentityCache() = 0;
    virtual std::shared_ptr<config::IClientAuthData> CreateClientAuthData() = 0;
    virtual std::shared_ptr<IBypassComponent> CreateBypassComponent(std::shared_ptr<util::ThreadPool> pool) = 0;
    virtual std::shared_ptr<ITolkComm> CreateTolkComm(std::shared_ptr<util::ThreadPool> pool) = 0;
    virtual std::shared_ptr<IQaaComm_dsk> CreateQaaComm() = 0;
    virtual std::shared_ptr<IVeyrConnectionManager> CreateVeyrConnectionManager(
        VeyrConnectionManagerDelegate* delegate, std::shared_ptr<util::ThreadPool> pool) = 0;
    virtual std::shared_ptr<ProxyComm_dsk> CreateProxyComm(std::shared_ptr<util::ThreadPool> pool) = 0;
    virtual std::shared_ptr<IACComm_dsk> CreateACComm(const std::string& authConnectorHost) = 0;
    // Deletes the agent's hosts file in the data directory (the tunnel client's).
    virtual void RemoveVeyraHostFile() = 0;
};

}  // namespace veyra
