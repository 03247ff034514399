#pragma once
// The transport policy of the tunnel's HTTP client: socket transports whose socket is bound to
// the tunnel interface before it connects, so that the request travels through the tunnel.

#include <atomic>
#include <memory>
#include <string>

#include "util/clock_us/Ticker.h"
#include "util/http_us/BaseHttpTransport.h"

namespace veyra {

// Sockets of in-tunnel transports are bound to the tunnel interface (platform::GetTunnelInterfaceName,
// set by the packet-tunnel provider) before they connect.
class TunnelSocketBinding {
public:
    // A started socket transport from DefaultHttpTransport::GetTransport whose socket is bound to
    // the tunnel interface; null when no transport is available. A binding failure (including
    // "no tunnel interface") or an exception from Start destroys the transport and is thrown.
    static std::unique_ptr<util::BaseHttpTransport> GetTunnelTransport(std::weak_ptr<std::atomic<bool>> stopFlag,
                                                                       std::shared_ptr<util::Ticker> ticker,
                                                                       util::HttpProtocol protocol,
                                                                       const std::string& host, uint16_t port,
                                                                       const util::HttpRequest& request);

private:
    // Throws boost::system::system_error when the socket cannot be bound.
    static void BindToTunnelInterface(boost::asio::ip::tcp::socket& socket);
};

struct TunnelClientTransport {
    static constexpr const char* kName = "TunnelClientTransport";

    static std::unique_ptr<util::BaseHttpTransport> ObtainTransport(std::weak_ptr<std::atomic<bool>> stopFlag,
                                                                    std::shared_ptr<util::Ticker> ticker,
                                                                    util::HttpProtocol protocol,
                                                                    const std::string& host, uint16_t port,
                                                                    const util::HttpRequest& request) {
        return TunnelSocketBinding::GetTunnelTransport(std::move(stopFlag), std::move(ticker), protocol, host, port,
                                                       request);
    }
};

}  // namespace veyra
