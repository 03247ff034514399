/*
 * Forwards packets, flow questions and DNS answers to the PacketProvider of the process-wide
 * AppComm, and owns the thread on which the core's service runs. Each forwarding call fetches the
 * AppComm anew and, when there is none, falls back to a neutral result such as an undecided
 * decision, an empty buffer or false. Questions about socket owners go to a shared lookup instead
 * and need no AppComm. One mutex serialises starting, stopping and reading the started flag; the
 * forwarding calls do not take it.
 */
#include "providers/logic/PacketProviderWrapper.h"

#include <syslog.h>

#include "logging/TraceLog.h"
#include "sockowner/SocketOwnerLookup.h"

namespace veyra::provider {

PacketProviderWrapper::PacketProviderWrapper(const std::function<std::unique_ptr<AppComm>()>& makeAppComm) {
    // An empty factory also ends in the else branch, and the process then stays without an
    // AppComm. The installed AppComm outlives this wrapper, whose destructor only stops the
    // service.
    if (GetAppComm() == nullptr && makeAppComm) {
        ::syslog(LOG_NOTICE, "%s", "g_pAppComm is created");
        (void)InstallAppComm(makeAppComm());
    } else {
        ::syslog(LOG_NOTICE, "%s", "g_pAppComm already exist");
    }
}

// The join has to come before m_serviceThread is destroyed, because destroying a joinable
// std::thread terminates the process.
PacketProviderWrapper::~PacketProviderWrapper() { stopService(); }

bool PacketProviderWrapper::startService(const Service& service) {
    // Held through the wait for the start report as well, so a concurrent stopService or
    // IsServiceStarted blocks until that wait ends.
    std::lock_guard lock(m_serviceStartStopLock);
    AppComm* appComm = GetAppComm();
    // A thread stays joinable after its function has returned, so a service that ended by itself
    // still needs stopService before the next start. Assigning over a joinable std::thread would
    // terminate the process.
    if (m_serviceThread.joinable() || appComm == nullptr || !service.start) {
        VEYRA_TRACE(logging::eLogError, "startService refused: %s",
                    m_serviceThread.joinable() ? "the service is still running" : "no service to start");
        return false;
    }
    // The thread keeps its own copy of the start routine, so the caller's Service may go away. If
    // creating the thread throws, m_stop and the flag are still unchanged.
    m_serviceThread = std::thread(service.start);
    m_stop = service.stop;
    // Set before the wait: the flag says that the thread was launched, not that the core reported
    // a successful start.
    m_isServiceStarted = true;
    // A late or failed start report is traced by the wait; the service thread runs all the same
    // and stopService ends it.
    (void)appComm->GetPacketProvider().WaitForAppStart();
    return true;
}

// Calling this twice, or without a start, does nothing further. The lock is held during the join,
// so the start routine must not call startService, stopService or IsServiceStarted before it
// returns, or both sides would wait forever.
void PacketProviderWrapper::stopService() {
    std::lock_guard lock(m_serviceStartStopLock);
    // The stop routine runs before the join, since it is what makes the start routine return.
    // Without one, the join lasts until the service ends by itself.
    if (m_isServiceStarted && m_stop) m_stop();
    if (m_serviceThread.joinable()) {
        try {
            // A failed join throws; catching it keeps the exception out of the destructor and lets
            // the state below be reset.
            m_serviceThread.join();
        } catch (const std::system_error&) {
        }
    }
    m_stop = nullptr;
    m_isServiceStarted = false;
}

bool PacketProviderWrapper::IsServiceStarted() {
    std::lock_guard lock(m_serviceStartStopLock);
    return m_isServiceStarted;
}

void PacketProviderWrapper::packetEval(const uint8_t* data, std::size_t length) {
    if (AppComm* appComm = GetAppComm()) appComm->GetPacketProvider().Eval(data, length);
}

void PacketProviderWrapper::setPacketTunnelInterface(const std::string& name) {
    if (AppComm* appComm = GetAppComm()) appComm->GetPacketProvider().SetPacketTunnelInterface(name);
}

bool PacketProviderWrapper::flowLoggingEnabled() {
    AppComm* appComm = GetAppComm();
    // The relay may be absent even when the AppComm exists; either gap reads as logging off.
    auto relay = appComm != nullptr ? appComm->GetCommandRelay() : nullptr;
    return relay && relay->IsLogRoutingDecision();
}

void PacketProviderWrapper::handleNoPacketTunnelInterface() {
    if (AppComm* appComm = GetAppComm()) appComm->GetPacketProvider().HandleNoPacketTunnelInterface();
}

namespace {
// One lookup for every flow: it remembers the processes of recent sockets, and reads ahead those of
// programs that start.
platform::SocketOwnerLookup& MachineOwners() {
    // Created on the first question, and only once even when several threads ask together.
    static const std::shared_ptr<platform::SocketOwnerLookup> kernel = platform::CreateFlowSocketOwnerLookup();
    return *kernel;
}
}  // namespace

int32_t PacketProviderWrapper::getPid(const platform::SocketPair& flow) {
    uint32_t pid = 0;
    // A result that tests true is a failure, so pid is used only when the lookup succeeded.
    if (MachineOwners().FindOwner(flow, pid)) return -1;
    return static_cast<int32_t>(pid);
}

std::optional<int32_t> PacketProviderWrapper::getQuickPid(const platform::SocketPair& flow) {
    uint32_t pid = 0;
    if (MachineOwners().FindQuickOwner(flow, pid)) return std::nullopt;
    return static_cast<int32_t>(pid);
}

FlowDecision PacketProviderWrapper::evalEndpoint(const std::string& host, uint16_t port, int64_t flowId, int32_t pid) {
    FlowDecision decision;
    // Without an AppComm the defaults stand: undecided, no replacement address and both flags
    // false. Otherwise the provider fills the other fields by reference while its return value
    // becomes the action.
    if (AppComm* appComm = GetAppComm())
        decision.action = appComm->GetPacketProvider().EvalEndpoint(
            host, port, static_cast<uint64_t>(flowId), decision.remoteIp, pid, decision.needLocalEp, decision.failOpen);
    return decision;
}

FlowDecision PacketProviderWrapper::evalEndpoint(const boost::asio::ip::tcp::endpoint& remote, int64_t flowId,
                                                 int32_t pid) {
    FlowDecision decision;
    if (AppComm* appComm = GetAppComm())
        decision.action =
            appComm->GetPacketProvider().EvalEndpoint(remote.address(), remote.port(), static_cast<uint64_t>(flowId),
                                                      decision.remoteIp, pid, decision.needLocalEp, decision.failOpen);
    return decision;
}

FlowDecision PacketProviderWrapper::evalUdpEndpoint(const uint8_t* datagram, std::size_t length,
                                                    const boost::asio::ip::udp::endpoint& remote, int64_t flowId,
                                                    int32_t pid, const boost::asio::ip::udp::endpoint& local) {
    FlowDecision decision;
    if (AppComm* appComm = GetAppComm())
        decision.action = appComm->GetPacketProvider().evalUdpEndpoint(
            datagram, length, IpAddr(remote.address()), remote.port(), static_cast<uint64_t>(flowId), pid,
            decision.needLocalEp, decision.remoteIp, IpAddr(local.address()), local.port(), decision.failOpen);
    return decision;
}

DnsDelivery PacketProviderWrapper::handleInboundDnsData(const uint8_t* data, std::size_t length,
                                                        const boost::asio::ip::address& dstIp, uint16_t dstPort,
                                                        const boost::asio::ip::address& localAddr, uint16_t localPort) {
    DnsDelivery delivery;
    // 17 is the UDP protocol number. Without an AppComm the delivery is empty and does not carry
    // the original answer, unlike handleInboundDnsDataAsync.
    if (AppComm* appComm = GetAppComm())
        delivery.dnsData = appComm->GetPacketProvider().HandleInboundDnsData(data, length, dstIp, dstPort, localAddr,
                                                                             localPort, 17, delivery.deNatIp);
    return delivery;
}

util::AutoBuffer PacketProviderWrapper::handleInboundTcpDnsData(const uint8_t* data, std::size_t length,
                                                                const boost::asio::ip::address& dstIp, uint16_t dstPort,
                                                                const boost::asio::ip::address& localAddr,
                                                                uint16_t localPort) {
    // Required by the provider's call, then dropped: the TCP caller receives only the data.
    std::optional<boost::asio::ip::address> deNat;
    AppComm* appComm = GetAppComm();
    if (appComm == nullptr) return {};
    return appComm->GetPacketProvider().HandleInboundDnsData(data, length, dstIp, dstPort, localAddr, localPort, 6,
                                                             deNat);
}

std::shared_ptr<DnsAnswerHold> PacketProviderWrapper::handleInboundDnsDataAsync(
    const uint8_t* data, std::size_t length, const boost::asio::ip::address& dstIp, uint16_t dstPort,
    const boost::asio::ip::address& localAddr, uint16_t localPort, int protocol, DnsAnswerDelivery deliver) {
    AppComm* appComm = GetAppComm();
    // With nobody to decide, the answer is delivered unchanged before this call returns, and the
    // null hold tells the caller that nothing is pending.
    if (appComm == nullptr) {
        util::AutoBuffer original;
        // Null, empty or oversized input leaves the buffer empty, yet deliver is still called.
        if (data != nullptr && length != 0 && length <= util::AutoBuffer::kMaxSize)
            original.reset(data, static_cast<uint32_t>(length));
        deliver(std::move(original), {});
        return nullptr;
    }
    return appComm->GetPacketProvider().HandleInboundDnsDataAsync(data, length, dstIp, dstPort, localAddr, localPort,
                                                                  protocol, std::move(deliver));
}

bool PacketProviderWrapper::checkOutboundData(const uint8_t* data, std::size_t length,
                                              const boost::asio::ip::tcp::endpoint& dst, int32_t pid,
                                              const boost::asio::ip::tcp::endpoint& src, bool firstData) {
    AppComm* appComm = GetAppComm();
    return appComm != nullptr &&
           appComm->GetPacketProvider().CheckOutboundData(data, length, dst.address(), dst.port(), pid, src.address(),
                                                          src.port(), firstData);
}

void PacketProviderWrapper::sendFlowInfo(int32_t pid, const boost::asio::ip::address& srcIp, uint16_t srcPort) {
    if (AppComm* appComm = GetAppComm()) appComm->GetPacketProvider().SendFlowInfoToService(pid, srcIp, srcPort);
}

void PacketProviderWrapper::registerFlowSocket(uint8_t protocol, const boost::asio::ip::address& local, uint16_t port,
                                               int32_t pid, std::optional<uint32_t> uid) {
    // Either a pid or a uid is enough. With pid -1 and uid 1000 the entry is registered with pid 0
    // and uid 1000; casting -1 directly would give 4294967295.
    if (pid <= 0 && !uid) return;
    if (AppComm* appComm = GetAppComm())
        appComm->GetPacketProvider().RegisterFlowSocket(protocol, local, port, pid > 0 ? static_cast<uint32_t>(pid) : 0,
                                                        uid);
}

void PacketProviderWrapper::unregisterFlowSocket(uint8_t protocol, const boost::asio::ip::address& local,
                                                 uint16_t port) {
    if (AppComm* appComm = GetAppComm()) appComm->GetPacketProvider().UnregisterFlowSocket(protocol, local, port);
}

void PacketProviderWrapper::sendNewFlowLog(int64_t flowId, const std::string& protocol,
                                           const boost::asio::ip::address& dstIp, uint16_t dstPort, int32_t pid,
                                           std::optional<uint32_t> owner) {
    if (AppComm* appComm = GetAppComm())
        appComm->GetPacketProvider().SendNewFlowLogToService(static_cast<uint64_t>(flowId), protocol, dstIp, dstPort,
                                                             pid, owner);
}

}  // namespace veyra::provider
