#pragma once
// Stand-ins for the agent's subsystems that are not built yet, used by the service until each lands:
// the UI comm (the status application's channel), the statistics component, the proxy comm (the local
// accelerating proxy) and the direct-or-cloud (CDQ) component slot. Each does nothing but say so in
// the trace; none pretends to have done its subsystem's work. The service's real wiring is
// ServiceComponentFactory; these are apart from it so that each is replaced where it is made.

#include <memory>

namespace veyra {
class UIComm_dsk;
class IRTStatsComponent;
class ProxyComm_dsk;
class ICDQComponent;
}  // namespace veyra

namespace veyra::wiring {

// The status application and its channel are not built: messages to it are traced and dropped.
std::shared_ptr<UIComm_dsk> MakeNotBuiltUIComm();
// The statistics database and collectors are not built: nothing is recorded.
std::shared_ptr<IRTStatsComponent> MakeNotBuiltStatistics();
// The local proxy is not built: the proxy comm is never running and never disabled by the user.
std::shared_ptr<ProxyComm_dsk> MakeNotBuiltProxyComm();
// The component slot of the direct-or-cloud decisions; its stream control is not on the packet path.
std::shared_ptr<ICDQComponent> MakeNotBuiltCDQComponent();

}  // namespace veyra::wiring
