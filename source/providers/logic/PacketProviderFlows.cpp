// Flow decisions of the transparent proxy and the process-bypass cache.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "kcomm/CommandQueue.h"
#include "logging/TraceLog.h"
#include "providers/logic/PacketProvider.h"

namespace veyra::provider {

namespace IP = util::IP;

namespace {

// Accepts written-out addresses and does no name look-up. The error_code form reports bad text
// without throwing, and address keeps its value then.
bool ParseAddress(const std::string& text, IpAddr& address, std::string& error) {
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(text, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    address = IpAddr(parsed);
    return true;
}

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts are needed because tolower is undefined for negative char values.
bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

IpAddr Unspecified() { return IpAddr(boost::asio::ip::address_v4::any()); }

// The driver's operation mode as the action it implies.
config::RouterAction ActionOfMode(config::DriverOpMode mode) {
    // Stands in for a routing decision when the destination or datagram cannot be evaluated; any
    // mode outside the three named ones gives Undecided.
    switch (mode) {
        case config::eModeNormal:
            return config::eActionCapture;
        case config::eModePassthru:
            return config::eActionPassthru;
        case config::eModeBlock:
            return config::eActionDrop;
        default:
            return config::eActionUndecided;
    }
}

}  // namespace

// Reads an optional sign and then decimal digits up to the end of the text. Since 0 is also the
// result for bad input, callers cannot tell "0" from an error.
uint16_t PacketProvider::ParsePort(const std::string& text) {
    if (text.empty()) return 0;
    bool negative = false;
    std::size_t start = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        start = 1;
    }
    unsigned value = 0;
    const char* begin = text.data() + start;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    // Refuses a number with anything after it ("80x"), a sign alone ("+"), a second sign ("+-5")
    // and values above 65535.
    if (ec != std::errc() || ptr != end || begin == end || value > 0xffff) return 0;
    // A negative number wraps as in 16 bits: "-1" gives 65536 - 1 = 65535 and "-65535" gives 1.
    // The mask turns "-0", which would be 65536, into 0.
    return static_cast<uint16_t>(negative ? (0x10000u - value) & 0xffffu : value);
}

// Reports one routing decision to the core. Without a relay the record is dropped, and the
// decision itself is not affected.
void PacketProvider::SendRoutingLog(config::RouterAction action, uint8_t reason, int protocol, uint64_t flowId,
                                    const IpAddr& dst, uint16_t port, int32_t pid) {
    auto relay = Relay();
    if (!relay) return;
    kcomm::RoutingLogRecord record{static_cast<int32_t>(action), reason, protocol, flowId, dst, port, pid};
    util::AutoBuffer payload;
    kcomm::SerializeRoutingLog(record, payload);
    (void)relay->SendCommand(kcomm::eRoutingLog, &payload);
}

config::RouterAction PacketProvider::EvalEndpoint(const std::string& host, const std::string& portText, uint64_t flowId,
                                                  std::string& remoteIp, int32_t pid, bool& needLocalEp,
                                                  bool& failOpen) {
    std::optional<boost::asio::ip::address> remote;
    const config::RouterAction action =
        EvalEndpoint(host, ParsePort(portText), flowId, remote, pid, needLocalEp, failOpen);
    // remoteIp keeps the caller's value when no address was chosen.
    if (remote) remoteIp = IP::IpAddrToString(IpAddr(*remote));
    return action;
}

// Turns the host into addresses, picks one and leaves the decision to DecideTcpDestination. When
// no address can be found, the answer comes from the bypass rules, then from addresses the core
// knows for the domain, and last from the driver's mode.
config::RouterAction PacketProvider::EvalEndpoint(const std::string& host, uint16_t port, uint64_t flowId,
                                                  std::optional<boost::asio::ip::address>& remote, int32_t pid,
                                                  bool& needLocalEp, bool& failOpen) {
    FlowRouter* router = m_deps.router;
    if (router == nullptr) return config::eActionPassthru;
    std::string remoteIp;
    std::vector<IpAddr> addresses;
    // An address written out (each intercepted connection's own destination) is what a look-up of
    // it would give: it is taken as it is, without one.
    boost::system::error_code notLiteral;
    const boost::asio::ip::address literal = boost::asio::ip::make_address(host, notLiteral);
    boost::system::error_code resolved;
    // Without a resolver even a written-out address takes the failure path below, which is why the
    // address form of EvalEndpoint sends that case through here.
    if (m_deps.resolver == nullptr)
        resolved = boost::system::error_code(EAI_NONAME, boost::system::system_category());
    else if (!notLiteral)
        addresses.emplace_back(literal);
    else
        resolved = m_deps.resolver->Resolve(host, addresses);
    const config::DriverOpMode mode = router->GetDriverOpMode();
    // Set before the failure path, so the caller has it for those results too.
    failOpen = router->GetDriverFailMode() == 1;
    if (resolved || addresses.empty()) {
        VEYRA_TRACE(logging::eLogError, "Error resolving %s: %s", host.c_str(),
                    resolved ? resolved.message().c_str() : "no address");
        // Asked before the core's addresses are tried: a flow that would be bypassed needs no
        // address and goes out directly, with remote left unset.
        if (IsDomainOrPidBypassed(host, pid, port)) return config::eActionPassthru;
        if (m_deps.core != nullptr) m_deps.core->GetAddrsForDomain(host, addresses);
        // With no address at all there is nothing for the router to judge, so normal mode
        // captures, passthrough mode passes and block mode drops the flow.
        if (addresses.empty()) return ActionOfMode(mode);
    }
    // The list is not empty here, as GetDstAddr requires.
    IpAddr destination = GetDstAddr(host, addresses);
    if (destination.version != 4 && destination.version != 6 && !destination.address.is_v4() &&
        !destination.address.is_v6()) {
        VEYRA_TRACE(logging::eLogError, "Error resolving to valid ip %s", remoteIp.c_str());
        return config::eActionPassthru;
    }
    return DecideTcpDestination(destination, port, flowId, remote, pid, needLocalEp);
}

// Skips the look-up and the domain bookkeeping of GetDstAddr, which a host that is itself an
// address would leave at once anyway.
config::RouterAction PacketProvider::EvalEndpoint(const boost::asio::ip::address& address, uint16_t port,
                                                  uint64_t flowId, std::optional<boost::asio::ip::address>& remote,
                                                  int32_t pid, bool& needLocalEp, bool& failOpen) {
    FlowRouter* router = m_deps.router;
    // An address with a scope (its text names an interface), or one with nothing to take it as it
    // is, goes the way of its text.
    if (router == nullptr || m_deps.resolver == nullptr || (address.is_v6() && address.to_v6().scope_id() != 0))
        return EvalEndpoint(address.to_string(), port, flowId, remote, pid, needLocalEp, failOpen);
    // DecideTcpDestination does not set failOpen, so each of its callers does so first.
    failOpen = router->GetDriverFailMode() == 1;
    // Its text is what a look-up of it gives, the address itself (as written out, which names no
    // domain).
    return DecideTcpDestination(IpAddr(address), port, flowId, remote, pid, needLocalEp);
}

// Asks the router about one concrete destination, logs the result if wanted and prepares the
// attribution of a captured flow. The router must not be null. destination is a copy that the
// router may change, and before keeps the first value to detect that.
config::RouterAction PacketProvider::DecideTcpDestination(IpAddr destination, uint16_t port, uint64_t flowId,
                                                          std::optional<boost::asio::ip::address>& remote, int32_t pid,
                                                          bool& needLocalEp) {
    FlowRouter* router = m_deps.router;
    const bool traced = logging::TraceEnabled().load(std::memory_order_relaxed);
    // The destination's text, for the trace alone.
    char remoteIp[IP::kIpStringBufferSize] = {};
    if (traced) IP::IpAddrToString(remoteIp, destination);
    // The chosen address is reported whatever the action turns out to be.
    remote = destination.address;
    const IpAddr before = destination;
    uint8_t reason = 0;
    const config::RouterAction action = router->ActionOnTCPPacket(destination, port, pid, needLocalEp, reason);
    if (router->IsLogRoutingDecision()) SendRoutingLog(action, reason, 6, flowId, destination, port, pid);
    // For DNS over TCP the router may pick another server; the connection must then go to that
    // one, so remote is set again.
    if (port == 53 && destination.IsValid() && destination != before) {
        char changed[IP::kIpStringBufferSize] = {};
        if (traced) IP::IpAddrToString(changed, destination);
        VEYRA_TRACE(logging::eLogInfo, "Changing dstIp from %s to %s due to splitDns", remoteIp, changed);
        // Both buffers have the same size, and with tracing off both hold empty strings.
        std::memcpy(remoteIp, changed, sizeof remoteIp);
        remote = destination.address;
    }
    // A captured flow will show up in the tunnel as a SYN, which SendProcessInfo may have to match
    // to a pid through this queue. The address after the router's change is used, and flows that
    // are not captured queue nothing.
    if (action == config::eActionCapture) AddDstPid(destination, port, static_cast<uint32_t>(pid));
    VEYRA_TRACE(logging::eLogInfo, "Action on %s is %d", remoteIp, static_cast<int>(action));
    return action;
}

// Chooses the address to connect to and, for a real domain name, tells the router and the core
// about its addresses. addresses must not be empty.
IpAddr PacketProvider::GetDstAddr(const std::string& host, const std::vector<IpAddr>& addresses) {
    IpAddr result = addresses.front();
    // The host is already an address, so there is no domain to register.
    if (EqualNoCase(host, IP::IpAddrToString(result))) return result;
    if (m_deps.core != nullptr && m_deps.router != nullptr) {
        // Always-tunnel is tested first and so wins for a domain that is on both lists. Each
        // address of the domain is registered, not just the one chosen below.
        if (m_deps.core->IsAlwaysTunnelDomain(host)) {
            for (const auto& a : addresses) {
                VEYRA_TRACE(logging::eLogInfo, "Adding %s for %s to always tunnel domain list",
                            IP::IpAddrToString(a).c_str(), host.c_str());
                m_deps.router->AddAlwaysTunnelDomainIp(a);
            }
        } else if (m_deps.core->ShouldDomainBeBypassed(host)) {
            for (const auto& a : addresses) {
                VEYRA_TRACE(logging::eLogInfo, "Adding %s for %s to domain bypass list", IP::IpAddrToString(a).c_str(),
                            host.c_str());
                m_deps.router->AddDomainBypassIp(a);
            }
        }
    }
    if (!m_deps.podHostName.empty() && EqualNoCase(host, m_deps.podHostName) && m_deps.router != nullptr)
        m_deps.router->AddVeyrInternalAddr(result);
    if (m_deps.core != nullptr) m_deps.core->AddSnoopedAddresses(host, addresses);
    // Prefers IPv4 when the first address is IPv6: from a list of v6, v4 a, v4 b it takes v4 a.
    // With no IPv4 address in the list the first one stays.
    if (result.address.is_v6()) {
        const auto v4 =
            std::find_if(addresses.begin(), addresses.end(), [](const IpAddr& a) { return a.address.is_v4(); });
        if (v4 != addresses.end()) result = *v4;
    }
    return result;
}

// Decides for a host without an address, so it can go by name, process and port alone; true means
// pass through. It uses the router without a check, so the caller must have made sure there is
// one.
bool PacketProvider::IsDomainOrPidBypassed(const std::string& host, int32_t pid, uint16_t port) {
    // The domain bypass list does not count in intercept mode.
    if (m_deps.core != nullptr && !m_deps.router->GetInterceptMode() && m_deps.core->ShouldDomainBeBypassed(host)) {
        VEYRA_TRACE(logging::eLogDebug, "passthru due to domain bypass for %s", host.c_str());
        return true;
    }
    if (IsPidBypass(pid)) {
        VEYRA_TRACE(logging::eLogInfo, "passthru %s due to pid %d bypass.", host.c_str(), pid);
        return true;
    }
    // The flow stays with the tunnel if its port is forwarded or all traffic is sent. With
    // send-all off, a port that is not forwarded is passed through.
    if (m_deps.router->IsForwardPort(port) || m_deps.router->IsSendAllTraffic()) return false;
    VEYRA_TRACE(logging::eLogDebug, "passthru %s due to non-fwd port %u.", host.c_str(), port);
    return true;
}

// Text form: parses the addresses and ports and calls the form below. Names are not looked up, so
// remoteText has to be a written-out address.
config::RouterAction PacketProvider::evalUdpEndpoint(const uint8_t* datagram, std::size_t length,
                                                     const std::string& remoteText, const std::string& portText,
                                                     uint64_t flowId, int32_t pid, bool& needLocalEp,
                                                     std::string& remoteIp, const std::string& localText,
                                                     const std::string& localPortText, bool& failOpen) {
    FlowRouter* router = m_deps.router;
    if (router == nullptr) return config::eActionPassthru;
    IpAddr remote;
    std::string error;
    if (!ParseAddress(remoteText, remote, error)) {
        VEYRA_TRACE(logging::eLogError, "Error resolving %s: %s", remoteText.c_str(), error.c_str());
        // The form below, which otherwise sets failOpen, is not reached on this path.
        failOpen = router->GetDriverFailMode() == 1;
        return ActionOfMode(router->GetDriverOpMode());
    }
    IpAddr local = Unspecified();
    if (!ParseAddress(localText, local, error)) {
        VEYRA_TRACE(logging::eLogError, "Error resolving %s: %s", localText.c_str(), error.c_str());
        // An unreadable local address does not stop the evaluation; the source is treated as
        // unspecified, while an unreadable remote address ends it above.
        local = Unspecified();
    }
    std::optional<boost::asio::ip::address> server;
    const config::RouterAction action = evalUdpEndpoint(datagram, length, remote, ParsePort(portText), flowId, pid,
                                                        needLocalEp, server, local, ParsePort(localPortText), failOpen);
    if (server) remoteIp = IP::IpAddrToString(IpAddr(*server));
    return action;
}

// Snoops the datagram if it is a DNS query, asks the router for the action and then for another
// DNS server to use. server is left as it was when the router names none.
config::RouterAction PacketProvider::evalUdpEndpoint(const uint8_t* datagram, std::size_t length, const IpAddr& remote,
                                                     uint16_t remotePort, uint64_t flowId, int32_t pid,
                                                     bool& needLocalEp, std::optional<boost::asio::ip::address>& server,
                                                     const IpAddr& local, uint16_t localPort, bool& failOpen) {
    FlowRouter* router = m_deps.router;
    if (router == nullptr) return config::eActionPassthru;
    const std::string remoteText = IP::IpAddrToString(remote);
    VEYRA_TRACE(logging::eLogDebug, "evalUdpEndpoint on %s:%u from %s:%u", remoteText.c_str(), remotePort,
                IP::IpAddrToString(local).c_str(), localPort);
    const config::DriverOpMode mode = router->GetDriverOpMode();
    failOpen = router->GetDriverFailMode() == 1;
    if (mode == config::eModePassthru) {
        VEYRA_TRACE(logging::eLogInfo, "Return evalUdpEndpoint as OpMode is eModePassthru");
        return config::eActionPassthru;
    }
    // For traffic other than DNS the router gets id 0 and an empty buffer.
    uint16_t dnsId = 0;
    util::AutoBuffer copy;
    if (datagram != nullptr && remotePort == 53) {
        if (length == 0 || length > util::AutoBuffer::kMaxSize) {
            VEYRA_TRACE(logging::eLogError, "CopyPacketToData() failed");
            // A DNS datagram that cannot be copied is not shown to the router. Passthrough mode
            // has already returned, so this does not give Passthru.
            return ActionOfMode(mode);
        }
        copy.reset(datagram, static_cast<uint32_t>(length));
        dnsId = router->SnoopDns(copy, remote, local, localPort);
    }
    uint8_t reason = 0;
    // Unlike the TCP path, no pid is queued for the destination, because that queue is matched
    // against SYNs.
    const config::RouterAction action =
        router->ActionOnUDPPacket(localPort, local, remotePort, remote, pid, copy, dnsId, needLocalEp, reason);
    if (router->IsLogRoutingDecision()) SendRoutingLog(action, reason, 17, flowId, remote, remotePort, pid);
    const IpAddr natServer = router->NatDnsReq(local, localPort, dnsId);
    if (natServer.IsValid()) server = natServer.address;
    VEYRA_TRACE(logging::eLogInfo, "Action on UDP packet for dstIp %s is %s", remoteText.c_str(),
                std::to_string(action).c_str());
    return action;
}

// The start time tells apart two processes that had the same pid one after the other.
// ReadStartTime returns a true value on failure; 0 then stands for unknown.
uint64_t PacketProvider::StartTimeOf(int32_t pid) {
    uint64_t startTime = 0;
    if (m_deps.processes == nullptr || pid <= 0 ||
        m_deps.processes->ReadStartTime(static_cast<uint32_t>(pid), startTime))
        return 0;
    return startTime;
}

// Caches the core's bypass decision for a pid for 5,000 ms, tied to the process's start time. The
// start time is read before the lock is taken, so other callers do not wait for that read.
bool PacketProvider::IsPidBypass(int32_t pid) {
    const int64_t now = m_clock.NowMs();
    const uint64_t startTime = StartTimeOf(pid);
    std::lock_guard lock(m_pidBypassMutex);
    // Expired decisions leave the cache, the oldest first (no look at those still valid); a pid
    // now held by another process is decided afresh.
    while (!m_pidBypassExpiries.empty() && m_pidBypassExpiries.front().first <= now) {
        const auto [expiry, expired] = m_pidBypassExpiries.front();
        m_pidBypassExpiries.pop_front();
        const auto entry = m_pidBypassCache.find(expired);
        // A pid can have several expiries queued. Decided at 1,000 ms and again at 3,000 ms for a
        // new process, its entry expires at 8,000; the queued 6,000 no longer matches and must not
        // erase it.
        if (entry != m_pidBypassCache.end() && entry->second.expiry == expiry) m_pidBypassCache.erase(entry);
    }
    auto it = m_pidBypassCache.find(pid);
    // If the start time is unknown both times, 0 equals 0 and the cached decision is used until it
    // expires.
    if (it != m_pidBypassCache.end() && it->second.expiry > now && it->second.startTime == startTime) {
        VEYRA_TRACE(logging::eLogInfo, "Returning cached value for pid %d: %s", pid, it->second.decision ? "1" : "0");
        return it->second.decision;
    }
    // The core is asked with the lock held, so parallel callers for one pid do not ask twice.
    // CheckForAppBypass must therefore not call back into this cache on the same thread. Without a
    // core the decision is false, and it is cached as well.
    const bool decision = m_deps.core != nullptr && m_deps.core->CheckForAppBypass(pid);
    m_pidBypassCache[pid] = {decision, now + kPidBypassLifetimeMs, startTime};
    // Must carry the same expiry as the cache entry, or the clean-up above would never remove that
    // entry.
    m_pidBypassExpiries.emplace_back(now + kPidBypassLifetimeMs, pid);
    VEYRA_TRACE(logging::eLogInfo, "Got pid %d bypass decision as %s", pid, decision ? "1" : "0");
    return decision;
}

// Makes the next IsPidBypass ask the core again. The queued expiry may stay: when its turn comes
// it finds no entry, or one with a later expiry.
void PacketProvider::RemovePidBypass(int32_t pid) {
    std::lock_guard lock(m_pidBypassMutex);
    m_pidBypassCache.erase(pid);
}

// May include expired decisions, which leave at the next IsPidBypass call.
std::size_t PacketProvider::PidBypassCacheSize() {
    std::lock_guard lock(m_pidBypassMutex);
    return m_pidBypassCache.size();
}

bool PacketProvider::IsSamlAuthPid(int32_t pid) { return m_deps.core != nullptr && m_deps.core->IsSamlAuthPid(pid); }

// Records the pid for the source endpoint with the defaults of RecordProcessInfo: TCP, no uid, and
// not bound to a copier's socket.
void PacketProvider::SendFlowInfoToService(int32_t pid, const IpAddr& src, uint16_t srcPort) {
    RecordProcessInfo(src, srcPort, static_cast<uint32_t>(pid));
}

void PacketProvider::SendNewFlowLogToService(uint64_t flowId, const std::string& protocol, const IpAddr& dst,
                                             uint16_t dstPort, int32_t pid, std::optional<uint32_t> owner) {
    kcomm::FlowLogRecord record;
    record.flowId = flowId;
    // The comparison is case-sensitive: "tcp" gives 6 and "udp" 17, while any other text, "TCP"
    // included, gives 99.
    record.protocol = protocol == "tcp" ? 6 : protocol == "udp" ? 17 : 99;
    record.destination = dst;
    record.port = dstPort;
    record.pid = pid;
    record.owner = owner;
    util::AutoBuffer payload;
    kcomm::SerializeFlowLog(record, payload);
    // The local shared pointer keeps the relay alive during the send. With no relay the record is
    // dropped, and a failed send is not reported to the caller.
    if (auto relay = Relay()) (void)relay->SendCommand(kcomm::eFlowLog, &payload);
}

}  // namespace veyra::provider
