/*
 * Takes intercepted TCP and UDP flows, asks the bridge for their process and routing decision, and
 * relays them directly or bound to the tunnel device, or drops them. A TCP flow is decided once,
 * before its copier exists; a UDP flow gets its copier at once and is decided later, whenever the
 * copier asks about a datagram. DNS answers pass through the bridge on their way back, behind a
 * gate that closes at stop. The TCP copier map is guarded by a lock because flows arrive and end
 * on different threads, while the UDP map is touched only on the queue. Stopping closes the gate,
 * then ends the TCP copiers on their own executors, then the UDP ones on the queue.
 */
#include "providers/flow-core/PassThroughProviderCore.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>

#include "logging/TraceLog.h"

namespace veyra::provider {

namespace {
// An address's text in a buffer of its own, as address::to_string writes it, made only for the
// trace lines that name it (each new flow's way names its endpoints in several).
struct AddressText {
    // Tries inet_ntop into the member buffer first, which needs no heap string; a failed
    // conversion falls through to the library text, which snprintf cuts to the buffer rather than
    // overrunning it.
    explicit AddressText(const boost::asio::ip::address& address) {
        if (address.is_v4()) {
            const auto bytes = address.to_v4().to_bytes();
            if (::inet_ntop(AF_INET, bytes.data(), text, sizeof text) != nullptr) return;
        } else if (address.to_v6().scope_id() == 0) {
            const auto bytes = address.to_v6().to_bytes();
            if (::inet_ntop(AF_INET6, bytes.data(), text, sizeof text) != nullptr) return;
        }
        // A scoped IPv6 address names its interface: the library's own text.
        std::snprintf(text, sizeof text, "%s", address.to_string().c_str());
    }
    // Room for the longest IPv6 text with its terminator, plus an interface name and its separator
    // for a scoped address.
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
};
// "address:port".
struct EndpointText {
    EndpointText(const boost::asio::ip::address& address, uint16_t port) {
        std::snprintf(text, sizeof text, "%s:%u", AddressText(address).text, static_cast<unsigned>(port));
    }
    const char* c_str() const { return text; }
    // The six extra bytes hold the colon and up to five port digits, as in ":65535"; the
    // terminator is already counted in the address buffer.
    char text[sizeof(AddressText::text) + 6] = {};
};
// The result is a temporary that owns its characters, so c_str() on it is good only until the end
// of the full expression. Use it directly as a trace argument and never keep the pointer.
EndpointText Text(const boost::asio::ip::address& address, uint16_t port) { return EndpointText(address, port); }
// Stays an empty string when the decision does not replace the remote address, so the trace line
// can print it either way.
struct RemoteIpText {
    explicit RemoteIpText(const FlowDecision& decision) {
        if (decision.remoteIp) std::snprintf(text, sizeof text, "%s", AddressText(*decision.remoteIp).text);
    }
    const char* c_str() const { return text; }
    char text[sizeof(AddressText::text)] = {};
};
// Local is the application's end and remote the end it connects or sends to; swapping them would
// make the bridge look for the wrong socket.
platform::SocketPair MakePair(uint8_t protocol, const boost::asio::ip::address& localAddress, uint16_t localPort,
                              const boost::asio::ip::address& remoteAddress, uint16_t remotePort, uint32_t inode,
                              uint32_t uid) {
    platform::SocketPair pair;
    pair.protocol = protocol;
    pair.localAddress = localAddress;
    pair.localPort = localPort;
    pair.remoteAddress = remoteAddress;
    pair.remotePort = remotePort;
    pair.inode = inode;
    pair.uid = uid;
    return pair;
}
}  // namespace

// The object must be owned by a shared_ptr from the start, since the hooks, filters and posted
// tasks below call shared_from_this().
std::shared_ptr<PassThroughProviderCore> PassThroughProviderCore::Create(Dependencies dependencies) {
    return std::shared_ptr<PassThroughProviderCore>(new PassThroughProviderCore(std::move(dependencies)));
}

// The full owner lookup, used when a flow arrives without a pid; GetQuickPid is the bounded one.
int32_t PassThroughProviderCore::GetPid(uint8_t protocol, const boost::asio::ip::address& localAddress,
                                        uint16_t localPort, const boost::asio::ip::address& remoteAddress,
                                        uint16_t remotePort, uint32_t inode, uint32_t uid) {
    return m_deps.bridge->getPid(MakePair(protocol, localAddress, localPort, remoteAddress, remotePort, inode, uid));
}

std::optional<int32_t> PassThroughProviderCore::GetQuickPid(uint8_t protocol,
                                                            const boost::asio::ip::address& localAddress,
                                                            uint16_t localPort,
                                                            const boost::asio::ip::address& remoteAddress,
                                                            uint16_t remotePort, uint32_t inode, uint32_t uid) {
    // The quick look needs a known socket inode, and zero stands for none here. An empty result
    // does not mean that the flow has no owner, only that GetPid has to be asked.
    if (inode == 0) return std::nullopt;
    return m_deps.bridge->getQuickPid(
        MakePair(protocol, localAddress, localPort, remoteAddress, remotePort, inode, uid));
}

// Settles what a decision becomes while no tunnel interface can be resolved. With a tunnel the
// action is returned untouched. Without one, the bridge is told each time, Passthru and Drop stay
// as they are, and the rest depends on failOpen: Capture with failOpen true becomes Passthru, with
// failOpen false it becomes Drop.
config::RouterAction PassThroughProviderCore::adjustActionForTunnelInterface(config::RouterAction action,
                                                                             bool failOpen) {
    const auto tunnel = m_deps.resolvedTunnelInterface ? m_deps.resolvedTunnelInterface() : std::nullopt;
    if (tunnel) return action;
    m_deps.bridge->handleNoPacketTunnelInterface();
    // An unknown action is relayed like a captured one, so it follows the same rule.
    if (action == config::eActionPassthru || action == config::eActionDrop) return action;
    return failOpen ? config::eActionPassthru : config::eActionDrop;
}

// Builds the socket options for an outbound connection. The agent's mark is set for every action,
// a device only for actions other than Passthru. The device comes from the stored interface, not
// the resolved one that adjustActionForTunnelInterface asks about, so it can be absent even after
// that check passed; the binding then carries the mark alone.
OutboundBinding PassThroughProviderCore::BindingFor(config::RouterAction action) {
    OutboundBinding binding;
    binding.mark = m_deps.agentMark;
    if (action == config::eActionPassthru) return binding;
    const auto tunnel = m_deps.storedTunnelInterface ? m_deps.storedTunnelInterface() : std::nullopt;
    if (tunnel)
        binding.device = *tunnel;
    else
        VEYRA_TRACE(logging::eLogWarning, "%s", "Tun interface not set - sending direct");
    return binding;
}

// Tells whether an endpoint is one of the proxy's own listening sockets, which must not be relayed
// to. Protocol 6 checks the TCP listeners and any other value the UDP ones. The port has to match
// in each case.
bool PassThroughProviderCore::IsOwnListener(const boost::asio::ip::address& address, uint16_t port,
                                            uint8_t protocol) const {
    // An IPv4 address given as IPv6 (::ffff:a.b.c.d) is the same address.
    const auto plain =
        address.is_v6() && address.to_v6().is_v4_mapped()
            ? boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()))
            : address;
    // An unspecified destination matches on the port alone, because connecting to it reaches the
    // local host and so may reach a listener bound to a specific local address.
    if (protocol == 6) {
        for (const auto& listener : m_deps.tcpListeners)
            if (listener.port() == port && (listener.address() == plain || plain.is_unspecified())) return true;
    } else {
        for (const auto& listener : m_deps.udpListeners)
            if (listener.port() == port && (listener.address() == plain || plain.is_unspecified())) return true;
    }
    return false;
}

