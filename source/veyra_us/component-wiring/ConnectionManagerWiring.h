#pragma once
// The connection manager's view of the service's components: the lookup client, the identity cache,
// the notifiers and other components, the orchestrator and session documents of its tunnels. Each
// adapter finds its component through the component coordinator at the moment of use, so a component
// that is not (or no longer) there is simply skipped.

#include <functional>
#include <memory>
#include <string>

#include "veyra_us/connection-manager/ConnectionManagerEnvironment.h"
#include "veyra_us/openvpn-comm/TunnelInterfaces.h"

namespace veyra::util {
class ThreadPool;
}

namespace veyra {
class TolkComm;
class IdentityCacheImpl_dsk;
class VeyrConnectionManagerDelegate;
}  // namespace veyra

namespace veyra::wiring {

// The lookup client (null while there is none).
using TolkCommSource = std::function<std::shared_ptr<TolkComm>()>;
TolkCommSource ProcessTolkComm();

// The lookup client as the connection manager uses it.
std::shared_ptr<ConnectionLookup> CreateTolkConnectionLookup(TolkCommSource tolk = ProcessTolkComm());

// The identity cache as the connection manager uses it. Streams that go direct or to the cloud have no
// tunnel of their own here (the CDQ component is a stand-in), so GetStreamTunnel answers none.
using IdentityCacheSource = std::function<std::shared_ptr<IdentityCacheImpl_dsk>()>;
IdentityCacheSource ProcessIdentityCache();
std::shared_ptr<ConnectionIdentity> CreateCacheConnectionIdentity(IdentityCacheSource cache = ProcessIdentityCache());

// Notifiers and components: the interceptor comm (status record, notifications, split-DNS exemptions),
// the QA listener, the default route, the proxy comm and the proxy info collector (the system's
// upstream proxies to the interceptor comm), the bypass component ("NotConnected" in
// "x-interceptMode" on every mode change) and the system's DNS cache (flushed when the tunnel comes
// up).
std::shared_ptr<ConnectionServices> CreateServiceConnectionServices();

// The orchestrator as the tunnels call it.
std::shared_ptr<openvpn::TunnelDelegate> CreateTunnelDelegate(VeyrConnectionManagerDelegate* delegate);

// The session documents: the client-authentication request of the client-authentication data (none
// when it has no document, e.g. without a customer id) and the user-signed-on document.
std::shared_ptr<openvpn::SessionMessages> CreateServiceSessionMessages();

// Adds the console-user signal (through the process's console-user signaler) to `subscribe`: the
// manager's HandleConsoleUser hears every change of the console user.
std::function<std::function<void()>(const std::shared_ptr<VeyrConnectionManager>&)> WithConsoleUserSubscription(
    std::function<std::function<void()>(const std::shared_ptr<VeyrConnectionManager>&)> subscribe);

// The service's environment: the adapters above, the service subscriptions (connect list, outbound
// address towards the lookup client's host) plus the console user, and `updater` for forced updates
// (null: refused).
ConnectionManagerEnvironment MakeServiceConnectionEnvironment(std::shared_ptr<util::ThreadPool> pool,
                                                              std::shared_ptr<ForcedUpdater> updater = nullptr);

}  // namespace veyra::wiring
