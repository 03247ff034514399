#pragma once
// What the local proxy's bridges ask of the rest of the agent, each asked at the moment of use,
// and the factory the acceptor calls for every request it hands on.

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veyra_us/proxy-comm_dsk/Acceptor.h"

namespace veyra::util::har {
class Writer;
}

namespace veyra::proxycomm {

// The concentrator's certificate: which names the service's certificates carry.
struct UpstreamTlsSettings {
    // A subjectAltName DNS entry must be one of these or a name below one of them.
    std::vector<std::string> serviceDomains = {"veyr.orvalle.cloud", "veyr-fed.orvalle.cloud", "orvalle.cloud",
                                               "veyr.orvalle.net", "orvalle.net"};
    // Without a matching DNS entry, the subject's common name must be one of these (or below one).
    std::vector<std::string> commonNameDomains = {"veyr.orvalle.cloud", "veyr-fed.orvalle.cloud"};
    // Sent as the server name (SNI) when it is a name; the concentrator's host name.
    std::string serverName;
};

struct BridgeEnvironment {
    // The session token of the tunnel the proxy serves; empty when there is none.
    std::function<std::string()> sessionToken;
    // "sslAcceleratedMode" (true when not given) and "skipVeyrCertValidation" (false).
    std::function<bool()> sslAcceleratedMode;
    std::function<bool()> skipCertValidation;
    // The process that owns a client endpoint, waiting at most the given time; nullopt when unknown.
    std::function<std::optional<uint32_t>(const boost::asio::ip::tcp::endpoint& client, std::chrono::milliseconds)>
        findPid;
    // Whether the interception exempts the process (its connections then go direct).
    std::function<bool(uint32_t pid, const boost::asio::ip::tcp::endpoint& client)> appBypass;
    uint32_t ownPid = static_cast<uint32_t>(::getpid());
    // Whether a plain connection with this local endpoint goes through the tunnel. The session
    // header is sent in clear only on such a connection; without the function it never is.
    std::function<bool(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote)>
        upstreamInTunnel;
    // The HAR writer when the agent records exchanges; null otherwise.
    std::function<std::shared_ptr<util::har::Writer>()> harWriter;
    // The concentrator rejected the session: check the system tunnel's sign-on and restart the
    // proxy (posted elsewhere; never run on the proxy thread).
    std::function<void()> onSessionInvalid;

    UpstreamTlsSettings tls;
    std::chrono::milliseconds partialRequestTimeout{1000};
    std::chrono::milliseconds pidLookupLimit{250};
    // An upstream connection (TLS handshake included) not made within this time is given up.
    std::chrono::milliseconds connectTimeout{10000};
    // A connection that carries no byte either way for this long is closed.
    std::chrono::milliseconds idleTimeout{std::chrono::minutes(10)};
    // Bytes of each direction a HAR capture keeps; what follows is left out of the entry.
    std::size_t harCaptureLimit = 1024 * 1024;
};

// The bridge factory for the acceptor (AcceptorOptions::bridgeFactory).
BridgeFactory MakeBridgeFactory(BridgeEnvironment environment);

// A check for BridgeEnvironment::upstreamInTunnel: true when the local address of the connection
// belongs to the named network interface (the tunnel device).
std::function<bool(const boost::asio::ip::tcp::endpoint&, const boost::asio::ip::tcp::endpoint&)>
LocalAddressOnInterface(std::string interfaceName);

}  // namespace veyra::proxycomm
