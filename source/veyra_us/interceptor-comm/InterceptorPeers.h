#pragma once
// What the interceptor comm needs of the components it hands work to, each as a small interface
// named after the calls it makes. The coordinator's components provide them (CoordinatorPeers);
// tests pass recording ones. A peer that is missing (null) is a component that does not exist.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigEvents.h"
#include "ipc_us/uimessages/UIMessages.h"
#include "util/ip_us/IpAddr.h"
#include "util/outbound_us/OutboundAddressSignaler.h"

namespace veyra {

namespace util {
class AutoBuffer;
}
class IdentityCache_dsk;
class ConfigAccess;

namespace kcomm {
class KCommBase;
}

// The configuration coordinator's side: its change events and the disable reasons.
class ConfigEventSource {
public:
    virtual ~ConfigEventSource() = default;
    // Subscriptions track the handler's owner through the weak reference; they end when it is gone.
    virtual void ConnectForwardPorts(std::weak_ptr<config::ForwardPortHandler> handler) = 0;
    virtual void ConnectCSSettings(std::weak_ptr<config::CSSettingsHandler> handler) = 0;
    virtual void ConnectSettingsUsedByUI(std::weak_ptr<config::SettingsUsedByUIHandler> handler) = 0;
    virtual std::vector<std::string> GetDisableReasonsList() = 0;
};

// The routing-policy component.
class BypassQueries {
public:
    virtual ~BypassQueries() = default;
    virtual bool IsAlwaysTunnelDomain(const std::string& domain) = 0;
    virtual bool ShouldDomainBeBypassed(const std::string& domain) = 0;
    // Whether the addresses in a DNS answer for the domain join the domain-bypass list.
    virtual bool ShouldDomainAddressesBeBypassed(const std::string& domain) = 0;
    virtual bool IsNeverResolveDomain(const std::string& domain) = 0;
    virtual bool ShouldAppBeBypassed_dsk(const std::string& executablePath) = 0;
    virtual std::vector<std::string> GetAlwaysTunnelDomains() = 0;
    virtual std::vector<std::string> GetBypassDomains() = 0;
    virtual void ClearLocalSegments() = 0;
    virtual void AddLocalSegment(const util::IP::IpAddr_t& address, uint8_t prefixBits) = 0;
};

// The direct-or-cloud stream component.
class CdqStreamControl {
public:
    virtual ~CdqStreamControl() = default;
    // True when the component takes the outbound packet. Otherwise the caller sends the packet on,
    // as the component may have rewritten it (a synthetic endpoint translated, a spliced stream's
    // acknowledgement adjusted).
    virtual bool CheckViDodado(util::AutoBuffer& packet) = 0;
    virtual void HandleInboundHookReply(const util::AutoBuffer& payload) = 0;
    virtual void HandleInboundIpPacket(util::AutoBuffer& packet) = 0;
    virtual void StreamEnded(const util::IP::IpAddr_t& address, uint16_t port, uint64_t first, uint64_t second) = 0;
    // A service stream for the endpoint on the tunnel: the synthetic endpoint to connect to.
    virtual bool NewServiceStreamCtrl(const util::IP::IpAddr_t& address, uint16_t port, uint32_t tunnelId,
                                      util::IP::IpAddr_t& mappedAddress, uint16_t& mappedPort) = 0;
};

// The connection manager's packet path into the tunnels.
class TunnelPacketSink {
public:
    virtual ~TunnelPacketSink() = default;
    [[nodiscard]] virtual boost::system::error_code SendPacket(const util::AutoBuffer& packet,
                                                               const util::IP::IpAddr_t& proxyAddress) = 0;
};

// The lookup client.
class LookupQueries {
public:
    virtual ~LookupQueries() = default;
    virtual boost::system::error_code GetLastError() = 0;
    // The datapod addresses of the connect list.
    virtual std::vector<util::IP::IpAddr_t> GetConnectList() = 0;
    // "%F %T" local time of an administrator's disabling, or empty.
    virtual std::string GetDisabledUntilText() = 0;
};

// Finds the components at the moment of use.
class InterceptorPeers {
public:
    virtual ~InterceptorPeers() = default;
    virtual std::shared_ptr<BypassQueries> GetBypassComponent() = 0;
    virtual std::shared_ptr<CdqStreamControl> GetCDQComponent() = 0;
    virtual std::shared_ptr<TunnelPacketSink> GetVeyrConnectionManager() = 0;
    virtual std::shared_ptr<LookupQueries> GetTolkComm() = 0;
    virtual std::shared_ptr<UIMessages> GetUIComm() = 0;
    virtual std::shared_ptr<IdentityCache_dsk> GetIdentityCache() = 0;
};

// The coordinator's components, each used when it provides the interface above.
std::shared_ptr<InterceptorPeers> CreateCoordinatorPeers();

using HostResolver = std::function<boost::system::error_code(const std::string& host, bool ipv4Only,
                                                             std::vector<util::IP::IpAddr_t>& addresses)>;

struct InterceptorCommDeps {
    // The channel end that carries core-to-provider commands and parks the service thread.
    std::shared_ptr<kcomm::KCommBase> channel;
    std::shared_ptr<InterceptorPeers> peers;
    // Configuration values; defaults when empty.
    std::shared_ptr<ConfigAccess> config;
    // Change events; no subscriptions when empty.
    std::shared_ptr<ConfigEventSource> configEvents;
    // The rule pushes' back-off; a real sleep when empty.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Name resolution; getaddrinfo through the Asio resolver when empty.
    HostResolver resolve;
    // Posts a snooped domain/address statistics record; nothing when empty.
    std::function<void(const std::string& domain, const std::string& address)> logSnoopedPair;
    // The service's pod host (resolved for IPv4) and client-identification host.
    std::string podHost;
    std::string clientIdHost;
    // Bounds of the snooped-address cache: domains, and the domains kept for one address (the most
    // recently reported); the address side holds at most four times maxSnoopedDomains addresses and
    // as many domains over all of them.
    std::size_t maxSnoopedDomains = 4096;
    std::size_t maxDomainsPerAddress = 64;
    std::chrono::seconds snoopedEntryLifetime{3600};
    // The clock of the cache's expiry; the steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> now;
};

}  // namespace veyra
