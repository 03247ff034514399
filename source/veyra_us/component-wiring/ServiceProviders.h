#pragma once
// The service's provider side as one object: the provider end of the command channel (relay and
// routing engine), the process's AppComm with its PacketProvider, the bridge, the packet-tunnel
// provider on a TUN device and, once the packet tunnel runs, the transparent proxy.
//
// The core's service routine runs on the bridge's service thread: the packet tunnel starts it, as
// it does where the operating system starts the tunnel. Run() returns once that routine has
// ended (a stop signal, a failed start), after the proxy and the packet tunnel have stopped, so
// every rule, route and device the providers added is gone when the program exits.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/routing/LearnedAddressStore.h"
#include "ipc_us/uicomm_dsk/ProviderControl.h"
#include "veyra_us/component-wiring/ServiceProviderSide.h"

namespace veyra::kcomm {
class CommandChannel;
}
namespace veyra::platform {
class InterfaceAddressReader;
class PacketTunnelPlatform;
class ProcessTable;
class SocketOwnerLookup;
}  // namespace veyra::platform
namespace veyra::provider {
class AppComm;
class CommandRelayOSX;
class FlowCoreServices;
class FlowRouter;
class HostResolver;
class PacketProviderWrapper;
class PacketTunnelProvider;
class ProcessInfoSink;
class ConnectionControl;
class ProviderSettingsReader;
}  // namespace veyra::provider

namespace veyra::wiring {

struct ServiceProvidersOptions {
    std::shared_ptr<kcomm::CommandChannel> channel;
    // The interception of the transparent proxy (its agentMark is the process's socket mark).
    TransparentProxyOptions proxy;
    std::string tunnelInterfaceName = "veyra0";
    // What the packet tunnel stands for; informational on this platform.
    std::string serverAddress = "127.0.0.1";
    // The core's services as the provider reaches them (null: the provider's defaults). The
    // objects must outlive the ServiceProviders.
    provider::FlowCoreServices* core = nullptr;
    provider::ProcessInfoSink* identity = nullptr;
    provider::ConnectionControl* connection = nullptr;
    provider::HostResolver* resolver = nullptr;
    // Reads the routing settings of the configuration store, from the core's start on (null: the
    // routing engine keeps the store's defaults).
    provider::ProviderSettingsReader* settings = nullptr;
    // The service's watch over its traffic loops (null: none): the packet tunnel's read loop
    // reports to it (the proxy's loops through proxy.loops).
    std::shared_ptr<util::LoopWatch> loops = nullptr;
    // The packet tunnel's device and the machine's interface addresses (null: the system's).
    std::shared_ptr<platform::PacketTunnelPlatform> tunnelPlatform = nullptr;
    std::shared_ptr<platform::InterfaceAddressReader> interfaceAddresses = nullptr;
};

class ServiceProviders {
public:
    explicit ServiceProviders(ServiceProvidersOptions options);
    ~ServiceProviders();
    ServiceProviders(const ServiceProviders&) = delete;
    ServiceProviders& operator=(const ServiceProviders&) = delete;

    // Starts the packet tunnel with the service routine (start runs the core until it has stopped
    // and returns the exit code; stop makes it return), then the transparent proxy, and waits for
    // the routine's end. Returns the routine's exit code, or 1 with the reason in error when the
    // packet tunnel or the proxy could not start (the routine is then stopped).
    int Run(const std::function<int()>& start, const std::function<void()>& stop, std::string& error);

    // The core's start report for the provider's start handshake (a failed start ends the wait).
    // A start reads the routing settings first (the failure mode the proxy's first rules follow)
    // and returns once the transparent proxy of the run has started or could not start: what the
    // core does after it (look-up, connect, "connected") holds for flows that the proxy diverts.
    void ReportAppStart(bool started);
    // The packet tunnel's interface name; empty while it does not run.
    std::string TunnelInterface();
    // Copies the routing settings of the configuration store into the routing engine.
    void UpdateSettingsFromConfigStore();
    // The packet tunnel's and the proxy's states as Run moves them (any thread).
    ProviderStates States() const { return {m_tunnelState.load(), m_proxyState.load()}; }

private:
    class TunnelHooks;
    class StartupSettings;
    class KernelPassLearner;

    void StopProviders(int reason);
    // The proxy's start of the run is over (started, failed, or not tried): a start report waits
    // no longer.
    void SettleProxyStart();

    ServiceProvidersOptions m_options;
    std::shared_ptr<provider::CommandRelayOSX> m_relay;
    std::unique_ptr<provider::FlowRouter> m_router;
    std::unique_ptr<TunnelHooks> m_hooks;
    std::unique_ptr<StartupSettings> m_startupSettings;
    std::shared_ptr<const platform::ProcessTable> m_processes;
    std::unique_ptr<platform::SocketOwnerLookup> m_socketOwners;
    std::unique_ptr<provider::PacketProviderWrapper> m_bridge;
    std::unique_ptr<provider::PacketTunnelProvider> m_tunnel;
    std::unique_ptr<ServiceProviderSide> m_side;
    std::shared_ptr<KernelPassLearner> m_learner;
    // What the snooper learned, kept across a restart (while the transparent proxy runs).
    std::shared_ptr<config::LearnedAddressStore> m_learnedStore;

    std::atomic<int32_t> m_tunnelState{eProviderDisconnected};
    std::atomic<int32_t> m_proxyState{eProviderDisconnected};
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_routineEnded = false;
    int m_exitCode = 0;
    // From the start of a run until its proxy's start is over.
    std::mutex m_proxyStartMutex;
    std::condition_variable m_proxyStartSettled;
    bool m_proxyStarting = false;
};

}  // namespace veyra::wiring
