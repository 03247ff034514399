/*
 * Decides for each packet whether it is captured into the tunnel, passed through or dropped. The
 * TCP and UDP entry points first handle DNS, where a split-DNS redirect may replace the
 * destination, then ask ActionOnPacket for the verdict of the rules, settle an undecided one by
 * protocol and port, and let ModifyAction apply the redirect hooks, the IPv6 setting and block
 * mode. The mode and most settings are atomics that can change between packets. Rule records are
 * checked on intake, before they reach the rule lists or port sets that the decisions read.
 * RouterOSX replaces the steps that rewrite or inspect packet bytes.
 */
#include "config/routing/Router.h"

#include <boost/asio/ip/address_v4.hpp>

#include "config/routing/TraceText.h"
#include "kcomm/CommandPayloads.h"
#include "logging/TraceLog.h"
#include "util/packet_us/PacketHeaders.h"

namespace veyra::config {

using util::AutoBuffer;
using util::IP::IpAddr_t;

// Takes an int, so that a value outside the enum still has a text for the log.
const char* DriverOpModeName(int mode) noexcept {
    switch (mode) {
        case eModeNormal:
            return "Normal(capture)";
        case eModePassthru:
            return "Passthru";
        case eModeBlock:
            return "Block";
        default:
            return "Unknown";
    }
}

const char* DriverFailModeName(int mode) noexcept {
    switch (mode) {
        case eFailOpen:
            return "Fail Open";
        case eFailClose:
            return "Fail Close";
        default:
            return "Unknown";
    }
}

namespace {

const char* BoolText(bool on) { return on ? "true" : "false"; }

// A split-DNS redirect of a DNS query: the query goes to the redirect target; true when it does.
bool TakeDnsRedirect(const IpAddr_t& redirect, IpAddr_t& destination) {
    // An invalid redirect means that the query was not redirected, and the destination stays as
    // the caller gave it.
    if (!redirect.IsValid()) return false;
    destination = redirect;
    return true;
}

// An undecided packet that the send-all or forward-port setting takes into the tunnel.
RouterAction CaptureUndecided(const char* protocol, const IpAddr_t& source, uint16_t sourcePort,
                              const IpAddr_t& destination, uint16_t destinationPort, RoutingReason& reason) {
    // Replaces the reason that ActionOnPacket left with its undecided verdict.
    reason = eReasonCaptured;
    VEYRA_TRACE(6, "Capturing %s packet %s -> %s\n", protocol, EndpointText(source, sourcePort).c_str(),
                EndpointText(destination, destinationPort).c_str());
    return eActionCapture;
}

}  // namespace

// A null clock selects the router's own; one passed in is kept by pointer and must outlive the
// router. The snooper is built from *m_clock, so m_clock has to be declared before m_snooper:
// members are initialised in the order of their declaration.
Router::Router(const SecondsClock* clock) : m_clock(clock ? clock : &m_defaultClock), m_snooper(*m_clock) {
    SetDriverFailMode(eFailOpen);
    SetSendAllTraffic(false);
    SetVeyrClientProxyPort(0);
    // False asks for the default ports, so a new router starts with 80, 443, 8080 and 8443 as
    // forward ports, not with an empty set.
    ClearForwardPortRanges(false);
    m_bypassPorts.ResetPorts();
    SetDisableZTNA(false);
}

Router::~Router() = default;

// Hooks of the packet variant.

void Router::RewriteDestination(AutoBuffer& packet, const IpAddr_t& address) {
    // The address has to be changed first, since both checksums are computed over it: the IP
    // header's directly, that of TCP or UDP through the pseudo-header.
    util::IP::SetDestinationIp(packet, address);
    util::IP::UpdateIpHeaderChecksum(packet);
    util::IP::CalcProtocolChecksum(packet);
}

void Router::RewriteSource(AutoBuffer& packet, const IpAddr_t& address) {
    util::IP::SetSourceIp(packet, address);
    util::IP::UpdateIpHeaderChecksum(packet);
    util::IP::CalcProtocolChecksum(packet);
}

// Here the source port identifies a DNS exchange; RouterOSX goes by the transaction id instead.
uint16_t Router::GetDnsIdentifier(uint16_t sourcePort, uint16_t /*transactionId*/) const { return sourcePort; }

// ModifyAction returns this for a redirected packet, after it has called the NAT hook that fits
// the action. The base class answers with a drop whatever the action was, while RouterOSX keeps
// the action.
RouterAction Router::GetNatAction(RouterAction /*action*/) const { return eActionDrop; }

void Router::SetDriverOpMode(DriverOpMode mode) { StoreDriverOpMode(mode); }

void Router::StoreDriverOpMode(DriverOpMode mode) {
    const int previous = m_driverOpMode.load(std::memory_order_relaxed);
    // Setting the mode already in force does nothing: no trace, and no clearing of the exempt
    // table.
    if (previous == mode) return;
    // Exemptions end with block mode. The table is emptied before the new mode is stored, so no
    // entry of this spell is left for the next one.
    if (previous == eModeBlock) {
        ExclusiveHold hold(m_exemptTableLock);
        m_exemptTable.Clear();
    }
    m_driverOpMode.store(mode, std::memory_order_relaxed);
    VEYRA_TRACE(7, "Setting driver operation mode to %s", DriverOpModeName(mode));
}

bool Router::IsPidBypass(int32_t /*pid*/) { return false; }
bool Router::IsSamlAuthPid(int32_t /*pid*/) { return false; }
void Router::OnNatPassthru(AutoBuffer& /*packet*/, void* /*context*/) {}
void Router::OnNatCapture(AutoBuffer& /*packet*/) {}

// 0x02 is the SYN bit of the TCP flags. The other bits are not looked at, so a SYN-ACK counts as
// well.
bool Router::IsSynPacket(const AutoBuffer& packet) const { return (util::IP::GetTcpFlags(packet) & 0x02) != 0; }

bool Router::IsPiggyback(const AutoBuffer& /*packet*/, uint32_t /*protocol*/) const { return false; }

bool Router::IsDnsFlow(const AutoBuffer& /*packet*/, uint16_t /*port*/) const { return false; }

// RouterOSX leaves the packet bytes as they are, so a redirect shows only in the destination
// address that the entry points change for their caller.
void RouterOSX::RewriteDestination(AutoBuffer& /*packet*/, const IpAddr_t& /*address*/) {}
void RouterOSX::RewriteSource(AutoBuffer& /*packet*/, const IpAddr_t& /*address*/) {}
uint16_t RouterOSX::GetDnsIdentifier(uint16_t /*sourcePort*/, uint16_t transactionId) const { return transactionId; }
RouterAction RouterOSX::GetNatAction(RouterAction action) const { return action; }
bool RouterOSX::IsSynPacket(const AutoBuffer& /*packet*/) const { return true; }
// Port 53 counts as a DNS flow only when the call brings an empty packet. ActionOnPacket uses this
// both to capture DNS to a marked address and to pass other DNS through directly.
bool RouterOSX::IsDnsFlow(const AutoBuffer& packet, uint16_t port) const { return port == 53 && packet.Empty(); }

// Settings.

void Router::SetDriverFailMode(DriverFailMode mode) {
    VEYRA_TRACE(7, "Setting driver failure mode to %s", DriverFailModeName(mode));
    m_failMode.store(mode, std::memory_order_relaxed);
}

void Router::SetSendAllTraffic(bool on) {
    VEYRA_TRACE(7, "Setting sendAllTraffic mode to %s", BoolText(on));
    m_sendAllTraffic.store(on, std::memory_order_relaxed);
}

void Router::SetVeyrClientProxyPort(uint16_t port) {
    VEYRA_TRACE(7, "Setting VeyrClientProxyPort to %u", static_cast<unsigned>(port));
    m_clientProxyPort.store(port, std::memory_order_relaxed);
}

void Router::SetDisableZTNA(bool on) {
    VEYRA_TRACE(7, "Setting disableZTNA to %s", BoolText(on));
    m_disableZTNA.store(on, std::memory_order_relaxed);
}

void Router::SetIPv6Blocking(bool on) {
    VEYRA_TRACE(7, "Turning DNS IPv6 Blocking %s", on ? "on" : "off");
    m_ipv6Blocking.store(on, std::memory_order_relaxed);
    // The setting lives in two places, here and in the snooper, and both have to be told or they
    // would differ.
    m_snooper.SetIPv6Blocking(on);
}

void Router::AddServiceDomainBypass(const AutoBuffer& buffer) {
    // Replaces the whole text and does not append to it. The string is built before the lock is
    // taken, and a reader that still holds the old pointer keeps the old text alive.
    auto text = std::make_shared<const std::string>(buffer.ToString());
    std::lock_guard<std::mutex> hold(m_serviceDomainLock);
    m_serviceDomainBypass = std::move(text);
}

std::shared_ptr<const std::string> Router::GetServiceDomainBypass() const {
    std::lock_guard<std::mutex> hold(m_serviceDomainLock);
    return m_serviceDomainBypass;
}

// Rule intake.

namespace {

// Reads the record and checks its action; false (with the warning) for a wrong action or a record
// too short to hold one.
bool TakeIpRule(const AutoBuffer& record, RuleAction expected, const char* commandName, IpRule& rule) {
    if (!ReadIpRule(record, rule)) {
        if (record.Size() == kcomm::kIpRuleRecordSize) {
            // Whole, but its prefix (or address type) cannot be: stored, it would match everything.
            VEYRA_TRACE(4, "IP rule record for %s refused: prefix length %u does not fit its address", commandName,
                        static_cast<unsigned>(record.Get8bitField(21)));
        } else {
            VEYRA_TRACE(4, "IP rule record of %u bytes is too short for %s", record.Size(), commandName);
        }
        return false;
    }
    // Keeps a record meant for one list out of another: a Bypass record sent with the
    // always-tunnel command is logged and refused.
    if (rule.action != expected) {
        VEYRA_TRACE(4, "Invalid action(%d) sent for %s", static_cast<int>(rule.action), commandName);
        return false;
    }
    // A prefix the address cannot have would be stored as no prefix at all and match everything.
    const unsigned fullLength = rule.address.version == 6 ? 128u : 32u;
    if ((rule.address.version != 4 && rule.address.version != 6) || rule.prefixLength > fullLength) {
        VEYRA_TRACE(4, "IP rule record for %s refused: prefix length %u does not fit address type %d", commandName,
                    static_cast<unsigned>(rule.prefixLength), rule.address.version);
        return false;
    }
    return true;
}

}  // namespace

void Router::AddNetBypass(const AutoBuffer& record) {
    IpRule rule;
    // A refused record has been logged by TakeIpRule and leaves the list as it was. The other
    // methods that take a single rule work in the same way.
    if (TakeIpRule(record, Bypass, "eAddIPBypassRule", rule)) m_rules.AddNetBypass(rule.address, rule.prefixLength);
}

void Router::RemoveNetBypass(const AutoBuffer& record) {
    IpRule rule;
    if (TakeIpRule(record, Bypass, "eRemoveIPBypassRule", rule)) {
        (void)m_rules.RemoveNetBypass(rule.address, rule.prefixLength);
    }
}

void Router::AddAlwaysTunnel(const AutoBuffer& record) {
    IpRule rule;
    if (TakeIpRule(record, AlwaysTunnel, "eAddAlwaysTunnelRule", rule)) {
        m_rules.AddAlwaysTunnelIp(rule.address, rule.prefixLength);
    }
}

void Router::AddMarkIpAddr(const AutoBuffer& record) {
    IpRule rule;
    if (TakeIpRule(record, MarkIp, "eMarkIpAddr", rule)) m_rules.AddMarkIpAddr(rule.address, rule.prefixLength);
}

void Router::AddLocalSegment(const AutoBuffer& record) {
    IpRule rule;
    if (TakeIpRule(record, LocalSegment, "eLocalSegment", rule)) {
        m_rules.AddLocalSegment(rule.address, rule.prefixLength);
    }
}

void Router::AddIPIntercept(const AutoBuffer& record) {
    IpRule rule;
    if (TakeIpRule(record, Intercept, "eAddIPInterceptRule", rule)) {
        m_rules.AddIPIntercept(rule.address, rule.prefixLength);
    }
}

// Swaps the whole list that belongs to the action. Refused records are left out and the others
// still take effect, so an empty or wholly refused input empties the list. False is returned only
// for an action that has no list, and then nothing is changed.
bool Router::ReplaceIpRules(RuleAction action, const std::vector<AutoBuffer>& records) {
    const char* name = nullptr;
    // The Bypass case relies on this starting value and sets only the name.
    EndpointRules::List list = EndpointRules::eNetBypassList;
    switch (action) {
        case Bypass:
            name = "eAddIPBypassRule";
            break;
        case AlwaysTunnel:
            name = "eAddAlwaysTunnelRule";
            list = EndpointRules::eAlwaysTunnelList;
            break;
        case MarkIp:
            name = "eMarkIpAddr";
            list = EndpointRules::eMarkList;
            break;
        case LocalSegment:
            name = "eLocalSegment";
            list = EndpointRules::eLocalSegmentList;
            break;
        case Intercept:
            name = "eAddIPInterceptRule";
            list = EndpointRules::eIpInterceptList;
            break;
        default:
            VEYRA_TRACE(4, "Rule action %d has no IP rule list to replace", static_cast<int>(action));
            return false;
    }
    std::vector<EndpointRules::RuleEntry> entries;
    entries.reserve(records.size());
    for (const AutoBuffer& record : records) {
        IpRule rule;
        if (TakeIpRule(record, action, name, rule)) entries.push_back({rule.address, rule.prefixLength, 0});
    }
    // The new rules go in with one call, after all the records have been checked, so a bad record
    // cannot stop the replacement halfway.
    m_rules.ReplaceList(list, entries);
    return true;
}

void Router::RemoveIPIntercept(const AutoBuffer& record) {
    IpRule rule;
    if (TakeIpRule(record, Intercept, "eRemoveIPInterceptRule", rule)) {
        (void)m_rules.RemoveIPIntercept(rule.address, rule.prefixLength);
    }
}

namespace {
// A forward-port rule record's range; false (logged) when the record is refused.
bool TakeForwardPortRule(const AutoBuffer& record, uint16_t& first, uint16_t& last) {
    // Starts at 0 so that the test below has a defined value even when the record was too short to
    // give an action.
    uint32_t action = 0;
    if (ReadForwardPortRule(record, action, first, last)) return true;
    // Picks the message: a record below 4 bytes cannot hold the 32-bit action, and one with a
    // valid forward-port action is reported by its length. The rest are reported by their action.
    if (record.Size() < 4 || action == ForwardPort || action == ForwardPortRange) {
        VEYRA_TRACE(4, "Forward port rule record of %u bytes is too short", record.Size());
    } else {
        VEYRA_TRACE(4, "Invalid action(%d) sent for eAddForwardPortRule", static_cast<int>(action));
    }
    return false;
}
}  // namespace

void Router::AddForwardPortRange(const AutoBuffer& record) {
    uint16_t first = 0;
    uint16_t last = 0;
    if (TakeForwardPortRule(record, first, last)) m_forwardPorts.AddPortRange(first, last);
}

void Router::ReplaceForwardPortRanges(const std::vector<AutoBuffer>& rules) {
    std::vector<std::pair<uint16_t, uint16_t>> ranges;
    for (const AutoBuffer& record : rules) {
        uint16_t first = 0;
        uint16_t last = 0;
        if (TakeForwardPortRule(record, first, last)) ranges.emplace_back(first, last);
    }
    // Refused records are simply missing from the new set. With no valid record the set becomes
    // empty; the default ports come back only through ClearForwardPortRanges(false).
    m_forwardPorts.ReplacePorts(ranges);
}

void Router::ClearForwardPortRanges(bool leaveEmpty) {
    m_forwardPorts.ResetPorts();
    if (leaveEmpty) return;
    for (uint16_t port : {80, 443, 8080, 8443}) m_forwardPorts.AddPortRange(port, port);
}

void Router::AddBypassPorts(const AutoBuffer& payload) {
    std::vector<uint16_t> ports;
    // An invalid payload returns before anything is changed, so the earlier bypass ports stay in
    // force. A valid one replaces them all.
    if (!ReadBypassPorts(payload, ports)) {
        VEYRA_TRACE(4, "bypass port data was invalid");
        return;
    }
    std::vector<std::pair<uint16_t, uint16_t>> ranges;
    ranges.reserve(ports.size());
    for (uint16_t port : ports) ranges.emplace_back(port, port);
    // In one step: a port of the old and the new set stays bypassed throughout.
    m_bypassPorts.ReplacePorts(ranges);
}

bool Router::IsAlwaysTunnelIp(const IpAddr_t& address, uint16_t port) const {
    // Until the agent is authenticated, DNS to an always-tunnel address is not held to the tunnel.
    // ActionOnPacket applies the same exception with its own test, so the two have to stay in
    // step.
    if (port == 53 && !IsAuthenticated()) {
        VEYRA_TRACE(6, "dstIp %s is not always tunnel as agent is still unauthenticated", AddressText(address).c_str());
        return false;
    }
    return m_rules.IsAlwaysTunnelIp(address);
}

bool Router::IsRawMarkIpAddr(const IpAddr_t& address) const {
    // Asks the mark list alone, without the ZTNA, authentication and local-segment conditions that
    // IsMarkIpAddr adds.
    const bool mark = m_rules.IsMarkIp(address);
    if (mark) VEYRA_TRACE(7, "IP %s is raw markIpAddr", AddressText(address).c_str());
    return mark;
}

bool Router::IsMarkIpAddr(const IpAddr_t& address) const { return IsMarkIpAddr(IpKey::From(address), address); }

// A marked address counts only while ZTNA is enabled, the agent is authenticated and the address
// is not in a local segment as well. The two cheap flags come first and spare the look-ups.
// MarkAddressUsable puts the same conditions to bits already looked up, so a change here belongs
// there too.
bool Router::IsMarkIpAddr(const IpKey& key, const IpAddr_t& address) const {
    if (m_disableZTNA.load(std::memory_order_relaxed)) {
        VEYRA_TRACE(6, "Returning false as ZTNA is disabled by user");
        return false;
    }
    if (!IsAuthenticated()) {
        VEYRA_TRACE(6, "Returning false as agent is still unauthenticated");
        return false;
    }
    if (!m_rules.IsMarkIp(key)) return false;
    VEYRA_TRACE(7, "IP %s is raw markIpAddr", AddressText(address).c_str());
    if (m_rules.IsLocalSegment(key)) {
        VEYRA_TRACE(6, "Found dstIp %s in localSegment", AddressText(address).c_str());
        return false;
    }
    return true;
}

// Decisions.

RouterAction Router::ActionOnPacket(uint16_t sourcePort, const IpAddr_t& source, uint16_t destinationPort,
                                    const IpAddr_t& destination, bool& ruleFlag, const AutoBuffer& packet, int32_t pid,
                                    bool& direct, uint32_t protocol, RoutingReason& reason, bool dnsRedirected) {
    // The first rule that matches decides, so the order of the blocks below is their priority, and
    // moving one changes the routing. ruleFlag and direct are only set to true here and never
    // cleared, so the caller has to start them at false.
    reason = eReasonNone;
    // Read once, so that the tests in this method agree on the mode even if it changes meanwhile.
    // ModifyAction reads it again for itself.
    const DriverOpMode mode = GetDriverOpMode();
    if (mode == eModePassthru) {
        reason = eReasonPassthruMode;
        VEYRA_TRACE(7, "captureMode is eModePassthru, so passthru");
        return eActionPassthru;
    }
    if (IsPiggyback(packet, protocol)) {
        reason = eReasonHooked;
        VEYRA_TRACE(7, "PIGGYBACK FOUND %s => %s\n", EndpointText(source, sourcePort).c_str(),
                    EndpointText(destination, destinationPort).c_str());
        return eActionPassthru;
    }
    const IpKey key = IpKey::From(destination);
    using L = EndpointRules;
    // The address-only lists at once (remembered per address until the lists change).
    const uint32_t bits = m_rules.AddressBits(key);
    const bool serviceInternal = bits & L::kServiceInternal;
    const bool alwaysTunnel = bits & L::kAlwaysTunnel;
    const bool dnsWhileUnauthenticated = destinationPort == 53 && !IsAuthenticated();
    // This list also depends on the port, so it is not among the address bits. The test for an
    // empty list spares the look-up.
    const bool inboundIntercept =
        !m_rules.IsEmpty(L::eInboundInterceptList) && m_rules.IsInboundIntercept(key, destinationPort);
    // Stands ahead of the bypass rules, so a bypass for the same address or process cannot take
    // this traffic out of the tunnel.
    if (serviceInternal || util::IP::IsServiceAddr(destination)) {
        reason = eReasonServiceInternal;
        ruleFlag = true;
        VEYRA_TRACE(7, "Send to cloud due to Veyr internal addr.");
        return eActionCapture;
    }
    if (util::IP::IsTestNetAddr(destination)) {
        reason = eReasonHooked;
        ruleFlag = true;
        // The number joins the low byte of the address word with the port: a low byte of 5 and
        // port 1000 give 5 * 65536 + 1000 = 328680.
        VEYRA_TRACE(6, "Hijack CDQ packet going to stream %u",
                    static_cast<unsigned>(((key.version == 4 ? key.w[0] : key.w[3]) & 0xFFu) << 16 | destinationPort));
        return eActionCapture;
    }
    if (inboundIntercept) {
        reason = eReasonHooked;
        ruleFlag = true;
        return eActionCapture;
    }
    // This branch only logs. The packet goes on to the later rules as if its address were not on
    // the always-tunnel list.
    if (alwaysTunnel && dnsWhileUnauthenticated) {
        VEYRA_TRACE(6, "dstIp %s is not always tunnel as agent is still unauthenticated",
                    AddressText(destination).c_str());
    } else if (alwaysTunnel) {
        reason = eReasonAlwaysTunnel;
        ruleFlag = true;
        VEYRA_TRACE(6, "Always tunnel rule found for %s", EndpointText(destination, destinationPort).c_str());
        // In block mode ModifyAction would turn a capture into a drop, so always-tunnel traffic is
        // passed through here instead. The domain rule below does the same.
        if (mode == eModeBlock) {
            VEYRA_TRACE(6, "Allow Passthru due to fail close for Always tunnel ip %s",
                        EndpointText(destination, destinationPort).c_str());
            return eActionPassthru;
        }
        return eActionCapture;
    }
    // The same outcome for addresses tied to an always-tunnel domain, but without the exception
    // for DNS before authentication.
    if (m_snooper.IsAlwaysTunneled(key)) {
        reason = eReasonAlwaysTunnel;
        ruleFlag = true;
        VEYRA_TRACE(6, "Always tunnel domain found for %s", EndpointText(destination, destinationPort).c_str());
        if (mode == eModeBlock) {
            VEYRA_TRACE(6, "Allow Passthru due to fail close for Always tunnel domain %s",
                        EndpointText(destination, destinationPort).c_str());
            return eActionPassthru;
        }
        return eActionCapture;
    }
    // Matched on the destination address and the source port, not on the destination port.
    if (!m_rules.IsEmpty(L::eServiceBypassList) && m_rules.IsServiceBypass(key, sourcePort)) {
        reason = eReasonServiceBypass;
        VEYRA_TRACE(6, "Service bypass to %s from port %u", EndpointText(destination, destinationPort).c_str(),
                    static_cast<unsigned>(sourcePort));
        return eActionPassthru;
    }
    // Both conditions are needed: the same port on another host, or another local port, goes on to
    // the later rules.
    if (destinationPort == GetVeyrClientProxyPort() && util::IP::IsLocalHostAddr(destination)) {
        reason = eReasonServiceBypass;
        direct = true;
        VEYRA_TRACE(6, "Passing through packet to VeyrClientProxy");
        return eActionPassthru;
    }
    // A pid of 0 stands for an unknown process; then the source address and port are looked up
    // among the pid bypass entries instead. With a known pid those entries are not consulted.
    if (pid != 0) {
        if (IsPidBypass(pid)) {
            reason = eReasonPidBypass;
            VEYRA_TRACE(6, "passthru %s due to pid %d bypass.", EndpointText(destination, destinationPort).c_str(),
                        static_cast<int>(pid));
            if (IsSamlAuthPid(pid) && destinationPort == 53) direct = true;
            return eActionPassthru;
        }
    } else if (m_rules.HasPidBypassEntries() && m_rules.IsPidEndpointBypass(IpKey::From(source), sourcePort)) {
        reason = eReasonPidBypass;
        VEYRA_TRACE(7, "Pid bypass from %s", EndpointText(source, sourcePort).c_str());
        return eActionPassthru;
    }
    const InterceptMode interceptMode = GetInterceptMode();
    // Has opposite effects by mode: in full interception a listed domain is passed through here,
    // while in the other modes it is one of the two things that let a packet reach the undecided
    // verdict at the end.
    const bool domainListed = m_snooper.IsBypassed(key);
    if (interceptMode == eInterceptFull && domainListed) {
        reason = eReasonBypass;
        if (destinationPort == 53) direct = true;
        VEYRA_TRACE(7, "passthru due to domain bypass");
        return eActionPassthru;
    }
    // The net bypass list counts only in full interception. In the other modes a packet passes by
    // default and has to be picked out.
    const bool netBypass = interceptMode == eInterceptFull && (bits & L::kNetBypass);
    const bool mark = bits & L::kMark;
    const bool localSegment = bits & L::kLocalSegment;
    const bool ipIntercept = bits & L::kIpIntercept;
    bool knownProxy = false;
    // Looked up only where the result can matter, since a net bypass decides earlier. A marked
    // address is left out too, so it is not treated as a known proxy even when the mark turns out
    // not to be usable.
    if (!netBypass && !mark && interceptMode == eInterceptFull &&
        (!m_rules.IsEmpty(L::eKnownProxyList) || !m_rules.IsEmpty(L::eDiscoveredProxyList))) {
        // One shared hold covers both look-ups, which is why the variants that do not lock are
        // called. Both lists are thus read in the same state.
        SharedHold hold(m_rules.Lock());
        knownProxy = m_rules.HasUnlocked(L::eKnownProxyList, key, destinationPort) ||
                     m_rules.HasUnlocked(L::eDiscoveredProxyList, key, destinationPort);
    }
    if (netBypass) {
        reason = eReasonBypass;
        if (destinationPort == 53) direct = true;
        VEYRA_TRACE(6, "Allowing passthru of %s\n", EndpointText(destination, destinationPort).c_str());
        return eActionPassthru;
    }
    // Applies in every intercept mode and before the mark rule, so a bypassed port passes even to
    // a marked address.
    if (m_bypassPorts.IsPort(destinationPort)) {
        reason = eReasonBypass;
        VEYRA_TRACE(6, "Allowing passthru of %s due to bypass port\n",
                    EndpointText(destination, destinationPort).c_str());
        return eActionPassthru;
    }
    if (mark && MarkAddressUsable(localSegment, destination)) {
        // DNS to a marked address is captured only when split DNS redirected it or when it is a
        // DNS flow. A packet to port 443 is captured at once; a plain query to port 53 without a
        // redirect is passed through.
        if (destinationPort != 53 || dnsRedirected || IsDnsFlow(packet, 53)) {
            reason = eReasonMarkIp;
            VEYRA_TRACE(6, "Mark Ip Addr found for %s", EndpointText(destination, destinationPort).c_str());
            return eActionCapture;
        }
        reason = eReasonDefault;
        VEYRA_TRACE(6, "Skip marking dns request to mark ip %s as this flow domain isn't defined in splitdns",
                    EndpointText(destination, destinationPort).c_str());
        return eActionPassthru;
    }
    if (knownProxy) {
        reason = eReasonKnownProxy;
        VEYRA_TRACE(6, "Action normal, will send to cloud proxy instead of real proxy at %s",
                    EndpointText(destination, destinationPort).c_str());
        return eActionCapture;
    }
    // The base class answers false here, so this block takes effect only for a router such as
    // RouterOSX that recognises DNS flows.
    if (IsDnsFlow(packet, destinationPort)) {
        reason = eReasonDefault;
        direct = true;
        VEYRA_TRACE(6, "pass thru as its destined to DNS port");
        return eActionPassthru;
    }
    // Comes after the mark and proxy rules, so that a private address named by one of them is
    // still captured; the remaining private and loopback destinations pass.
    if (util::IP::IsLoopbackOrPrivateAddr(destination)) {
        reason = eReasonLocalOrPrivate;
        VEYRA_TRACE(6, "Passing through due to LocalAddr or PrivateAddr");
        return eActionPassthru;
    }
    // No rule has decided. The caller settles it by protocol and port, and ModifyAction treats
    // what is left undecided as a pass.
    if (interceptMode == eInterceptFull || domainListed || ipIntercept) {
        reason = localSegment ? eReasonLocalSegment : eReasonDefault;
        return eActionUndecided;
    }
    reason = eReasonInterceptMode;
    VEYRA_TRACE(6, "Allowing passthru due to InterceptMode of %s\n",
                EndpointText(destination, destinationPort).c_str());
    return eActionPassthru;
}

bool Router::MarkAddressUsable(bool localSegment, const IpAddr_t& address) const {
    // The caller has already found the mark bit; this tests only whether the mark may be used now.
    // On false ActionOnPacket goes on with the later rules and does not pass the packet at once.
    if (m_disableZTNA.load(std::memory_order_relaxed)) {
        VEYRA_TRACE(6, "Returning false as ZTNA is disabled by user");
        return false;
    }
    if (!IsAuthenticated()) {
        VEYRA_TRACE(6, "Returning false as agent is still unauthenticated");
        return false;
    }
    VEYRA_TRACE(7, "IP %s is raw markIpAddr", AddressText(address).c_str());
    if (localSegment) {
        VEYRA_TRACE(6, "Found dstIp %s in localSegment", AddressText(address).c_str());
        return false;
    }
    return true;
}

RouterAction Router::ActionOnTCPPacket(uint16_t sourcePort, const IpAddr_t& source, uint16_t destinationPort,
                                       IpAddr_t& destination, bool& ruleFlag, AutoBuffer& packet, int32_t pid,
                                       bool& direct, void* context, RoutingReason& reason) {
    bool dnsRedirected = false;
    if (destinationPort == 53) {
        IpAddr_t redirect;
        UpdateTCPDnsData(source, sourcePort, destination, 53, redirect, packet);
        // The redirect is applied before the rules are asked, so they judge the new target and not
        // the resolver the query was sent to. As destination is a reference, the caller sees the
        // new address too.
        dnsRedirected = TakeDnsRedirect(redirect, destination);
    }
    RouterAction action = ActionOnPacket(sourcePort, source, destinationPort, destination, ruleFlag, packet, pid,
                                         direct, util::IP::kProtoTCP, reason, dnsRedirected);
    // Undecided TCP is captured under send-all or on a forward port. With the default ports, 443
    // is captured and 22 passes.
    if (action == eActionUndecided && (IsSendAllTraffic() || m_forwardPorts.IsPort(destinationPort)))
        action = CaptureUndecided("TCP", source, sourcePort, destination, destinationPort, reason);
    return ModifyAction(destination, action, packet, context, dnsRedirected);
}

RouterAction Router::ActionOnUDPPacket(uint16_t sourcePort, const IpAddr_t& source, uint16_t destinationPort,
                                       IpAddr_t& destination, bool& ruleFlag, int32_t pid, AutoBuffer& packet,
                                       bool& direct, void* context, uint16_t transactionId, RoutingReason& reason) {
    bool dnsRedirected = false;
    if (destinationPort == 53) {
        IpAddr_t redirect;
        UpdateUDPDnsData(source, sourcePort, destination, 53, redirect, packet, transactionId);
        if (redirect.IsValid()) {
            // A redirected query sent over IPv6 is dropped before the destination is replaced.
            // This returns ahead of ActionOnPacket and ModifyAction, so neither the rules nor the
            // NAT hooks see the packet.
            if (destination.version == 6) {
                reason = eReasonDefault;
                VEYRA_TRACE(7, "Blocking IpV6 packet from %s to %s as domain is part of SplitDns",
                            EndpointText(source, sourcePort).c_str(),
                            EndpointText(destination, destinationPort).c_str());
                return eActionDrop;
            }
        }
        dnsRedirected = TakeDnsRedirect(redirect, destination);
    }
    RouterAction action = ActionOnPacket(sourcePort, source, destinationPort, destination, ruleFlag, packet, pid,
                                         direct, util::IP::kProtoUDP, reason, dnsRedirected);
    if (action == eActionUndecided) {
        // QUIC runs over UDP, so UDP to 443 or 80 is dropped unless it is allowed. Only undecided
        // packets get here: one that a rule captured or passed keeps that verdict.
        if (!IsAllowAllQUICTraffic() && (destinationPort == 443 || destinationPort == 80)) {
            reason = eReasonQuicBlocked;
            VEYRA_TRACE(7, "Blocking a QUIC packet to %s", EndpointText(destination, destinationPort).c_str());
            return eActionDrop;
        }
        // Send-all leaves DNS out until the agent is authenticated. The forward ports are not
        // asked for UDP, so without send-all an undecided packet passes.
        if (IsSendAllTraffic() && (destinationPort != 53 || IsAuthenticated()))
            action = CaptureUndecided("UDP", source, sourcePort, destination, destinationPort, reason);
    }
    return ModifyAction(destination, action, packet, context, dnsRedirected);
}

// Turns the verdict into the final action. A redirected packet takes the NAT path and returns
// before the IPv6 and block mode tests; for the others only a capture can still change, and passes
// and drops are returned as they are.
RouterAction Router::ModifyAction(const IpAddr_t& destination, RouterAction action, AutoBuffer& packet, void* context,
                                  bool dnsRedirected) {
    // Done first, so that an undecided redirected packet also reaches the passthru hook.
    if (action == eActionUndecided) action = eActionPassthru;
    if (dnsRedirected) {
        if (action == eActionCapture) {
            OnNatCapture(packet);
        } else if (action == eActionPassthru) {
            OnNatPassthru(packet, context);
        }
        return GetNatAction(action);
    }
    if (action != eActionCapture) return action;
    // A capture of IPv6 does not survive this block: the packet is dropped when IPv6 blocking is
    // on and passed through when it is off, in block mode as well.
    if (destination.version == 6) {
        if (IsIPv6Blocking()) {
            VEYRA_TRACE(7, "IPv6 blocking is enabled, so dropping packet to %s", AddressText(destination).c_str());
            return eActionDrop;
        }
        VEYRA_TRACE(7, "IPv6 blocking is disabled, so passthru packet to %s", AddressText(destination).c_str());
        return eActionPassthru;
    }
    // Block mode drops what would have been captured. Always-tunnel traffic does not come this far
    // as a capture, because ActionOnPacket has already let it pass in this mode.
    if (GetDriverOpMode() == eModeBlock) {
        VEYRA_TRACE(7, "Dropping packet to %s, as driver is in block mode.", AddressText(destination).c_str());
        return eActionDrop;
    }
    return eActionCapture;
}

}  // namespace veyra::config
