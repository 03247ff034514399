#pragma once
// The proxy comm: accelerated mode. While a tunnel is up it runs the local proxy on the loopback
// interface, checks it with a test request, points the system's automatic proxy setting at the
// PAC script it serves, and puts the setting back when the proxy stops.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "config/ConfigEvents.h"

namespace veyra::util {
class ThreadPool;
}

namespace veyra {

class PacketStatsQueue;
class ProxyCommPeers;

// What the proxy comm asks of the tunnel that started it.
class ProxyCommTunnel {
public:
    virtual ~ProxyCommTunnel() = default;
    // The session token of the tunnel's user; empty when it has none.
    virtual std::string GetSessionToken() = 0;
    // Sends the client context to the service again (a new session token comes back).
    virtual void SendClientContextToZq() = 0;
    // The local user whose browsers the proxy serves.
    virtual uint32_t ServedUid() = 0;
};

class ProxyComm_dsk : public config::EtagSettingHandler, public std::enable_shared_from_this<ProxyComm_dsk> {
public:
    // pool: the coordinator's "GlobalThreadPool"; peers: what the component reaches outside itself.
    static std::shared_ptr<ProxyComm_dsk> CreateInstance(std::shared_ptr<util::ThreadPool> pool,
                                                         std::shared_ptr<ProxyCommPeers> peers);

    ProxyComm_dsk() = default;
    ProxyComm_dsk(const ProxyComm_dsk&) = delete;
    ProxyComm_dsk& operator=(const ProxyComm_dsk&) = delete;

    void Handle(const EventType& event) override = 0;
    virtual ~ProxyComm_dsk() = default;
    // Stops the local proxy; with true it also resets the proxy's failure count.
    virtual void Stop(bool resetFailureCount) = 0;
    virtual void Start(std::shared_ptr<PacketStatsQueue> statsQueue, uint32_t tunnelId,
                       std::weak_ptr<ProxyCommTunnel> tunnel) = 0;
    virtual bool IsRunning() = 0;
    virtual bool IsConfigured(boost::asio::ip::tcp::endpoint& upstream) = 0;
    virtual std::string GetLastErrorMessage() = 0;
    virtual void SetUpstreamAddress(const std::string& address) = 0;
    virtual boost::asio::ip::tcp::endpoint GetUpstreamEndpoint() = 0;
    virtual bool IsDisabledByUser() = 0;
    virtual void SetDisabledByUser(bool disabled) = 0;
    virtual void DoTestRequest() = 0;
    virtual void RestartInThreadPool() = 0;
    virtual std::string GetSessionToken() = 0;
};

// A host text, optionally followed by ':' and a port, resolved to its first TCP endpoint (IPv4 only
// when asked). Anything but one or two parts (adjacent ':' merged) is the generic invalid-argument
// error; the endpoint is then left alone.
[[nodiscard]] boost::system::error_code ResolveHostPort(const std::string& text,
                                                        boost::asio::ip::tcp::endpoint& endpoint,
                                                        bool ipv4Only = false);

}  // namespace veyra
