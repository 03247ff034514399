/*
 * Brings the transparent proxy up over a packet tunnel that already runs, and takes both down in
 * order. The stage owns the proxy and reaches the tunnel only through callables, which
 * ServiceProviderSide fills with calls on the real provider. A set m_proxy is the sole record of
 * being started: Start sets it last among the steps that can fail, and Stop clears it, so a
 * repeated Stop does nothing.
 */
#include "veyra_us/component-wiring/ServiceProviderSide.h"

#include <utility>

#include "logging/TraceLog.h"
#include "netbind/AgentSocketMark.h"
#include "providers/flow-core/FlowBridge.h"
#include "providers/packet-tunnel/PacketTunnelProvider.h"
#include "providers/transparent-proxy/TransparentProxyProvider.h"

namespace veyra::wiring {

TransparentProxyStage::TransparentProxyStage(provider::FlowBridge& bridge, PacketTunnel packetTunnel,
                                             TransparentProxyOptions options)
    : m_bridge(bridge), m_packetTunnel(std::move(packetTunnel)), m_options(std::move(options)) {}

TransparentProxyStage::~TransparentProxyStage() { Stop(0); }

boost::system::error_code TransparentProxyStage::Start() {
    if (m_proxy) return boost::system::errc::make_error_code(boost::system::errc::already_connected);
    // Before any listener or rule exists: the copiers' and the agent's own connections must pass.
    platform::SetAgentSocketMark(m_options.interception.agentMark);

    provider::TransparentProxyProvider::Dependencies deps;
    deps.bridge = &m_bridge;
    deps.rules = m_options.rules;
    deps.interception = m_options.interception;
    deps.failOpen = m_options.failOpen;
    deps.kernelPass = m_options.kernelPass;
    deps.loops = m_options.loops;
    // Both names come from the same query of the tunnel. The callable is copied, not moved,
    // because m_packetTunnel stays in use until Stop.
    deps.resolvedTunnelInterface = m_packetTunnel.tunnelInterface;
    deps.storedTunnelInterface = m_packetTunnel.tunnelInterface;
    auto proxy = std::make_unique<provider::TransparentProxyProvider>(std::move(deps));
    // The proxy stays local until it has started: on failure it is destroyed here, m_proxy remains
    // null and Start may be called again.
    if (const auto error = proxy->StartProxy()) {
        VEYRA_TRACE(logging::eLogError, "The transparent proxy could not start: %s", error.message().c_str());
        return error;
    }
    m_proxy = std::move(proxy);
    if (m_packetTunnel.setTunnelSettingsHandler)
        m_packetTunnel.setTunnelSettingsHandler(&provider::TransparentProxyProvider::ChangeTunnelSettings);
    return {};
}

void TransparentProxyStage::Stop(int reason) {
    if (!m_proxy) return;
    // Taken out before the proxy stops, so that a settings change is no longer routed to a proxy
    // on its way down.
    if (m_packetTunnel.setTunnelSettingsHandler) m_packetTunnel.setTunnelSettingsHandler(nullptr);
    m_proxy->StopProxy(reason);
    m_proxy.reset();
    if (m_packetTunnel.stopTunnel) m_packetTunnel.stopTunnel(reason);
}

ServiceProviderSide::ServiceProviderSide(provider::PacketProviderWrapper& relayBridge,
                                         provider::PacketTunnelProvider& packetTunnel, TransparentProxyOptions options)
    : m_bridge(std::make_unique<provider::WrapperFlowBridge>(relayBridge)) {
    TransparentProxyStage::PacketTunnel tunnel;
    // These routines hold the packet tunnel by reference, so it must outlive this object, whose
    // destruction may still call StopTunnel.
    tunnel.tunnelInterface = [&packetTunnel] { return packetTunnel.TunnelInterface(); };
    tunnel.setTunnelSettingsHandler = [&packetTunnel](std::function<bool(bool, uint16_t)> handler) {
        packetTunnel.SetTunnelSettingsHandler(std::move(handler));
    };
    tunnel.stopTunnel = [&packetTunnel](int reason) { packetTunnel.StopTunnel(reason); };
    m_stage = std::make_unique<TransparentProxyStage>(*m_bridge, std::move(tunnel), std::move(options));
}

// The stage goes before the bridge, because its destructor may stop a proxy that still points to
// the bridge.
ServiceProviderSide::~ServiceProviderSide() { m_stage.reset(); }

std::unique_ptr<ServiceProviderSide> StartTransparentProxyAfterPacketTunnel(
    provider::PacketProviderWrapper& relayBridge, provider::PacketTunnelProvider& packetTunnel,
    TransparentProxyOptions options, boost::system::error_code& error) {
    auto side = std::make_unique<ServiceProviderSide>(relayBridge, packetTunnel, std::move(options));
    error = side->Start();
    // Destroying the side does not stop the packet tunnel here, as Stop returns early without a
    // proxy. The tunnel is still running and the caller has to stop it.
    if (error) return nullptr;
    return side;
}

}  // namespace veyra::wiring