// Hands one DNS answer to the bridge and arranges for deliver to be called with the bytes to pass
// on, either during this call or later. Both the TCP hook and the UDP filter end here, with
// protocol 6 and 17 respectively.
void PassThroughProviderCore::HoldDnsAnswer(
    Bytes answer, const boost::asio::ip::address& sender, uint16_t senderPort, const boost::asio::ip::address& local,
    uint16_t localPort, int protocol, std::function<void(Bytes, std::optional<boost::asio::ip::address>)> deliver) {
    auto hold = m_deps.bridge->handleInboundDnsData(
        answer.data(), answer.size(), sender, senderPort, local, localPort, protocol,
        [deliver, gate = m_gate](util::AutoBuffer data, std::optional<boost::asio::ip::address> deNatIp) {
            // The lock is held across deliver, not just for the test. As stop() closes the gate
            // under the same lock, it waits for a delivery in progress, and none can begin after
            // it. Code reached from deliver must therefore not take this lock again.
            std::lock_guard lock(gate->lock);
            if (!gate->open) return;
            // Empty data is still passed on as empty Bytes, so that the receiver learns that the
            // answer is settled and there is nothing to deliver.
            deliver(data.Empty() ? Bytes{} : Bytes(data.Data(), data.Data() + data.Size()), std::move(deNatIp));
        });
    // No hold means that nothing is left waiting, so no timer is needed.
    if (!hold) return;
    // The answer waits for its decision off the queue; the timer lets it go as it came.
    auto timer = std::make_shared<boost::asio::steady_timer>(m_deps.queue, m_deps.dnsDecisionWait);
    // The handler owns the timer, because destroying a timer cancels its wait, and it owns the
    // hold until the wait is over. The error code is ignored on purpose of the hold: a cancelled
    // wait expires it just as an elapsed one does.
    timer->async_wait([timer, hold](const boost::system::error_code&) { hold->Expire(); });
}

