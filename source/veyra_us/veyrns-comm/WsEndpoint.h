#pragma once
// A TLS websocket endpoint with its own event loop, reached through an HTTP CONNECT proxy. This
// header names no websocket library type: the implementation is built in a unit of its own.

#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veyra::veyrns {

struct WsConnectRequest {
    std::string url;    // "wss://host[:port]/path"
    std::string proxy;  // "http://address:port" ("[address]" for IPv6); empty: direct
    std::vector<std::pair<std::string, std::string>> headers;
    std::string trustedRootsFile;  // PEM roots; empty: the system's trust store
    // Binds the connection's socket (a descriptor, opened for the proxy's address family) to the tunnel
    // interface before it connects; an error fails the connection.
    std::function<boost::system::error_code(int)> bindSocket;
    // Called on the endpoint's thread.
    std::function<void()> onOpen;
    std::function<void(bool timedOut, const std::string& reason)> onFail;
    std::function<void()> onClose;
    std::function<void(const std::string& payload)> onText;
};

class WsEndpoint {
public:
    virtual ~WsEndpoint() = default;
    // Starts a connection; false (with the reason) when it cannot be started.
    virtual bool Connect(const WsConnectRequest& request, std::string& error) = 0;
    // "Connecting", "Open", "Failed" or "Closed" of the last connection; empty before the first.
    virtual std::string Status() const = 0;
    // Closes an open connection without its close callback; true when nothing failed.
    virtual bool Close(uint16_t code, const std::string& reason) = 0;

    // Builds the endpoint and starts its event-loop thread.
    static std::unique_ptr<WsEndpoint> CreateTls();
};

}  // namespace veyra::veyrns
