#pragma once
// The courier policy of the HTTP client: user agent, headers and transport of the client whose
// requests run on an HTTP courier (GET over http and https, and file reads).

#include <atomic>
#include <memory>
#include <string>

#include "util/clock_us/Ticker.h"
#include "util/http_us/BaseHttpTransport.h"
#include "util/httpclient_us/CourierHttpTransport.h"

namespace veyra::util {

struct HttpCourierTransport {
    static constexpr const char* kName = "HttpCourierTransport";

    static const std::string& GetUserAgent();
    // The courier takes only the request's own headers and the client's defaults.
    static const HeaderMap& GetConnectionHeaders();
    static const HeaderMap& GetAcceptHeaders();
    static HeaderMap GetRequestHeaders(const HttpRequest& request);

    // A courier transport for an http or https GET, a file transport for file; null otherwise.
    static std::unique_ptr<BaseHttpTransport> GetTransport(std::weak_ptr<std::atomic<bool>> stopFlag,
                                                           std::shared_ptr<Ticker> ticker, HttpProtocol protocol,
                                                           const std::string& host, uint16_t port,
                                                           const HttpRequest& request);
    // What the client calls: GetTransport (a courier transport has nothing to start).
    static std::unique_ptr<BaseHttpTransport> ObtainTransport(std::weak_ptr<std::atomic<bool>> stopFlag,
                                                              std::shared_ptr<Ticker> ticker, HttpProtocol protocol,
                                                              const std::string& host, uint16_t port,
                                                              const HttpRequest& request) {
        return GetTransport(std::move(stopFlag), std::move(ticker), protocol, host, port, request);
    }

    // Replaces how the transports create their couriers (HttpCourier::Create unless set); an
    // empty factory restores that default. For programs that wire other platform services.
    static void SetCourierFactory(CourierFactory factory);
};

}  // namespace veyra::util
