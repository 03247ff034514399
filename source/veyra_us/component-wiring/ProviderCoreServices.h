#pragma once
// The agent core's services as the provider logic (PacketProvider, AppComm) reaches them inside the
// service: the bypass component's domain decisions, the interceptor comm's snooped addresses and
// process bypass, the identity cache, the connection manager, the system resolver and the four
// settings the routing engine copies from the configuration.
//
// The core's components exist only while the service runs, so every call finds its component at
// that moment through the component coordinator and answers the safe value (false, nothing, an
// error) when the component, the orchestrator or the configuration coordinator is not there: before
// the service starts, while it stops and after it stopped. A lookup never creates the orchestrator.

#include <memory>

#include "veyra_us/component-wiring/CoordinatorSource.h"

namespace veyra::provider {
class FlowCoreServices;
class ProcessInfoSink;
class ConnectionControl;
class HostResolver;
class ProviderSettingsReader;
}  // namespace veyra::provider

namespace veyra::wiring {

// The adapters; each must outlive the PacketProvider and AppComm that use them.
struct ProviderCoreServices {
    ProviderCoreServices();
    ~ProviderCoreServices();
    ProviderCoreServices(ProviderCoreServices&&) noexcept;
    ProviderCoreServices& operator=(ProviderCoreServices&&) noexcept;

    // Bypass component: IsAlwaysTunnelDomain, ShouldDomainBeBypassed. Interceptor comm:
    // GetAddrsForDomain (resolving when nothing was snooped), AddSnoopedAddresses,
    // CheckForAppBypass (the pid alone: address 0.0.0.0, port 0), IsSamlAuthPid.
    std::unique_ptr<provider::FlowCoreServices> core;
    // The identity cache's AddProcInfo.
    std::unique_ptr<provider::ProcessInfoSink> identity;
    // The connection manager: live system tunnel, restart, tunnel mode, the missing-interface flag.
    std::unique_ptr<provider::ConnectionControl> connection;
    // The system resolver: every address of a host in the resolver's order.
    std::unique_ptr<provider::HostResolver> resolver;
    // "allowAllQUICTraffic", "blockIpv6Traffic", "failOpen" and "interceptMode" from the
    // configuration coordinator.
    std::unique_ptr<provider::ProviderSettingsReader> settings;
};

// The adapters on the process's component coordinator; settings come from the given configuration
// coordinator (the process-wide one by default).
ProviderCoreServices MakeProviderCoreServices(CoordinatorSource configuration = ProcessCoordinator());

}  // namespace veyra::wiring
