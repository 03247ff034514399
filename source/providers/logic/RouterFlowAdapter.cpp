// Flow decisions answered by the routing engine that the provider end of the channel embeds.
#include "providers/logic/RouterFlowAdapter.h"

#include "providers/logic/CommandRelayOSX.h"

namespace veyra::provider {

namespace {
// A flow's first datagram arrives without its IP header.
constexpr bool kPayloadOnly = true;
constexpr uint32_t kProtoTcp = 6;
constexpr uint32_t kProtoUdp = 17;

// A connection whose local endpoint is not known yet.
IpAddr UnknownLocal() { return IpAddr(boost::asio::ip::address_v4::any()); }
}  // namespace

config::DriverOpMode RouterFlowAdapter::GetDriverOpMode() {
    // A value the router holds outside the enumeration counts as not set.
    const config::DriverOpMode mode = m_relay.config::Router::GetDriverOpMode();
    switch (mode) {
        case config::eModeNormal:
        case config::eModePassthru:
        case config::eModeBlock:
            return mode;
        default:
            return config::eModeNotInitialized;
    }
}

int RouterFlowAdapter::GetDriverFailMode() { return static_cast<int>(m_relay.config::Router::GetDriverFailMode()); }

bool RouterFlowAdapter::IsForwardPort(uint16_t port) { return m_relay.config::Router::IsForwardPort(port); }

bool RouterFlowAdapter::IsSendAllTraffic() { return m_relay.config::Router::IsSendAllTraffic(); }

bool RouterFlowAdapter::GetInterceptMode() { return m_relay.GetInterceptMode(); }

bool RouterFlowAdapter::IsLogRoutingDecision() { return m_relay.IsLogRoutingDecision(); }

config::RouterAction RouterFlowAdapter::ActionOnTCPPacket(IpAddr& remote, uint16_t remotePort, int32_t pid,
                                                          bool& needLocalEp, uint8_t& reason) {
    util::AutoBuffer packet;  // a flow, not a packet
    bool ruleFlag = false;
    bool direct = false;
    config::RoutingReason why = config::eReasonNone;
    const config::RouterAction action = m_relay.config::Router::ActionOnTCPPacket(
        0, UnknownLocal(), remotePort, remote, ruleFlag, packet, pid, direct, nullptr, why);
    needLocalEp = direct;
    reason = static_cast<uint8_t>(why);
    return action;
}

config::RouterAction RouterFlowAdapter::ActionOnUDPPacket(uint16_t localPort, const IpAddr& local, uint16_t remotePort,
                                                          const IpAddr& remote, int32_t pid,
                                                          const util::AutoBuffer& datagram, uint16_t dnsId,
                                                          bool& needLocalEp, uint8_t& reason) {
    util::AutoBuffer packet(datagram);
    IpAddr destination = remote;  // a split-DNS redirect comes back through NatDnsReq
    bool ruleFlag = false;
    bool direct = false;
    config::RoutingReason why = config::eReasonNone;
    const config::RouterAction action = m_relay.config::Router::ActionOnUDPPacket(
        localPort, local, remotePort, destination, ruleFlag, pid, packet, direct, nullptr, dnsId, why);
    needLocalEp = direct;
    reason = static_cast<uint8_t>(why);
    return action;
}

uint16_t RouterFlowAdapter::SnoopDns(const util::AutoBuffer& request, const IpAddr& remote, const IpAddr& local,
                                     uint16_t localPort) {
    return Snoop(request, remote, local, localPort, kProtoUdp);
}

uint16_t RouterFlowAdapter::SnoopDnsStream(const util::AutoBuffer& request, const IpAddr& remote, const IpAddr& local,
                                           uint16_t localPort) {
    return Snoop(request, remote, local, localPort, kProtoTcp);
}

uint16_t RouterFlowAdapter::Snoop(const util::AutoBuffer& request, const IpAddr& remote, const IpAddr& local,
                                  uint16_t localPort, uint32_t protocol) {
    util::AutoBuffer buffer(request);
    IpAddr server = remote;
    uint16_t transactionId = 0;
    config::DnsDelegate& delegate = m_relay;
    (void)m_relay.config::Router::SnoopDns(delegate, buffer, server, kPayloadOnly, protocol, local, localPort,
                                           transactionId);
    return transactionId;
}

IpAddr RouterFlowAdapter::NatDnsReq(const IpAddr& local, uint16_t localPort, uint16_t dnsId) {
    return m_relay.config::Router::NatDnsReq(local, localPort, dnsId);
}

void RouterFlowAdapter::AddAlwaysTunnelDomainIp(const IpAddr& address) {
    m_relay.config::Router::AddAlwaysTunnelDomainIp(address);
}

void RouterFlowAdapter::AddDomainBypassIp(const IpAddr& address) { m_relay.config::Router::AddDomainBypassIp(address); }

void RouterFlowAdapter::AddVeyrInternalAddr(const IpAddr& address) { m_relay.AddVeyrInternalAddr(address); }

bool RouterFlowAdapter::IsVeyrInternalAddr(const IpAddr& address) {
    return m_relay.config::Router::IsVeyrInternalAddr(address);
}

bool RouterFlowAdapter::IsIPIntercept(const IpAddr& address) { return m_relay.config::Router::IsIPIntercept(address); }

bool RouterFlowAdapter::IsNetBypass(const IpAddr& address) { return m_relay.config::Router::IsNetBypass(address); }

bool RouterFlowAdapter::IsMarkIpAddr(const IpAddr& address) { return m_relay.config::Router::IsMarkIpAddr(address); }

bool RouterFlowAdapter::HandleDnsResponse(util::AutoBuffer& answer, IpAddr& remote, int protocol, const IpAddr& local,
                                          uint16_t localPort, bool& wait) {
    const uint32_t proto = protocol == static_cast<int>(kProtoTcp) ? kProtoTcp : kProtoUdp;
    const util::AutoBuffer original(answer);
    bool tcpComplete = false;
    config::DnsDelegate& delegate = m_relay;
    const bool taken = m_relay.config::Router::HandleDnsResponse(delegate, answer, remote, kPayloadOnly, proto, 0,
                                                                 local, localPort, tcpComplete);
    // The snooper keeps an answer it holds for the core's decision (the buffer comes back empty);
    // the final answer is delivered through the delegate, which may happen before this returns.
    // A duplicate it drops, or a DNS-over-TCP message still incomplete, leaves nothing to await.
    const bool held = taken && answer.Empty() && (proto != kProtoTcp || tcpComplete);
    wait = held;
    // Should the decision never come, the caller falls back to this buffer: the answer as it came.
    if (held) answer = original;
    return taken;
}

std::unique_ptr<FlowRouter> MakeFlowRouter(CommandRelayOSX& relay) {
    return std::make_unique<RouterFlowAdapter>(relay);
}

}  // namespace veyra::provider
