// The in-tunnel requests' interface, in a unit of its own: the HTTP client's tunnel transport keeps it.
#include "util/httpclient_us/TunnelClientTransport.h"
#include "veyra_us/component-wiring/ServiceTunnelServices.h"

namespace veyra::wiring {

void UseTunnelInterfaceForRequests(const std::string& name) { InterceptorComm::SetTunnelInterfaceName(name); }

}  // namespace veyra::wiring
