#pragma once
// The socket-transport policy of the HTTP client: HTTP and HTTPS over the client's own sockets,
// and file reads.

#include <atomic>
#include <memory>
#include <string>

#include "util/clock_us/Ticker.h"
#include "util/http_us/BaseHttpTransport.h"

namespace veyra::util::http {

struct DefaultHttpTransport {
    static constexpr const char* kName = "DefaultHttpTransport";

    // A socket transport for http and https (GET or HEAD without a body; POST, with a body only
    // when "Content-Type" is among the merged headers), a file transport for file; null otherwise
    // and whenever the transports are disabled.
    static std::unique_ptr<BaseHttpTransport> GetTransport(std::weak_ptr<std::atomic<bool>> stopFlag,
                                                           std::shared_ptr<Ticker> ticker, HttpProtocol protocol,
                                                           const std::string& host, uint16_t port,
                                                           const HttpRequest& request);
    // GetTransport followed by the transport's Start; null when the transports are disabled. An
    // exception from Start destroys the transport and passes to the caller.
    static std::unique_ptr<BaseHttpTransport> StartTransport(std::weak_ptr<std::atomic<bool>> stopFlag,
                                                             std::shared_ptr<Ticker> ticker, HttpProtocol protocol,
                                                             const std::string& host, uint16_t port,
                                                             const HttpRequest& request);
    // What the client calls.
    static std::unique_ptr<BaseHttpTransport> ObtainTransport(std::weak_ptr<std::atomic<bool>> stopFlag,
                                                              std::shared_ptr<Ticker> ticker, HttpProtocol protocol,
                                                              const std::string& host, uint16_t port,
                                                              const HttpRequest& request) {
        return StartTransport(std::move(stopFlag), std::move(ticker), protocol, host, port, request);
    }
};

}  // namespace veyra::util::http
