#pragma once
// What the flow decisions ask of the agent core: the routing engine held by the provider end of
// the command channel, and the core components reached through it (bypass lists, snooped
// addresses, process bypass).

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "config/routing/RouterTypes.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::provider {

using IpAddr = util::IP::IpAddr_t;

class FlowRouter {
public:
    virtual ~FlowRouter() = default;
    // Driver operation mode: Normal (capture), Passthru, Block, or not set.
    virtual config::DriverOpMode GetDriverOpMode() = 0;
    // Failure mode: 1 "Fail Open", 2 "Fail Close".
    virtual int GetDriverFailMode() = 0;
    virtual bool IsForwardPort(uint16_t port) = 0;
    virtual bool IsSendAllTraffic() = 0;
    virtual bool GetInterceptMode() = 0;
    virtual bool IsLogRoutingDecision() = 0;
    // The TCP action for a connection from an unknown local endpoint; may rewrite remote.
    virtual config::RouterAction ActionOnTCPPacket(IpAddr& remote, uint16_t remotePort, int32_t pid, bool& needLocalEp,
                                                   uint8_t& reason) = 0;
    virtual config::RouterAction ActionOnUDPPacket(uint16_t localPort, const IpAddr& local, uint16_t remotePort,
                                                   const IpAddr& remote, int32_t pid, const util::AutoBuffer& datagram,
                                                   uint16_t dnsId, bool& needLocalEp, uint8_t& reason) = 0;
    // Snoops an outbound DNS request; the request's transaction id.
    virtual uint16_t SnoopDns(const util::AutoBuffer& request, const IpAddr& remote, const IpAddr& local,
                              uint16_t localPort) = 0;
    // Snoops an outbound DNS-over-TCP request: stream data, each message after its two-byte length.
    virtual uint16_t SnoopDnsStream(const util::AutoBuffer& request, const IpAddr& remote, const IpAddr& local,
                                    uint16_t localPort) {
        return SnoopDns(request, remote, local, localPort);
    }
    // The split-DNS server for that request, or an empty address.
    virtual IpAddr NatDnsReq(const IpAddr& local, uint16_t localPort, uint16_t dnsId) = 0;
    virtual void AddAlwaysTunnelDomainIp(const IpAddr& address) = 0;
    virtual void AddDomainBypassIp(const IpAddr& address) = 0;
    virtual void AddVeyrInternalAddr(const IpAddr& address) = 0;
    virtual bool IsVeyrInternalAddr(const IpAddr& address) = 0;
    virtual bool IsIPIntercept(const IpAddr& address) = 0;
    virtual bool IsNetBypass(const IpAddr& address) = 0;
    virtual bool IsMarkIpAddr(const IpAddr& address) = 0;
    // Passes an inbound DNS answer to the snooper; true when it took it. It may rewrite the
    // answer and the remote address (de-NAT) and clears wait when no routing decision is awaited;
    // otherwise the final answer comes later through PacketProvider::SendDNSStreamToDriver.
    virtual bool HandleDnsResponse(util::AutoBuffer& answer, IpAddr& remote, int protocol, const IpAddr& local,
                                   uint16_t localPort, bool& wait) = 0;
};

class FlowCoreServices {
public:
    virtual ~FlowCoreServices() = default;
    virtual bool IsAlwaysTunnelDomain(const std::string& host) = 0;
    virtual bool ShouldDomainBeBypassed(const std::string& host) = 0;
    virtual void GetAddrsForDomain(const std::string& host, std::vector<IpAddr>& addresses) = 0;
    virtual void AddSnoopedAddresses(const std::string& host, const std::vector<IpAddr>& addresses) = 0;
    virtual bool CheckForAppBypass(int32_t pid) = 0;
    virtual bool IsSamlAuthPid(int32_t pid) = 0;
};

// The system resolver: every address of the host, in the resolver's order.
class HostResolver {
public:
    virtual ~HostResolver() = default;
    [[nodiscard]] virtual boost::system::error_code Resolve(const std::string& host,
                                                            std::vector<IpAddr>& addresses) = 0;
};

}  // namespace veyra::provider