// Builds the callbacks a TCP copier uses to show its data to the bridge. targetPort is the port
// the application connected to; a rewritten address keeps that port, so the test for 53 holds for
// the real target too.
TcpFlowHooks PassThroughProviderCore::MakeTcpHooks(int32_t pid, uint16_t targetPort) {
    TcpFlowHooks hooks;
    // The outbound check learns proxies from a flow's first chunk and follows DNS questions over
    // TCP; the later chunks of other flows tell it nothing.
    hooks.checkEveryChunk = targetPort == 53;
    // The connection's own address matters to the DNS hooks alone.
    hooks.localEndpoint = targetPort == 53;
    // Captured as a plain pointer, so the bridge has to outlive every copier that carries these
    // hooks.
    FlowBridge* bridge = m_deps.bridge;
    hooks.checkOutbound = [bridge, pid](const Bytes& data, bool firstData, const boost::asio::ip::tcp::endpoint& local,
                                        const boost::asio::ip::tcp::endpoint& remote) {
        return bridge->checkOutboundData(data.data(), data.size(), remote, pid, local, firstData);
    };
    // A strong reference would form a cycle, as the core's map owns the copier and the copier owns
    // its hooks. If the core is already gone, the message is delivered unchanged instead of being
    // lost.
    std::weak_ptr<PassThroughProviderCore> weak = shared_from_this();
    hooks.inboundDns = [weak](Bytes message, const boost::asio::ip::tcp::endpoint& local,
                              const boost::asio::ip::tcp::endpoint& remote, std::function<void(Bytes)> deliver) {
        auto self = weak.lock();
        if (!self) return deliver(std::move(message));
        self->HoldDnsAnswer(
            std::move(message), remote.address(), remote.port(), local.address(), local.port(), 6,
            [deliver](Bytes data, const std::optional<boost::asio::ip::address>&) { deliver(std::move(data)); });
    };
    return hooks;
}

