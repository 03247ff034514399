/*
 * Carries outbound packets from the tunnel device to the agent core over the relay, and writes
 * inbound ones back to the tunnel. The first SYN of a TCP connection is tied to a process or user
 * before the packet is sent on. That owner comes from a registered flow socket, from the kernel's
 * socket table, or from pids queued per destination, so registering or queueing has to come before
 * the SYN. Queued and attributed pids share one mutex, live and retired flow sockets another, and
 * the two are not held together.
 */
#include "providers/logic/PacketProvider.h"

#include <net/if.h>

#include <cstring>

#include "logging/DiagnosticLogUS.h"
#include "logging/PacketTrace.h"
#include "logging/TraceLog.h"
#include "util/packet_us/PacketHeaders.h"

namespace veyra::provider {

namespace IP = util::IP;
using util::AutoBuffer;

namespace {
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpAck = 0x10;

// An endpoint's text, made only where a trace line is written: the packet path's lines are
// rate-limited, so most packets of a traced agent need none.
struct EndpointText {
    // The text sits in the object itself, so .text is valid only until the end of the statement
    // that made the temporary. Don't keep the pointer.
    EndpointText(const IP::IpAddr_t& address, uint16_t port) { IP::IpEndpointToString(text, address, port); }
    char text[IP::kIpStringBufferSize] = {};
};
}  // namespace

// The tunnel, identity, socket owner and connection dependencies may be null; the methods test
// each one before using it.
PacketProvider::PacketProvider(Dependencies dependencies)
    : m_deps(dependencies), m_clock(dependencies.clock != nullptr ? *dependencies.clock : GetSteadyProviderClock()) {}

// Only a weak reference is kept, so the provider does not prolong the relay's life.
void PacketProvider::SetRelay(std::weak_ptr<kcomm::CommandRelay> relay) {
    std::lock_guard lock(m_relayMutex);
    m_relay = std::move(relay);
}

// The returned pointer keeps the relay alive for the caller after the lock is gone. It is null
// when no relay was set or the relay has ended, and callers must check for that.
std::shared_ptr<kcomm::CommandRelay> PacketProvider::Relay() {
    std::lock_guard lock(m_relayMutex);
    return m_relay.lock();
}

PacketProvider::EndpointKey PacketProvider::Key(const IP::IpAddr_t& address, uint16_t port) {
    std::array<uint8_t, 16> bytes{};
    if (address.address.is_v4()) {
        const auto v4 = address.address.to_v4().to_bytes();
        std::memcpy(bytes.data(), v4.data(), v4.size());
        return {4, bytes, port};
    }
    bytes = address.address.to_v6().to_bytes();
    return {6, bytes, port};
}

// Checks one packet, picks the relay command for it and sends it. TCP may go out as an
// inbound-intercept, proxy or ordinary packet; UDP always goes as an ordinary one and is not
// attributed here.
void PacketProvider::Eval(const uint8_t* data, std::size_t length) {
    if (data == nullptr || length == 0 || length > AutoBuffer::kMaxSize) {
        VEYRA_TRACE(logging::eLogWarning, "Dopping outbound packet because CopyPacketToData() failed");
        return;
    }
    // A view of the reader's buffer: the command channel copies what it queues.
    const AutoBuffer packet(data, static_cast<uint32_t>(length), true);
    IP::TracePacket(packet, "KNO");
    const uint8_t protocol = IP::GetProtocol(packet);
    auto relay = Relay();
    kcomm::Command command = kcomm::eSendPacket;
    if (protocol == IP::kProtoTCP) {
        const IP::IpAddr_t dstIp = IP::GetDestinationIp(packet);
        const IP::IpAddr_t srcIp = IP::GetSourceIp(packet);
        const uint16_t srcPort = IP::GetTcpSourcePort(packet, true);
        const uint16_t dstPort = IP::GetTcpDestinationPort(packet, true);
        if (IP::GetTcpPayloadOffset(packet) == 0) {
            VEYRA_TRACE(logging::eLogWarning, "Dropping truncated TCP packet of %zu bytes", length);
            return;
        }
        // Only the SYN and ACK bits are tested: 0x02 starts an attribution, as does 0xC2 with the
        // ECN bits set, while 0x12 does not. Attribution comes before the relay check and before
        // sending, so the owner is looked up even when the packet is then dropped, and otherwise
        // before the core gets the SYN.
        const uint8_t flags = IP::GetTcpFlags(packet);
        // The first SYN of a connection; a SYN+ACK answers someone else's connection.
        if ((flags & kTcpSyn) != 0 && (flags & kTcpAck) == 0) SendProcessInfo(dstIp, dstPort, srcIp, srcPort);
        VEYRA_TRACE_PACKET(logging::eLogDebug, "Found TCP packet %s -> %s", EndpointText(srcIp, srcPort).text,
                           EndpointText(dstIp, dstPort).text);
        if (!relay) {
            IP::TracePacket(packet, "KDO");
            return;
        }
        // Inbound intercept wins over the proxy check and returns, so such a packet is not sent a
        // second time as an outbound one.
        if (relay->IsInboundIntercept(dstIp, dstPort)) {
            VEYRA_TRACE(logging::eLogDebug,
                        "Hijacking TCP inbound intercept packet to send to the ViDodado service handler: %s => %s",
                        EndpointText(srcIp, srcPort).text, EndpointText(dstIp, dstPort).text);
            (void)relay->SendCommand(kcomm::eInboundPacket, &packet);
            return;
        }
        // Packets after the SYN find the owner through the address pair stored then. Connections
        // of registered flow sockets have no entry here, so for them only the known-proxy test can
        // choose the proxy command.
        uint32_t owner = 0;
        bool attributed = false;
        {
            std::lock_guard lock(m_dstPidMutex);
            const auto it = m_attributed.find({Key(srcIp, srcPort), Key(dstIp, dstPort)});
            if (it != m_attributed.end()) {
                owner = it->second.pid;
                attributed = true;
            }
        }
        if (relay->IsKnownProxy(dstIp, dstPort) || (attributed && IsDiscoveredProxyFor(owner, dstIp, dstPort))) {
            VEYRA_TRACE_PACKET(logging::eLogDebug, "Hijacking TCP outbound proxy packet to send to the cloud: %s => %s",
                               EndpointText(srcIp, srcPort).text, EndpointText(dstIp, dstPort).text);
            command = kcomm::eSendProxyPacket;
        } else {
            VEYRA_TRACE_PACKET(logging::eLogDebug, "Hijacking TCP outbound packet to send to the cloud: %s => %s",
                               EndpointText(srcIp, srcPort).text, EndpointText(dstIp, dstPort).text);
        }
    } else if (protocol == IP::kProtoUDP) {
        // The fixed UDP header is eight bytes and has to fit behind the IP header before the ports
        // are read.
        if (IP::GetDataOffset(packet) == 0 || !packet.HasRoom(IP::GetDataOffset(packet), 8)) {
            VEYRA_TRACE(logging::eLogWarning, "Dropping truncated UDP packet of %zu bytes", length);
            return;
        }
        VEYRA_TRACE_PACKET(logging::eLogDebug, "Found UDP packet %s -> %s",
                           EndpointText(IP::GetSourceIp(packet), IP::GetUdpSourcePort(packet, true)).text,
                           EndpointText(IP::GetDestinationIp(packet), IP::GetUdpDestinationPort(packet, true)).text);
        if (!relay) {
            IP::TracePacket(packet, "KDO");
            return;
        }
    } else {
        // Anything but TCP and UDP, ICMP for example, ends here without being sent.
        return;
    }
    const auto result = relay->SendCommand(command, &packet);
    // A result that tests true gets the same trace mark as a packet dropped for lack of a relay.
    IP::TracePacket(packet, result ? "KDO" : "KQO");
}

// The caller must hold m_dstPidMutex. New pids join at the back of a queue, so checking stops at
// the first one still young enough. Emptied queues are erased, which SendProcessInfo relies on
// when it reads the front of a queue it found. An entry exactly kPidEntryLifetimeMs old stays.
void PacketProvider::PruneLocked(int64_t now) {
    for (auto it = m_dstPidMap.begin(); it != m_dstPidMap.end();) {
        auto& queue = it->second;
        while (!queue.empty() && now - queue.front().since > kPidEntryLifetimeMs) queue.pop_front();
        it = queue.empty() ? m_dstPidMap.erase(it) : std::next(it);
    }
    for (auto it = m_attributed.begin(); it != m_attributed.end();)
        it = now - it->second.since > kPidEntryLifetimeMs ? m_attributed.erase(it) : std::next(it);
}

void PacketProvider::AddDstPid(const IP::IpAddr_t& dstIp, uint16_t dstPort, uint32_t pid) {
    const int64_t now = m_clock.NowMs();
    std::lock_guard lock(m_dstPidMutex);
    PruneLocked(now);
    // The limit counts the pids of all destinations together, not those of one queue. The same pid
    // may be queued twice for a destination, once for each connection it is about to open.
    std::size_t total = 0;
    for (const auto& [key, queue] : m_dstPidMap) total += queue.size();
    if (total >= kMaxPidEntries) {
        VEYRA_TRACE(logging::eLogWarning, "m_dstPidMap is full, pid %u not queued", pid);
        return;
    }
    m_dstPidMap[Key(dstIp, dstPort)].push_back({pid, now});
}

std::size_t PacketProvider::PendingPidCount() {
    std::lock_guard lock(m_dstPidMutex);
    // Pruning first keeps expired pids out of the count.
    PruneLocked(m_clock.NowMs());
    std::size_t total = 0;
    for (const auto& [key, queue] : m_dstPidMap) total += queue.size();
    return total;
}

// Finds the owner of a new connection and records it under the source endpoint. A registered flow
// socket is asked first, then the kernel, and the pid queue only when there is no socketOwners.
// Each source returns on its own, so an unknown kernel socket does not fall back to the queue.
void PacketProvider::SendProcessInfo(const IP::IpAddr_t& dstIp, uint16_t dstPort, const IP::IpAddr_t& srcIp,
                                     uint16_t srcPort) {
    const int64_t now = m_clock.NowMs();
    const PairKey pair{Key(srcIp, srcPort), Key(dstIp, dstPort)};
    uint32_t pid = 0;
    bool found = false;
    ExpireRetiredFlowSockets(now);
    // A copier's connection names its owner itself (also when an earlier connection of the same
    // addresses was attributed otherwise); the pid it was queued under for this destination is
    // then no longer waiting for a SYN.
    bool seen = false;
    std::optional<uint32_t> uid;
    if (FindFlowSocket(srcIp, srcPort, pid, uid, seen)) {
        std::lock_guard lock(m_dstPidMutex);
        PruneLocked(now);
        if (const auto it = m_dstPidMap.find(pair.second); pid != 0 && it != m_dstPidMap.end()) {
            auto& queue = it->second;
            for (auto entry = queue.begin(); entry != queue.end(); ++entry) {
                // One queued entry stands for one connection, so only the first match goes: with
                // 500, 700, 500 queued and owner 500, 700 and 500 remain. If it stayed, a later
                // SYN to this destination could be given that pid.
                if (entry->pid != pid) continue;
                queue.erase(entry);
                break;
            }
            if (queue.empty()) m_dstPidMap.erase(it);
        }
        m_attributed.erase(pair);
        // A retransmitted SYN finds the source already recorded and writes nothing more.
        if (!seen) RecordProcessInfo(srcIp, srcPort, pid, IP::kProtoTCP, uid, true);
        return;
    }
    {
        std::lock_guard lock(m_dstPidMutex);
        PruneLocked(now);
        if (m_attributed.count(pair) != 0) return;  // a retransmitted SYN: already attributed
    }
    // Any other socket is charged to the user the kernel records with it. When the kernel knows no
    // such socket its owner is unknown: the queue of flow decisions would only guess (a queued pid
    // may belong to another user's connection to the same destination), so it is asked only where
    // the kernel cannot be.
    if (m_deps.socketOwners != nullptr) {
        // 6 is the IP protocol number of TCP.
        platform::SocketPair socketPair{6, srcIp.address, srcPort, dstIp.address, dstPort};
        uint32_t socketUid = 0;
        // FindSocketUid returns an error, so the negation means the socket was found.
        bool known = !m_deps.socketOwners->FindSocketUid(socketPair, socketUid);
        // A socket that sends into the tunnel device is mostly bound to it.
        const std::string device = GetPacketTunnelInterface();
        if (!known && !device.empty()) {
            // if_nametoindex gives 0 for a device that does not exist, which rules out the second
            // lookup. The index stays in socketPair, so FindOwner below asks about the same bound
            // socket.
            socketPair.interfaceIndex = ::if_nametoindex(device.c_str());
            known = socketPair.interfaceIndex != 0 && !m_deps.socketOwners->FindSocketUid(socketPair, socketUid);
        }
        // The pair is not stored as attributed here, so a retransmitted SYN tries the lookup
        // again.
        if (!known) {
            VEYRA_TRACE(logging::eLogWarning, "Owner of %s:%u unknown, its connection to %s:%d goes unattributed",
                        IP::IpAddrToString(srcIp).c_str(), srcPort, IP::IpAddrToString(dstIp).c_str(), dstPort);
            // A record an earlier socket of that endpoint left is not this connection's.
            if (m_deps.identity != nullptr) (void)m_deps.identity->RemoveProcInfo(IP::kProtoTCP, srcIp, srcPort);
            return;
        }
        // Failing to find the process is not fatal: pid 0 stands for unknown, and the connection
        // is still recorded under its user.
        if (m_deps.socketOwners->FindOwner(socketPair, pid)) pid = 0;
        {
            std::lock_guard lock(m_dstPidMutex);
            if (m_attributed.size() < kMaxPidEntries) m_attributed[pair] = {pid, now};
        }
        RecordProcessInfo(srcIp, srcPort, pid, IP::kProtoTCP, socketUid);
        return;
    }
    if (!found) {
        std::lock_guard lock(m_dstPidMutex);
        const auto it = m_dstPidMap.find(pair.second);
        if (it != m_dstPidMap.end()) {
            // Pids are handed out in the order they were queued: with 500 and 700 waiting for one
            // destination, its first SYN gets 500 and the next new connection 700.
            pid = it->second.front().pid;
            it->second.pop_front();
            if (it->second.empty()) m_dstPidMap.erase(it);
            found = true;
        }
    }
    if (!found) {
        VEYRA_TRACE(logging::eLogWarning, "m_dstPidMap doesn't have pid for %s:%d", IP::IpAddrToString(dstIp).c_str(),
                    dstPort);
        return;
    }
    {
        std::lock_guard lock(m_dstPidMutex);
        if (m_attributed.size() < kMaxPidEntries) m_attributed[pair] = {pid, now};
    }
    // The queue knows only pids, so no user goes with this record.
    RecordProcessInfo(srcIp, srcPort, pid);
}

// Remembers a socket so that its SYN can be attributed without a lookup. The key is protocol,
// family and port, so registering the same port again replaces the entry. Pid 0 is accepted as
// long as a user is given.
void PacketProvider::RegisterFlowSocket(uint8_t protocol, const IP::IpAddr_t& local, uint16_t port, uint32_t pid,
                                        std::optional<uint32_t> uid) {
    ExpireRetiredFlowSockets(m_clock.NowMs());
    if (port == 0 || (pid == 0 && !uid)) return;
    const bool specified = !local.address.is_unspecified();
    {
        std::lock_guard lock(m_flowSocketMutex);
        FlowSocket& entry = m_flowSockets[{protocol, local.version, port}];
        entry.registered = local;
        entry.pid = pid;
        entry.uid = uid;
        entry.recorded.reset();
        if (specified) entry.recorded = local;
    }
    if (specified) RecordProcessInfo(local, port, pid, protocol, uid, true);
}

// Forgets the socket and its record. A recorded TCP socket is retired and keeps its record for
// kFlowSocketLingerMs, while for other protocols the record goes at once. A socket that was
// registered but never recorded leaves nothing to remove.
void PacketProvider::UnregisterFlowSocket(uint8_t protocol, const IP::IpAddr_t& local, uint16_t port) {
    const int64_t now = m_clock.NowMs();
    std::optional<IP::IpAddr_t> recorded;
    {
        std::lock_guard lock(m_flowSocketMutex);
        const auto it = m_flowSockets.find({protocol, local.version, port});
        if (it != m_flowSockets.end()) {
            recorded = it->second.recorded;
            m_flowSockets.erase(it);
            // The FIN and the last ACKs of a closed TCP connection still belong to its user.
            if (recorded && protocol == IP::kProtoTCP) {
                m_retiredFlowSockets.push_back({protocol, *recorded, port, now});
                // Clearing the local copy is what makes the code below skip the immediate removal.
                recorded.reset();
            }
        }
    }
    ExpireRetiredFlowSockets(now);
    if (!recorded || m_deps.identity == nullptr) return;
    if (auto error = m_deps.identity->RemoveProcInfo(protocol, *recorded, port))
        VEYRA_TRACE(logging::eLogDebug, "Removing procInfo %s:%u: %s", IP::IpAddrToString(*recorded).c_str(), port,
                    error.message().c_str());
}

// Removes the records of TCP sockets whose linger time is over. No timer drives this: it runs on
// registering, on unregistering and on a connection's first SYN, so a record can outlive its time
// until one of those comes. The due entries are copied out under the lock and removed from the
// identity store after it is released.
void PacketProvider::ExpireRetiredFlowSockets(int64_t now) {
    std::vector<RetiredFlowSocket> expired;
    {
        std::lock_guard lock(m_flowSocketMutex);
        while (!m_retiredFlowSockets.empty() && now - m_retiredFlowSockets.front().since >= kFlowSocketLingerMs) {
            const RetiredFlowSocket& front = m_retiredFlowSockets.front();
            // A new connection of that port has recorded itself meanwhile: its record stays.
            if (m_flowSockets.count({front.protocol, front.address.version, front.port}) == 0) expired.push_back(front);
            m_retiredFlowSockets.pop_front();
        }
    }
    if (m_deps.identity == nullptr) return;
    for (const auto& retired : expired)
        (void)m_deps.identity->RemoveProcInfo(retired.protocol, retired.address, retired.port);
}

// Looks up the registered TCP socket a SYN came from. A socket registered with a wildcard address
// matches any source of its family, one with a specific address only that source. When it returns
// false the output arguments are unchanged.
bool PacketProvider::FindFlowSocket(const IP::IpAddr_t& srcIp, uint16_t srcPort, uint32_t& pid,
                                    std::optional<uint32_t>& uid, bool& seen) {
    std::lock_guard lock(m_flowSocketMutex);
    const auto it = m_flowSockets.find({static_cast<uint8_t>(IP::kProtoTCP), srcIp.version, srcPort});
    if (it == m_flowSockets.end()) return false;
    FlowSocket& entry = it->second;
    if (!entry.registered.address.is_unspecified() && entry.registered != srcIp) return false;
    pid = entry.pid;
    uid = entry.uid;
    // This has to be read before the next line overwrites recorded. It is already true on the
    // first SYN when RegisterFlowSocket was given a specific address, since the record was written
    // then.
    seen = entry.recorded && *entry.recorded == srcIp;
    entry.recorded = srcIp;
    return true;
}

std::size_t PacketProvider::FlowSocketCount() {
    std::lock_guard lock(m_flowSocketMutex);
    // Retired sockets are not counted.
    return m_flowSockets.size();
}

void PacketProvider::RecordProcessInfo(const IP::IpAddr_t& srcIp, uint16_t srcPort, uint32_t pid, uint8_t protocol,
                                       std::optional<uint32_t> uid, bool untilRemoved) {
    VEYRA_TRACE(logging::eLogInfo, "Adding proc info - ip: %s:%d, pid: %u", IP::IpAddrToString(srcIp).c_str(), srcPort,
                pid);
    if (m_deps.identity == nullptr) return;
    // Only the call with a user takes untilRemoved; without one the flag has no effect. An error
    // is just logged, so the packet is still sent on.
    if (auto error = uid ? m_deps.identity->AddSocketOwner(protocol, srcIp, srcPort, pid, *uid, untilRemoved)
                         : m_deps.identity->AddProcInfo(protocol, srcIp, srcPort, pid))
        VEYRA_TRACE(logging::eLogWarning, "Error adding procInfo %s: %s", IP::IpAddrToString(srcIp).c_str(),
                    error.message().c_str());
}

void PacketProvider::SendPacketToDriver(const AutoBuffer& packet, int tag) {
    VEYRA_TRACE_PACKET(logging::eLogDebug, "SendPacketToDriver called with completion tag: %s",
                       std::to_string(tag).c_str());
    // Only tag 0 writes the packet to the tunnel; with any other tag it goes no further.
    switch (tag) {
        case 0:
            IP::TracePacket(packet, "KNI");
            if (m_deps.tunnel != nullptr) m_deps.tunnel->WriteInboundPacket(packet, IP::GetProtocol(packet));
            break;
        case 1:
            VEYRA_TRACE(logging::eLogError, "SendStreamData fn should be called.");
            break;
        case 2:
        case 3:
        case 4:
            VEYRA_TRACE(logging::eLogWarning, "CompletionTag %s is not applicable yet in Extension implementation",
                        std::to_string(tag).c_str());
            break;
        default:
            break;
    }
}

void PacketProvider::ResetTunnelledFlows(std::optional<uint32_t> uid, const std::vector<uint32_t>& keep) {
    if (m_deps.tunnel != nullptr) m_deps.tunnel->ResetTunnelledFlows(uid, keep);
}

void PacketProvider::SetTunnelMtu(uint16_t mtu) {
    if (m_deps.tunnel != nullptr) m_deps.tunnel->SetTunnelMtu(mtu);
}

bool PacketProvider::ChangeTunnelSettings(bool includeRules) {
    auto relay = Relay();
    // Without a relay the tunnel is still asked to change its settings, with 0 as the proxy port.
    const uint16_t port = relay ? relay->GetVeyrClientProxyPort() : 0;
    return m_deps.tunnel != nullptr && m_deps.tunnel->ChangeTunnelSettings(includeRules, port);
}

void PacketProvider::SetAppStartStatus(bool started) {
    {
        std::lock_guard lock(m_appStartMutex);
        m_appStartStatus = started;
        // Kept apart from the status so that a failed start also ends the wait, instead of letting
        // it run to the deadline.
        m_appStartSignalled = true;
    }
    m_appStartCondition.notify_all();
}

// Returns true only for a signalled, successful start; a reported failure and a timeout both give
// false. A signal that came before the call is not lost and ends the wait at once.
bool PacketProvider::WaitForAppStart() {
    std::unique_lock lock(m_appStartMutex);
    const int64_t deadline = m_clock.NowMs() + kAppStartWaitMs;
    const bool signalled =
        m_clock.WaitUntil(m_appStartCondition, lock, deadline, [this] { return m_appStartSignalled; });
    const bool result = signalled && m_appStartStatus;
    if (!result) VEYRA_TRACE(logging::eLogError, "App failed to start");
    // Uses up the signal, so the next wait needs a new one.
    m_appStartSignalled = false;
    return result;
}

void PacketProvider::HandleNoPacketTunnelInterface() {
    VEYRA_TRACE(logging::eLogInfo,
                "HandleNoPacketTunnelInterface called due to unavailbility of packet tunnel interface");
    // A missing log must not keep the connection from being put into the failed mode below.
    try {
        logging::DiagnosticLogUS::Instance().LogOnce(
            "no-packet-tunnel-interface", "%s",
            "Setting to failure mode due to the unavailability of the packet tunnel interface");
    } catch (const std::exception&) {
        // No diagnostic log in this process yet: the line is skipped.
    }
    ConnectionControl* connection = m_deps.connection;
    if (connection == nullptr) return;
    // The restart is asked for only while a system tunnel exists, and before the mode changes; the
    // failed mode is set either way.
    if (connection->HasSystemTunnel()) connection->RestartConnection(false, false);
    connection->SetTunnelMode(ConnectionControl::kTunnelFailed, 0, 0);
    connection->SetNoPacketTunnelInterface();
}

// An empty name makes SendProcessInfo skip the lookup bound to the device.
void PacketProvider::SetPacketTunnelInterface(const std::string& name) {
    std::lock_guard lock(m_interfaceMutex);
    m_packetTunnelInterface = name;
}

// Returns a copy, so the caller can go on using the text while another thread sets a new name.
std::string PacketProvider::GetPacketTunnelInterface() {
    std::lock_guard lock(m_interfaceMutex);
    return m_packetTunnelInterface;
}

}  // namespace veyra::provider
