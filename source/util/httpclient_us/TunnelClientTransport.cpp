/*
 * Takes an unstarted transport from DefaultHttpTransport, binds its socket to the tunnel interface
 * and only then starts it. StartTransport would not do here, since it starts the transport before
 * the socket can be bound. When binding throws, the unique pointer destroys the transport before
 * it was started.
 */
#include "util/httpclient_us/TunnelClientTransport.h"

#include <boost/system/system_error.hpp>

#include "logging/TraceLog.h"
#include "netbind/InterfaceBinder.h"
#include "util/httpclient_us/DefaultHttpTransport.h"

namespace veyra {

void TunnelSocketBinding::BindToTunnelInterface(boost::asio::ip::tcp::socket& socket) {
    // Read on each call, so a changed interface name applies from the next request on.
    const std::string name = platform::GetTunnelInterfaceName();
    boost::system::error_code error;
    if (name.empty()) {
        // Never let a tunnel request leave through another interface.
        error = boost::system::errc::make_error_code(boost::system::errc::no_such_device);
    } else {
        error = platform::GetInterfaceBinder()->BindToInterface(socket.native_handle(), name);
    }
    if (error) {
        VEYRA_TRACE(logging::eLogError, "Failed to bind socket to tunnel interface '%s': %s", name.c_str(),
                    error.message().c_str());
        throw boost::system::system_error(error, "BindToTunnelInterface");
    }
}

std::unique_ptr<util::BaseHttpTransport> TunnelSocketBinding::GetTunnelTransport(
    std::weak_ptr<std::atomic<bool>> stopFlag, std::shared_ptr<util::Ticker> ticker, util::HttpProtocol protocol,
    const std::string& host, uint16_t port, const util::HttpRequest& request) {
    auto transport = util::http::DefaultHttpTransport::GetTransport(std::move(stopFlag), std::move(ticker), protocol,
                                                                    host, port, request);
    // Null means the request was refused or transports are disabled; binding problems are thrown
    // instead, so callers can tell the two apart.
    if (!transport) return nullptr;
    // A file transport may have no socket; it skips both branches and is started unbound.
    if (auto* socket = transport->GetSocketPtr()) {
        BindToTunnelInterface(*socket);
    } else if (protocol == util::HttpProtocol::http || protocol == util::HttpProtocol::https) {
        // The socket could not be opened here; it must not be opened later outside the tunnel.
        throw boost::system::system_error(
            boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor), "GetTunnelTransport");
    }
    transport->Start();
    return transport;
}

}  // namespace veyra
