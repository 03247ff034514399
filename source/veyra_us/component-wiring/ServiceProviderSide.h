#pragma once
// The provider side of the service after the packet-tunnel provider: the transparent proxy, which
// intercepts the machine's outbound flows and hands them to the core through the process's bridge.
// It starts once the packet tunnel runs (the provider relay attaches the bridge to the command
// channel and starts the packet tunnel), after the agent's socket mark has been set process-wide,
// and it stops before the packet tunnel. Starting it needs CAP_NET_ADMIN.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "interception/InterceptionRules.h"

namespace veyra::util {
class LoopWatch;
}

namespace veyra::provider {
class FlowBridge;
class PacketProviderWrapper;
class PacketTunnelProvider;
class TransparentProxyProvider;
}  // namespace veyra::provider

namespace veyra::wiring {

struct TransparentProxyOptions {
    // Names, marks and ports of the interception; its agentMark becomes the process's socket mark.
    platform::InterceptionSettings interception;
    std::shared_ptr<platform::InterceptionRules> rules;  // null: the system's (nftables)
    // The routing engine's failure mode, which the rules follow (null: fail open).
    std::function<bool()> failOpen;
    // What the routing policy passes whatever process asks, decided by the kernel (null: nothing).
    std::function<platform::KernelPass()> kernelPass;
    // The service's watch over its traffic loops (null: none): the proxy's loops report to it.
    std::shared_ptr<util::LoopWatch> loops = nullptr;
};

// The transparent proxy over a packet tunnel, the tunnel reached through three routines so that
// the order of start and stop is the stage's own.
class TransparentProxyStage {
public:
    struct PacketTunnel {
        std::function<std::optional<std::string>()> tunnelInterface;
        std::function<void(std::function<bool(bool, uint16_t)>)> setTunnelSettingsHandler;
        std::function<void(int)> stopTunnel;
    };

    TransparentProxyStage(provider::FlowBridge& bridge, PacketTunnel packetTunnel, TransparentProxyOptions options);
    // Stops what is still started (reason 0).
    ~TransparentProxyStage();
    TransparentProxyStage(const TransparentProxyStage&) = delete;
    TransparentProxyStage& operator=(const TransparentProxyStage&) = delete;

    // Sets the agent's socket mark, starts the proxy and routes the packet tunnel's settings changes
    // to it. A failed start leaves nothing started.
    [[nodiscard]] boost::system::error_code Start();
    // Stops the proxy, then the packet tunnel; nothing when not started.
    void Stop(int reason);
    [[nodiscard]] bool IsStarted() const { return m_proxy != nullptr; }
    [[nodiscard]] provider::TransparentProxyProvider* Proxy() { return m_proxy.get(); }

private:
    provider::FlowBridge& m_bridge;
    PacketTunnel m_packetTunnel;
    TransparentProxyOptions m_options;
    std::unique_ptr<provider::TransparentProxyProvider> m_proxy;
};

// The relay's bridge behind the flow-bridge interface and the stage over the packet-tunnel provider.
class ServiceProviderSide {
public:
    ServiceProviderSide(provider::PacketProviderWrapper& relayBridge, provider::PacketTunnelProvider& packetTunnel,
                        TransparentProxyOptions options);
    ~ServiceProviderSide();
    [[nodiscard]] boost::system::error_code Start() { return m_stage->Start(); }
    // The transparent proxy, then the packet tunnel.
    void Stop(int reason) { m_stage->Stop(reason); }
    // The started transparent proxy (null otherwise).
    [[nodiscard]] provider::TransparentProxyProvider* Proxy() { return m_stage->Proxy(); }

private:
    std::unique_ptr<provider::FlowBridge> m_bridge;
    std::unique_ptr<TransparentProxyStage> m_stage;
};

// The service's provider side once the provider relay is attached: the relay's bridge and its
// started packet-tunnel provider, with the transparent proxy started after it. Null, with the
// reason traced and in error, when the proxy could not start.
std::unique_ptr<ServiceProviderSide> StartTransparentProxyAfterPacketTunnel(
    provider::PacketProviderWrapper& relayBridge, provider::PacketTunnelProvider& packetTunnel,
    TransparentProxyOptions options, boost::system::error_code& error);

}  // namespace veyra::wiring