// Builds the filter a UDP copier runs answers through. It holds the core weakly for the same
// reason as the TCP hooks, and passes data and sender through untouched once the core is gone.
UdpFlowCopier::InboundFilter PassThroughProviderCore::MakeUdpFilter(const boost::asio::ip::udp::endpoint& local) {
    std::weak_ptr<PassThroughProviderCore> weak = shared_from_this();
    return [weak, local](Bytes data, const boost::asio::ip::udp::endpoint& sender,
                         std::function<void(Bytes, boost::asio::ip::udp::endpoint)> deliver) {
        auto self = weak.lock();
        if (!self) return deliver(std::move(data), sender);
        self->HoldDnsAnswer(std::move(data), sender.address(), sender.port(), local.address(), local.port(), 17,
                            [sender, deliver](Bytes answer, const std::optional<boost::asio::ip::address>& deNatIp) {
                                // Only the address is replaced; the port stays the sender's. An
                                // answer from port 53 is thus still shown as coming from port 53,
                                // which an application matching answers to the endpoint it asked
                                // relies on.
                                deliver(std::move(answer),
                                        deNatIp ? boost::asio::ip::udp::endpoint(*deNatIp, sender.port()) : sender);
                            });
    };
}

// Decides a TCP flow and either resets it or starts a copier for it. It returns true on every
// path, including refusal and drop, because the flow has been dealt with and the caller must not
// handle it further.
bool PassThroughProviderCore::handleNewTCPFlow(TcpFlow flow) {
    if (IsOwnListener(flow.remote.address(), flow.remote.port(), 6)) {
        // A connection straight to a listener would be relayed to the listener again, and so on.
        VEYRA_TRACE(logging::eLogWarning, "TCP flow %lld to the proxy's own listener %s refused",
                    static_cast<long long>(flow.flowId), Text(flow.remote.address(), flow.remote.port()).c_str());
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(std::move(flow.socket));
        boost::asio::post(socket->get_executor(), [socket] {
            boost::system::error_code ignored;
            // Linger on with a time of zero makes close() send a reset instead of an orderly end.
            // It has to be set before the close, and both run on the socket's own executor.
            socket->set_option(boost::asio::socket_base::linger(true, 0), ignored);
            socket->close(ignored);
        });
        return true;
    }
    VEYRA_TRACE(logging::eLogDebug, "provider core will start new TCP flow: %lld, remote: %s, description: %s",
                static_cast<long long>(flow.flowId), Text(flow.remote.address(), flow.remote.port()).c_str(),
                Text(flow.local.address(), flow.local.port()).c_str());
    // A pid of -2 asks for the lookup to be made here. Any other value, -1 included, is taken as
    // the caller's result and is not looked up again.
    const int32_t pid =
        flow.pid != -2 ? flow.pid
                       : GetPid(6, flow.local.address(), flow.local.port(), flow.remote.address(), flow.remote.port());
    VEYRA_TRACE(logging::eLogDebug, "provider core found pid %d for flow, flow: %lld", pid,
                static_cast<long long>(flow.flowId));
    m_deps.bridge->sendFlowInfo(pid, boost::asio::ip::address_v4::any(), 0);

    const FlowDecision decision = m_deps.bridge->evalEndpoint(flow.remote, flow.flowId, pid);
    config::RouterAction action = adjustActionForTunnelInterface(decision.action, decision.failOpen);
    VEYRA_TRACE(logging::eLogDebug, "Bypass TCP flow %lld decision for %s  and pid %d is %u with remoteIp %s.",
                static_cast<long long>(flow.flowId), Text(flow.remote.address(), flow.remote.port()).c_str(), pid,
                action, RemoteIpText(decision).c_str());

    boost::asio::ip::tcp::endpoint target = flow.remote;
    // A decision can replace the address but not the port: a flow to port 443 still goes to port
    // 443 at the new address.
    if (decision.remoteIp) target = {*decision.remoteIp, flow.remote.port()};
    const int64_t flowId = flow.flowId;
    // The check at the top saw only the address the application asked for. The decision may have
    // put a listener's address in its place, which would loop in the same way, so the final target
    // is checked again.
    if (action != config::eActionDrop && IsOwnListener(target.address(), target.port(), 6)) {
        VEYRA_TRACE(logging::eLogWarning, "TCP flow %lld rewritten to the proxy's own listener, blocked",
                    static_cast<long long>(flowId));
        action = config::eActionDrop;
    }
    if (action == config::eActionDrop) {
        VEYRA_TRACE(logging::eLogInfo, "%s", "TCP block mode.");
        // Both sides are closed at once: the application sees its connection reset.
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(std::move(flow.socket));
        boost::asio::post(socket->get_executor(), [socket] {
            boost::system::error_code ignored;
            socket->set_option(boost::asio::socket_base::linger(true, 0), ignored);
            socket->close(ignored);
        });
        VEYRA_TRACE(logging::eLogDebug, "provider core will handle TCP flow: %lld: true",
                    static_cast<long long>(flowId));
        return true;
    }
    if (action == config::eActionCapture)
        VEYRA_TRACE(logging::eLogInfo, "%s", "TCP Normal mode");
    else if (action == config::eActionPassthru)
        VEYRA_TRACE(logging::eLogInfo, "%s", "TCP passthrough mode.");
    else
        VEYRA_TRACE(logging::eLogError, "Unknown action %u on remoteEndpoint.", action);

    // Only Capture, Passthru or an unknown action gets this far. An unknown one is bound to the
    // tunnel device like Capture, since BindingFor leaves the device out for Passthru alone.
    auto copier = TcpFlowCopier::Create(std::move(flow.socket), target, BindingFor(action), pid,
                                        MakeTcpHooks(pid, flow.remote.port()), m_deps.tcpLimits);
    copier->SetBudget(std::move(flow.budget));
    copier->SetFlowSocketRegistry(m_deps.bridge, flow.uid);
    copier->SetDelegate(std::static_pointer_cast<TcpFlowCopierDelegate>(shared_from_this()));
    {
        // stop() sets m_stopped and takes the map under this same lock. A copier is therefore
        // either in the map that stop() empties or sees the flag here; testing the flag outside
        // the lock would let one slip in between and keep running.
        std::lock_guard lock(m_tcpLock);
        if (m_stopped) {
            // Decided while the core stopped: the copier never starts (its sockets close with it).
            copier->SetDelegate({});
            return true;
        }
        m_tcpFlowCopiers[copier->identifier()] = copier;
        m_tcpCount = m_tcpFlowCopiers.size();
    }
    // Flows can be handled on several threads at once; the exchange lets just one of them post the
    // watch, and only when the flow really uses the tunnel.
    if (copier->IsTunnelled() && m_deviceLook && !m_deviceWatched.exchange(true))
        boost::asio::post(m_deps.queue, [self = shared_from_this()] { self->WatchTunnelDevice(); });
    // Started at once when decided on the copier's own thread (the listener's), else posted there.
    boost::asio::dispatch(copier->Executor(), [copier, flowId] {
        copier->Start();
        VEYRA_TRACE(logging::eLogDebug, "provider core did start TCP flow: %lld, copier: %s",
                    static_cast<long long>(flowId), copier->logID().c_str());
    });
    VEYRA_TRACE(logging::eLogDebug, "provider core will handle TCP flow: %lld: true", static_cast<long long>(flowId));
    return true;
}

