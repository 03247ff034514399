#pragma once
// The flow decisions' view of the routing engine: every FlowRouter operation is answered by the
// router part of the provider end of the command channel, with the relay's DNS-delegate face
// handed to the DNS snooper.

#include <memory>

#include "providers/logic/FlowServices.h"

namespace veyra::provider {

class CommandRelayOSX;

class RouterFlowAdapter final : public FlowRouter {
public:
    // The relay must outlive the adapter.
    explicit RouterFlowAdapter(CommandRelayOSX& relay) : m_relay(relay) {}

    config::DriverOpMode GetDriverOpMode() override;
    int GetDriverFailMode() override;
    bool IsForwardPort(uint16_t port) override;
    bool IsSendAllTraffic() override;
    bool GetInterceptMode() override;
    bool IsLogRoutingDecision() override;
    config::RouterAction ActionOnTCPPacket(IpAddr& remote, uint16_t remotePort, int32_t pid, bool& needLocalEp,
                                           uint8_t& reason) override;
    config::RouterAction ActionOnUDPPacket(uint16_t localPort, const IpAddr& local, uint16_t remotePort,
                                           const IpAddr& remote, int32_t pid, const util::AutoBuffer& datagram,
                                           uint16_t dnsId, bool& needLocalEp, uint8_t& reason) override;
    uint16_t SnoopDns(const util::AutoBuffer& request, const IpAddr& remote, const IpAddr& local,
                      uint16_t localPort) override;
    uint16_t SnoopDnsStream(const util::AutoBuffer& request, const IpAddr& remote, const IpAddr& local,
                            uint16_t localPort) override;
    IpAddr NatDnsReq(const IpAddr& local, uint16_t localPort, uint16_t dnsId) override;
    void AddAlwaysTunnelDomainIp(const IpAddr& address) override;
    void AddDomainBypassIp(const IpAddr& address) override;
    void AddVeyrInternalAddr(const IpAddr& address) override;
    bool IsVeyrInternalAddr(const IpAddr& address) override;
    bool IsIPIntercept(const IpAddr& address) override;
    bool IsNetBypass(const IpAddr& address) override;
    bool IsMarkIpAddr(const IpAddr& address) override;
    bool HandleDnsResponse(util::AutoBuffer& answer, IpAddr& remote, int protocol, const IpAddr& local,
                           uint16_t localPort, bool& wait) override;

private:
    uint16_t Snoop(const util::AutoBuffer& request, const IpAddr& remote, const IpAddr& local, uint16_t localPort,
                   uint32_t protocol);

    CommandRelayOSX& m_relay;
};

// What the service wiring hands to PacketProvider::Dependencies::router.
std::unique_ptr<FlowRouter> MakeFlowRouter(CommandRelayOSX& relay);

}  // namespace veyra::provider
