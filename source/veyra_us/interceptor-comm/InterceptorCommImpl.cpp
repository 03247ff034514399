// Creation, the channel's run loop and the dispatch of provider-to-core commands.

#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"

#include <cstring>
#include <thread>

#include "kcomm/CommandPayloads.h"
#include "kcomm/InterceptorCommNxt.h"
#include "logging/PacketTrace.h"
#include "logging/TraceLog.h"
#include "netbind/AgentSocketMark.h"
#include "netbind/InterfaceBinder.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/packet_us/PacketHeaders.h"
#include "veyra_us/interceptor-comm/RoutingLogQueue.h"
#include "veyra_us/orchestrator/ConfigAccess.h"

namespace veyra {

using boost::system::error_code;
using logging::eLogCritical;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogWarning;

// Carries commands between the core and the provider side and acts on those that arrive. Create
// must come first, then Initialize, which subscribes the object to configuration events and ended
// processes; Run then blocks in the channel until Stop. Arriving commands are drained by
// HandleAvailableCommands, which passes them one at a time to HandleAvailableCmd; that routes
// packets to the connection manager, questions to the bypass component and the rest to their
// handlers. Answers go back through SendCommand. Peers are looked up for each command, and an
// absent one leaves its part undone.
std::shared_ptr<InterceptorCommImpl> InterceptorCommImpl::Create(InterceptorCommDeps deps) {
    return std::shared_ptr<InterceptorCommImpl>(new InterceptorCommImpl(std::move(deps)));
}

InterceptorCommImpl::InterceptorCommImpl(InterceptorCommDeps deps) : m_deps(std::move(deps)) {}

InterceptorCommImpl::~InterceptorCommImpl() {
    // The queue may not exist, so it is stopped only when Get returns one.
    if (auto queue = m_routingLogQueue.Get()) queue->Stop();
}

std::string InterceptorCommImpl::ConfigValue(const std::string& key, const std::string& defaultValue) const {
    return m_deps.config ? m_deps.config->GetConfigValue(key, defaultValue) : defaultValue;
}

bool InterceptorCommImpl::BoolConfig(const std::string& key, bool defaultValue) const {
    return m_deps.config ? m_deps.config->GetBoolConfig(key, defaultValue) : defaultValue;
}

void InterceptorCommImpl::Sleep(std::chrono::milliseconds duration) const {
    if (m_deps.sleep) {
        m_deps.sleep(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

// Only differences between two results are meaningful. The default steady clock does not jump when
// the wall clock is set, and a supplied clock has to return points of the same type.
std::chrono::steady_clock::time_point InterceptorCommImpl::Now() const {
    return m_deps.now ? m_deps.now() : std::chrono::steady_clock::now();
}

std::string InterceptorCommImpl::GetAgentType() const { return ConfigValue("agentType", "veyr-agent"); }

error_code InterceptorCommImpl::BindToTunnelInterface(int socket) const {
    const std::string name = platform::GetTunnelInterfaceName();
    // Never let a socket meant for the tunnel leave through another interface. It is the agent's own
    // socket: marked, so that the interception lets it use the tunnel device.
    error_code error =
        name.empty() ? error_code(ENODEV, boost::system::system_category()) : platform::ApplyAgentSocketMark(socket);
    // Binding is tried only once the mark is applied. With an empty interface name the error is
    // already ENODEV here, so neither step runs and the binder never gets an empty name. On
    // failure the socket is not closed here; that stays with the caller.
    if (!error) error = platform::GetInterfaceBinder()->BindToInterface(socket, name);
    if (error) {
        VEYRA_TRACE(eLogError, "Failed to bind socket to tunnel interface '%s': %s", name.c_str(),
                    error.message().c_str());
    }
    return error;
}

error_code InterceptorCommImpl::Initialize() {
    VEYRA_TRACE(eLogInfo, "Initializing InterceptorComm");
    // shared_from_this needs an owning shared_ptr, which Create provides. This is why the
    // subscriptions are made here and not in the constructor, where the call would throw.
    const auto self = shared_from_this();
    if (m_deps.configEvents) {
        m_deps.configEvents->ConnectForwardPorts(std::static_pointer_cast<config::ForwardPortHandler>(self));
        m_deps.configEvents->ConnectCSSettings(std::static_pointer_cast<config::CSSettingsHandler>(self));
        m_deps.configEvents->ConnectSettingsUsedByUI(std::static_pointer_cast<config::SettingsUsedByUIHandler>(self));
    }
    if (m_deps.peers) {
        if (auto cache = m_deps.peers->GetIdentityCache()) {
            cache->ConnectProcessIdCleanup(std::static_pointer_cast<ProcessIdCleanupHandler_dsk>(self));
        }
    }
    return {};
}

error_code InterceptorCommImpl::Run() {
    if (!m_deps.channel) return util::MakeErrorCode(util::eNotInitialized);
    return m_deps.channel->Run();
}

// Only asks the channel to stop listening; it does not wait for Run to return on its own thread.
void InterceptorCommImpl::Stop() {
    if (m_deps.channel) m_deps.channel->StopListening();
}

error_code InterceptorCommImpl::SendCommand(uint32_t command, const util::AutoBuffer* payload) {
    if (!m_deps.channel) return util::MakeErrorCode(util::eNotInitialized);
    return m_deps.channel->SendCommand(static_cast<kcomm::Command>(command), payload);
}

std::vector<std::string> InterceptorCommImpl::GetApplicationPaths() const {
    // A null channel also ends at the empty list, because dynamic_cast of a null pointer gives
    // null.
    if (const auto* nxt = dynamic_cast<const app::InterceptorCommNxt*>(m_deps.channel.get()))
        return nxt->GetApplicationPaths();
    return {};
}

void InterceptorCommImpl::SetAppStartStatus(bool started) {
    // The in-process channel end hands the report to the provider's start wait.
    if (auto* nxt = dynamic_cast<app::InterceptorCommNxt*>(m_deps.channel.get())) nxt->SetAppStartStatus(started);
    // The callback runs after the channel end has its report, and also when the channel is absent
    // or of another type.
    if (onAppStartStatus) onAppStartStatus(started);
}

// An empty or unparsable setting returns before the lock is taken, so the address stored earlier
// stays in force. Parsing outside the lock keeps the exclusive section down to one assignment.
void InterceptorCommImpl::GetCloudProxyAddress() {
    const std::string text = ConfigValue("cloudProxy", "");
    if (text.empty()) return;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(text, error);
    if (error) return;
    std::unique_lock lock(m_cloudProxyLock);
    m_cloudProxy = util::IP::IpAddr_t(address);
}

// Returns a copy made under the shared lock, so the caller can use it while GetCloudProxyAddress
// replaces the member.
util::IP::IpAddr_t InterceptorCommImpl::CloudProxyAddress() const {
    std::shared_lock lock(m_cloudProxyLock);
    return m_cloudProxy;
}

void InterceptorCommImpl::DispatchPacket(util::AutoBuffer& packet, bool proxy) {
    util::IP::TracePacket(packet, "SQO");
    // Without peers the manager is null too, so past this check m_deps.peers can be used without
    // another test.
    auto manager = m_deps.peers ? m_deps.peers->GetVeyrConnectionManager() : nullptr;
    if (!manager) {
        VEYRA_TRACE(eLogError, "VeyrConnectionManager doesn't exist");
        return;
    }
    // The limit itself is still too small: an ordinary packet of 27 bytes is dropped and one of 28
    // goes on, while a proxy packet needs at least 40.
    const uint32_t limit = proxy ? 39 : 27;
    if (packet.Size() <= limit) {
        VEYRA_TRACE(eLogCritical, "Packet too small, only %d bytes", static_cast<int>(packet.Size()));
        return;
    }
    // The component may take the packet, or translate it in place for the tunnel.
    if (auto cdq = m_deps.peers->GetCDQComponent(); cdq && cdq->CheckViDodado(packet)) return;
    // An ordinary packet carries a default-constructed address. A proxy packet carries the same
    // value as long as no valid cloud proxy setting has been read.
    const auto error = manager->SendPacket(packet, proxy ? CloudProxyAddress() : util::IP::IpAddr_t());
    util::IP::TracePacket(packet, error ? "SDO" : "SNO");
}

void InterceptorCommImpl::HandleCheckDomainBypass(const util::AutoBuffer& payload) {
    // Every question is answered, also one too short to carry a name (with false flags), so that
    // the DNS answer the provider holds for it is released. Missing id bytes read as zero.
    kcomm::RoutingDecisionAnswer answer;
    // The payload is two id bytes followed by the name. A 12-byte payload gives a 10-byte name; a
    // 1-byte payload of 5 gives the id bytes 5 and 0 and no name. The id is copied byte for byte,
    // without reordering, so the provider gets back what it sent.
    uint8_t id[2] = {0, 0};
    for (uint32_t i = 0; i < 2 && i < payload.Size(); ++i) id[i] = payload.Data()[i];
    std::memcpy(&answer.requestId, id, sizeof id);
    const std::string domain =
        payload.Size() > 2
            ? util::AutoBuffer(payload.Data() + 2, payload.Size() - 2).ToString(payload.Size() - 2, false)
            : std::string();
    // Always-tunnel wins over bypass: when it is true the bypass question is not even asked, so
    // the answer never sets both. Never-resolve is independent and can accompany either.
    if (auto bypass = m_deps.peers ? m_deps.peers->GetBypassComponent() : nullptr; bypass && !domain.empty()) {
        answer.alwaysTunnel = bypass->IsAlwaysTunnelDomain(domain);
        // The snooped addresses are bypassed for every flow: only the policy's bypass domains.
        answer.bypass = !answer.alwaysTunnel && bypass->ShouldDomainAddressesBeBypassed(domain);
        answer.neverResolve = bypass->IsNeverResolveDomain(domain);
    }
    const auto reply = kcomm::MakeRoutingDecision(answer);
    (void)SendCommand(kcomm::eRoutingDecision, &reply);
}

// The payload is passed on by pointer or reference, and handlers may change it in place, so the
// caller must not rely on its contents afterwards.
void InterceptorCommImpl::HandleAvailableCmd(kcomm::Command command, util::AutoBuffer* payload) {
    if (payload == nullptr) {
        VEYRA_TRACE(eLogWarning, "Trying to handle null buffer of data");
        return;
    }
    switch (command) {
        case kcomm::eSendPacket:
            DispatchPacket(*payload, false);
            break;
        case kcomm::eSendProxyPacket:
            DispatchPacket(*payload, true);
            break;
        case kcomm::eAddProcessInfo_dsk:
            (void)AddProcessInfo_dsk(payload);
            break;
        case kcomm::eRemoveProcessInfo_dsk:
            (void)RemoveProcessInfo_dsk(payload);
            break;
        case kcomm::eHookInbound:
            if (auto cdq = m_deps.peers ? m_deps.peers->GetCDQComponent() : nullptr)
                cdq->HandleInboundHookReply(*payload);
            break;
        case kcomm::eInboundPacket:
            if (auto cdq = m_deps.peers ? m_deps.peers->GetCDQComponent() : nullptr)
                cdq->HandleInboundIpPacket(*payload);
            break;
        case kcomm::eIPsForDomain:
            AddSnoopedAddresses(payload);
            break;
        case kcomm::eCheckDomainBypass:
            HandleCheckDomainBypass(*payload);
            break;
        case kcomm::eCheckPIDBypass_dsk:
            HandleCheckPidBypass_dsk(payload);
            break;
        case kcomm::eDriverUnloadModified:
            DriverUnloadModified();
            break;
        case kcomm::eRoutingLog:
            HandleRoutingLog(*payload);
            break;
        case kcomm::eFlowLog:
            HandleFlowLog(*payload);
            break;
        // These stream commands are known but need no action here; listing them keeps them from
        // being logged as unknown by the default case.
        case kcomm::eStreamOpened:
        case kcomm::eStreamData:
        case kcomm::eStreamClosed:
            break;
        default:
            VEYRA_TRACE(eLogError, "Unknown command (%d) on queue", static_cast<int>(command));
            break;
    }
}

void InterceptorCommImpl::HandleAvailableCommands(const DequeueFn& dequeue) {
    kcomm::Command command = kcomm::eNoCommand;
    util::AutoBuffer payload;
    error_code error = dequeue(command, payload);
    // Only an empty queue on the first dequeue is traced. Later, running empty is the normal way
    // out of the loop, and any other error ends it as well.
    if (error == util::MakeErrorCode(util::eCommandQueueEmpty)) {
        VEYRA_TRACE_PACKET(eLogInfo, "Queue was empty");
        return;
    }
    while (!error) {
        VEYRA_TRACE_PACKET(eLogInfo, "Service dequeue cmd = %d, %s", static_cast<int>(command),
                           kcomm::CommandName(command));
        HandleAvailableCmd(command, &payload);
        // A fresh buffer for each command keeps bytes of the previous one, possibly rewritten by
        // its handler, out of the next dequeue.
        payload = util::AutoBuffer();
        error = dequeue(command, payload);
    }
}

}  // namespace veyra