// Decides one datagram's destination for the copier. The order matters: the action is adjusted for
// a missing tunnel first, then unknown values are settled, then listeners are excluded, and the
// binding is made last from the final action.
UdpRoute PassThroughProviderCore::DecideUdp(const UdpFlow& flow, int32_t pid, const Bytes& datagram,
                                            const boost::asio::ip::udp::endpoint& remote) {
    const FlowDecision decision =
        m_deps.bridge->evalUdpEndpoint(datagram.data(), datagram.size(), remote, flow.flowId, pid, flow.local);
    UdpRoute route;
    route.action = adjustActionForTunnelInterface(decision.action, decision.failOpen);
    route.target = remote;
    if (decision.remoteIp) route.target = {*decision.remoteIp, remote.port()};
    if (route.action != config::eActionCapture && route.action != config::eActionPassthru &&
        route.action != config::eActionDrop) {
        VEYRA_TRACE(logging::eLogWarning, "Unknown bypass %u on remoteEndpoint.", route.action);
        // Reached only while a tunnel is present, since without one the adjustment has already
        // turned an unknown action into Passthru or Drop. The datagram then goes out directly,
        // with no device bound.
        route.action = config::eActionPassthru;
    }
    // Both the endpoint the application named and the one it was rewritten to are tested, as
    // sending to either could bring the datagram back to the proxy.
    if (route.action != config::eActionDrop && (IsOwnListener(remote.address(), remote.port(), 17) ||
                                                IsOwnListener(route.target.address(), route.target.port(), 17))) {
        VEYRA_TRACE(logging::eLogWarning, "UDP flow %lld to the proxy's own listener, dropped",
                    static_cast<long long>(flow.flowId));
        route.action = config::eActionDrop;
    }
    route.binding = BindingFor(route.action);
    VEYRA_TRACE(logging::eLogDebug, "Bypass UDP flow %lld decision for %s and pid %d is %u with remoteIp %s.",
                static_cast<long long>(flow.flowId), Text(remote.address(), remote.port()).c_str(), pid, route.action,
                RemoteIpText(decision).c_str());
    return route;
}

