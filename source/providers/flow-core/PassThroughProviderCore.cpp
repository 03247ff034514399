#include "providers/flow-core/PassThroughProviderCore.h"

#include <boost/asio/post.hpp>

#include "logging/TraceLog.h"

namespace veyra::provider {

namespace {
std::string Text(const boost::asio::ip::address& address, uint16_t port) {
    return address.to_string() + ":" + std::to_string(port);
}
}  // namespace

std::shared_ptr<PassThroughProviderCore> PassThroughProviderCore::Create(Dependencies dependencies) {
    return std::shared_ptr<PassThroughProviderCore>(new PassThroughProviderCore(std::move(dependencies)));
}

int32_t PassThroughProviderCore::GetPid(uint8_t protocol, const boost::asio::ip::address& localAddress,
                                        uint16_t localPort, const boost::asio::ip::address& remoteAddress,
                                        uint16_t remotePort) {
    platform::SocketPair pair;
    pair.protocol = protocol;
    pair.localAddress = localAddress;
    pair.localPort = localPort;
    pair.remoteAddress = remoteAddress;
    pair.remotePort = remotePort;
    return m_deps.bridge->getPid(pair);
}

uint32_t PassThroughProviderCore::adjustActionForTunnelInterface(uint32_t action, bool failOpen) {
    const auto tunnel = m_deps.resolvedTunnelInterface ? m_deps.resolvedTunnelInterface() : std::nullopt;
    if (tunnel) return action;
    m_deps.bridge->handleNoPacketTunnelInterface();
    // An unknown action is relayed like a captured one, so it follows the same rule.
    if (action == 2 || action == 3) return action;
    return failOpen ? 2 : 3;
}

OutboundBinding PassThroughProviderCore::BindingFor(uint32_t action) {
    OutboundBinding binding;
    binding.mark = m_deps.agentMark;
    if (action == 2) return binding;
    const auto tunnel = m_deps.storedTunnelInterface ? m_deps.storedTunnelInterface() : std::nullopt;
    if (tunnel)
        binding.device = *tunnel;
    else
        VEYRA_TRACE(logging::eLogWarning, "%s", "Tun interface not set - sending direct");
    return binding;
}

bool PassThroughProviderCore::handleNewTCPFlow(TcpFlow flow) {
    const std::string remoteText = Text(flow.remote.address(), flow.remote.port());
    VEYRA_TRACE(logging::eLogDebug, "provider core will start new TCP flow: %lld, remote: %s, description: %s",
                static_cast<long long>(flow.flowId), remoteText.c_str(),
                Text(flow.local.address(), flow.local.port()).c_str());
    const int32_t pid = GetPid(6, flow.local.address(), flow.local.port(), flow.remote.address(), flow.remote.port());
    VEYRA_TRACE(logging::eLogDebug, "provider core found pid %d for flow, flow: %lld", pid,
                static_cast<long long>(flow.flowId));
    m_deps.bridge->sendFlowInfo(pid, "", "");

    const FlowDecision decision = m_deps.bridge->evalEndpoint(flow.remote.address().to_string(),
                                                              std::to_string(flow.remote.port()), flow.flowId, pid);
    const uint32_t action = adjustActionForTunnelInterface(decision.bypass, decision.failOpen);
    VEYRA_TRACE(logging::eLogDebug, "Bypass TCP flow %lld decision for %s  and pid %d is %u with remoteIp %s.",
                static_cast<long long>(flow.flowId), remoteText.c_str(), pid, action, decision.remoteIp.c_str());

    boost::asio::ip::tcp::endpoint target = flow.remote;
    if (!decision.remoteIp.empty()) {
        boost::system::error_code bad;
        const auto rewritten = boost::asio::ip::make_address(decision.remoteIp, bad);
        if (!bad) target = {rewritten, flow.remote.port()};
    }
    const int64_t flowId = flow.flowId;
    if (action == 3) {
        VEYRA_TRACE(logging::eLogInfo, "%s", "TCP block mode.");
        // Both sides are closed at once: the application sees its connection reset.
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(std::move(flow.socket));
        boost::asio::post(m_deps.queue, [socket] {
            boost::system::error_code ignored;
            socket->set_option(boost::asio::socket_base::linger(true, 0), ignored);
            socket->close(ignored);
        });
        VEYRA_TRACE(logging::eLogDebug, "provider core will handle TCP flow: %lld: true",
                    static_cast<long long>(flowId));
        return true;
    }
    if (action == 1)
        VEYRA_TRACE(logging::eLogInfo, "%s", "TCP Normal mode");
    else if (action == 2)
        VEYRA_TRACE(logging::eLogInfo, "%s", "TCP passthrough mode.");
    else
        VEYRA_TRACE(logging::eLogError, "Unknown action %u on remoteEndpoint.", action);

    auto copier = TcpFlowCopier::Create(std::move(flow.socket), target, BindingFor(action), pid);
    copier->SetFlowSocketRegistry(m_deps.bridge);
    boost::asio::post(m_deps.queue, [self = shared_from_this(), copier, flowId] {
        self->m_tcpFlowCopiers[copier->identifier()] = copier;
        self->m_tcpCount = self->m_tcpFlowCopiers.size();
        copier->SetDelegate(std::static_pointer_cast<TcpFlowCopierDelegate>(self));
        copier->Start();
        VEYRA_TRACE(logging::eLogDebug, "provider core did start TCP flow: %lld, copier: %s",
                    static_cast<long long>(flowId), copier->logID().c_str());
    });
    VEYRA_TRACE(logging::eLogDebug, "provider core will handle TCP flow: %lld: true", static_cast<long long>(flowId));
    return true;
}

UdpRoute PassThroughProviderCore::DecideUdp(const UdpFlow& flow, int32_t pid, const Bytes& datagram,
                                            const boost::asio::ip::udp::endpoint& remote) {
    const FlowDecision decision = m_deps.bridge->evalUdpEndpoint(
        datagram.data(), datagram.size(), remote.address().to_string(), std::to_string(remote.port()), flow.flowId, pid,
        flow.local.address().to_string(), std::to_string(flow.local.port()));
    UdpRoute route;
    route.action = adjustActionForTunnelInterface(decision.bypass, decision.failOpen);
    route.target = remote;
    if (!decision.remoteIp.empty()) {
        boost::system::error_code bad;
        const auto rewritten = boost::asio::ip::make_address(decision.remoteIp, bad);
        if (!bad) route.target = {rewritten, remote.port()};
    }
    if (route.action != 1 && route.action != 2 && route.action != 3) {
        VEYRA_TRACE(logging::eLogWarning, "Unknown bypass %u on remoteEndpoint.", route.action);
        route.action = 2;
    }
    route.binding = BindingFor(route.action);
    VEYRA_TRACE(logging::eLogDebug, "Bypass UDP flow %lld decision for %s and pid %d is %u with remoteIp %s.",
                static_cast<long long>(flow.flowId), Text(remote.address(), remote.port()).c_str(), pid, route.action,
                decision.remoteIp.c_str());
    return route;
}

bool PassThroughProviderCore::handleNewUDPFlow(UdpFlow flow) {
    VEYRA_TRACE(logging::eLogDebug, "provider core will start new UDP flow: %lld, remote: %s, description: %s",
                static_cast<long long>(flow.flowId),
                flow.remote ? Text(flow.remote->address(), flow.remote->port()).c_str() : "",
                Text(flow.local.address(), flow.local.port()).c_str());
    int32_t pid = -1;
    if (flow.remote)
        pid = GetPid(17, flow.local.address(), flow.local.port(), flow.remote->address(), flow.remote->port());
    m_deps.bridge->sendFlowInfo(pid, "", "");

    std::weak_ptr<PassThroughProviderCore> weak = shared_from_this();
    const UdpFlow shared{flow.flow, flow.local, flow.remote, flow.flowId};
    auto decide = [weak, shared, pid](const Bytes& datagram, const boost::asio::ip::udp::endpoint& remote, bool) {
        auto self = weak.lock();
        if (!self) return UdpRoute{3, remote, {}};
        return self->DecideUdp(shared, pid, datagram, remote);
    };
    FlowBridge* bridge = m_deps.bridge;
    const auto local = flow.local;
    auto filter = [bridge, local](Bytes& data, boost::asio::ip::udp::endpoint& sender) {
        const DnsDelivery delivery = bridge->handleInboundDnsData(
            data.data(), data.size(), sender.address().to_string(), std::to_string(sender.port()),
            local.address().to_string(), std::to_string(local.port()));
        if (!delivery.dnsData.Empty())
            data.assign(delivery.dnsData.Data(), delivery.dnsData.Data() + delivery.dnsData.Size());
        if (!delivery.deNatIp.empty()) {
            boost::system::error_code bad;
            const auto address = boost::asio::ip::make_address(delivery.deNatIp, bad);
            if (!bad) sender = {address, sender.port()};
        }
    };
    auto copier = UdpFlowCopier::Create(m_deps.queue, flow.flow, flow.local, std::move(decide), std::move(filter),
                                        m_deps.udpLimits);
    copier->SetFlowSocketRegistry(m_deps.bridge, pid);
    const int64_t flowId = flow.flowId;
    boost::asio::post(m_deps.queue, [self = shared_from_this(), copier, flowId] {
        self->m_udpFlowCopiers[copier->identifier()] = copier;
        self->m_udpCount = self->m_udpFlowCopiers.size();
        copier->SetDelegate(std::static_pointer_cast<UdpFlowCopierDelegate>(self));
        copier->Start();
        VEYRA_TRACE(logging::eLogDebug, "provider core did start UDP flow: %lld, local: %s, copier: %s",
                    static_cast<long long>(flowId),
                    Text(copier->localEndpoint().address(), copier->localEndpoint().port()).c_str(),
                    copier->logID().c_str());
    });
    VEYRA_TRACE(logging::eLogDebug, "provider core will handle UDP flow: %lld: true", static_cast<long long>(flowId));
    return true;
}

void PassThroughProviderCore::didStop(TcpFlowCopier& copier, const boost::system::error_code& error) {
    m_tcpFlowCopiers.erase(copier.identifier());
    m_tcpCount = m_tcpFlowCopiers.size();
    VEYRA_TRACE(logging::eLogDebug, "provider core did stop TCP flow, copier: %s, %s", copier.logID().c_str(),
                error ? ("error: " + std::string(error.category().name()) + " " + std::to_string(error.value()) + " " +
                         error.message())
                            .c_str()
                      : "EOF");
}

void PassThroughProviderCore::didStop(UdpFlowCopier& copier, const boost::system::error_code& error) {
    m_udpFlowCopiers.erase(copier.identifier());
    m_udpCount = m_udpFlowCopiers.size();
    VEYRA_TRACE(logging::eLogDebug, "provider core did stop UDP flow, copier: %s, %s", copier.logID().c_str(),
                error ? ("error: " + std::string(error.category().name()) + " " + std::to_string(error.value()) + " " +
                         error.message())
                            .c_str()
                      : "EOF");
}

void PassThroughProviderCore::stop(std::function<void()> completion) {
    VEYRA_TRACE(logging::eLogDebug, "%s", "provider core will stop");
    boost::asio::post(m_deps.queue, [self = shared_from_this(), completion = std::move(completion)] {
        auto tcp = std::move(self->m_tcpFlowCopiers);
        self->m_tcpFlowCopiers.clear();
        for (auto& [id, copier] : tcp) {
            copier->SetDelegate({});
            copier->Stop({}, false);
        }
        auto udp = std::move(self->m_udpFlowCopiers);
        self->m_udpFlowCopiers.clear();
        for (auto& [id, copier] : udp) {
            copier->SetDelegate({});
            copier->Stop({}, false);
        }
        self->m_tcpCount = 0;
        self->m_udpCount = 0;
        VEYRA_TRACE(logging::eLogDebug, "%s", "provider core did stop");
        if (completion) completion();
    });
}

std::size_t PassThroughProviderCore::TcpCopierCount() { return m_tcpCount; }
std::size_t PassThroughProviderCore::UdpCopierCount() { return m_udpCount; }

}  // namespace veyra::provider
