#pragma once
// How the DNS snooper reaches the provider and the core: the provider-side command relay
// implements this interface.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "config/routing/RouterTypes.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::config {

class DnsDelegate {
public:
    virtual ~DnsDelegate() = default;
    // The service's own domains, comma separated; null for none. The text is never changed once
    // handed out (a new list is a new object).
    virtual std::shared_ptr<const std::string> GetServiceDomainBypass() = 0;
    // Sends a command of the core/provider channel (its number) to the core.
    virtual boost::system::error_code SendCommandFromDns(int command, const util::AutoBuffer* payload) = 0;
    // Hands a whole response packet to the provider's packet writer with a completion tag (0 unless
    // 1 to 4); reserved carries the snooper's own tag of the packet and is not acted on.
    virtual void SendPacketFromDns(const util::AutoBuffer& packet, int completionTag, uint64_t reserved) = 0;
    // Hands a payload-only response back to the flow of the client endpoint.
    virtual void SendDNSStreamToDriver(const util::AutoBuffer& response, const util::IP::IpAddr_t& clientAddress,
                                       uint16_t clientPort, uint32_t protocol) = 0;
    virtual void AddVeyrInternalAddr(const util::IP::IpAddr_t& address) = 0;
    virtual DriverOpMode GetDriverOpMode() = 0;
    // The client's DNS server when the response came from a split-DNS server; else invalid.
    virtual util::IP::IpAddr_t DeNatDnsResponse(const util::IP::IpAddr_t& clientAddress, uint16_t clientPort,
                                                uint16_t transactionId, const util::IP::IpAddr_t& serverAddress) = 0;
    virtual bool IsNetBypass(const util::IP::IpAddr_t& address) = 0;
    // True in selective intercept mode.
    virtual bool GetInterceptMode() = 0;
};

}  // namespace veyra::config