// Sets up a copier for a UDP flow without deciding anything yet: a UDP socket can send to many
// endpoints, so the decision is left to the decide callback. Returns true once the start is
// queued.
bool PassThroughProviderCore::handleNewUDPFlow(UdpFlow flow) {
    VEYRA_TRACE(logging::eLogDebug, "provider core will start new UDP flow: %lld, remote: %s, description: %s",
                static_cast<long long>(flow.flowId),
                flow.remote ? Text(flow.remote->address(), flow.remote->port()).c_str() : "",
                Text(flow.local.address(), flow.local.port()).c_str());
    // The lookup needs a remote endpoint to describe the socket pair. A flow marked -2 without one
    // gets -1, so the marker never reaches the bridge or the copier.
    int32_t pid = flow.pid == -2 ? -1 : flow.pid;
    if (flow.remote && flow.pid == -2)
        pid = GetPid(17, flow.local.address(), flow.local.port(), flow.remote->address(), flow.remote->port());
    m_deps.bridge->sendFlowInfo(pid, boost::asio::ip::address_v4::any(), 0);

    std::weak_ptr<PassThroughProviderCore> weak = shared_from_this();
    // The copy kept by the callback has no budget token. The copier is to release the token when
    // it stops, and a second reference in here would hold the flow's place for as long as the
    // callback exists.
    const UdpFlow shared{flow.flow, flow.local, flow.remote, flow.flowId, nullptr, pid, flow.uid};
    auto decide = [weak, shared, pid](const Bytes& datagram, const boost::asio::ip::udp::endpoint& remote, bool) {
        auto self = weak.lock();
        // With the core gone there is nobody to decide, so the datagram is dropped rather than
        // sent out by default.
        if (!self) return UdpRoute{config::eActionDrop, remote, {}};
        return self->DecideUdp(shared, pid, datagram, remote);
    };
    auto filter = MakeUdpFilter(flow.local);
    auto copier = UdpFlowCopier::Create(m_deps.queue, flow.flow, flow.local, std::move(decide), std::move(filter),
                                        m_deps.udpLimits);
    copier->SetBudget(std::move(flow.budget));
    copier->SetFlowSocketRegistry(m_deps.bridge, pid, flow.uid);
    const int64_t flowId = flow.flowId;
    // Registration and start are posted because the UDP map has no lock and belongs to the queue.
    // The entry and the delegate are in place before Start(), so a flow that fails at once is
    // removed again through didStop.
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

// Called by a copier that ended by itself. Erasing drops the map's reference, yet the trace below
// still reads the copier, so the caller must keep it alive for the whole call.
void PassThroughProviderCore::didStop(TcpFlowCopier& copier, const boost::system::error_code& error) {
    {
        std::lock_guard lock(m_tcpLock);
        m_tcpFlowCopiers.erase(copier.identifier());
        m_tcpCount = m_tcpFlowCopiers.size();
    }
    VEYRA_TRACE(logging::eLogDebug, "provider core did stop TCP flow, copier: %s, %s", copier.logID().c_str(),
                error ? ("error: " + std::string(error.category().name()) + " " + std::to_string(error.value()) + " " +
                         error.message())
                            .c_str()
                      : "EOF");
}

// Takes no lock: UDP copiers are created with the queue as their executor, and the map is used
// only there. The copier is read after the erase here as well.
void PassThroughProviderCore::didStop(UdpFlowCopier& copier, const boost::system::error_code& error) {
    m_udpFlowCopiers.erase(copier.identifier());
    m_udpCount = m_udpFlowCopiers.size();
    VEYRA_TRACE(logging::eLogDebug, "provider core did stop UDP flow, copier: %s, %s", copier.logID().c_str(),
                error ? ("error: " + std::string(error.category().name()) + " " + std::to_string(error.value()) + " " +
                         error.message())
                            .c_str()
                      : "EOF");
}

// Ends all flows and calls completion, if there is one, on the queue after the last copier has
// stopped. Returning from this call does not mean that the copiers have stopped. The captured self
// keeps the core alive until then.
void PassThroughProviderCore::stop(std::function<void()> completion) {
    VEYRA_TRACE(logging::eLogDebug, "%s", "provider core will stop");
    {
        std::lock_guard lock(m_gate->lock);
        m_gate->open = false;
    }
    // The copiers are moved out so that the lock is not held while they stop. The clear() is
    // needed because a moved-from map is not guaranteed to be empty.
    std::map<uint64_t, std::shared_ptr<TcpFlowCopier>> tcp;
    {
        std::lock_guard lock(m_tcpLock);
        m_stopped = true;
        tcp = std::move(m_tcpFlowCopiers);
        m_tcpFlowCopiers.clear();
        m_tcpCount = 0;
    }
    // Each TCP copier stops on its own executor; the UDP ones and completion follow on queue
    // once the last TCP copier has stopped.
    auto finish = [self = shared_from_this(), completion = std::move(completion)] {
        if (self->m_deviceLook) self->m_deviceLook->cancel();
        auto udp = std::move(self->m_udpFlowCopiers);
        self->m_udpFlowCopiers.clear();
        for (auto& [id, copier] : udp) {
            // Detached before Stop(), so the copier does not call back into didStop; the map is
            // already emptied at this point.
            copier->SetDelegate({});
            copier->Stop({}, false);
        }
        self->m_udpCount = 0;
        VEYRA_TRACE(logging::eLogDebug, "%s", "provider core did stop");
        if (completion) completion();
    };
    // One more than the number of copiers, for the call at the end of this function. With two
    // copivers the count starts at 3 and the last of three calls posts finish; with none it starts
    // at 1 and that final call posts it, so completion is not missed.
    auto remaining = std::make_shared<std::atomic<std::size_t>>(tcp.size() + 1);
    auto queue = m_deps.queue;
    auto oneStopped = [remaining, queue, finish = std::move(finish)]() mutable {
        // Every posted task has its own copy of finish, and only the one that brings the count to
        // zero moves its copy away.
        if (--*remaining == 0) boost::asio::post(queue, std::move(finish));
    };
    for (auto& entry : tcp) {
        boost::asio::post(entry.second->Executor(), [copier = entry.second, oneStopped]() mutable {
            copier->SetDelegate({});
            copier->Stop({}, false);
            oneStopped();
        });
    }
    oneStopped();
}

// The counts are read from separate counters because the maps may be used only under the lock or
// on the queue. A new UDP flow is counted once its posted start has run, not when it is accepted.
std::size_t PassThroughProviderCore::TcpCopierCount() { return m_tcpCount; }
std::size_t PassThroughProviderCore::UdpCopierCount() { return m_udpCount; }

}  // namespace veyra::provider
