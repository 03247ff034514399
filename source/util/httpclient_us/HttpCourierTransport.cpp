/*
 * Routes http and https GETs to a CourierHttpTransport and file requests to the file transport,
 * and contributes no headers of its own to the merge. The courier factory is shared by the whole
 * process and guarded by a mutex; a courier transport receives a copy of it when it is built.
 */
#include "util/httpclient_us/HttpCourierTransport.h"

#include <mutex>

#include "logging/TraceLog.h"
#include "util/http_us/FileTransport.h"
#include "util/httpclient_us/UserAgent.h"

namespace veyra::util {

namespace {
std::mutex g_factoryMutex;
CourierFactory g_courierFactory;

// Returns a copy, so the lock is not held while a factory runs and a concurrent SetCourierFactory
// cannot change the one in use.
CourierFactory CurrentFactory() {
    std::lock_guard lock(g_factoryMutex);
    return g_courierFactory;
}
}  // namespace

const std::string& HttpCourierTransport::GetUserAgent() {
    static const std::string text = GetUserAgentString();
    return text;
}

const HeaderMap& HttpCourierTransport::GetConnectionHeaders() {
    // Static because a reference is returned; a local map would be gone by the time the caller
    // reads it.
    static const HeaderMap none;
    return none;
}

const HeaderMap& HttpCourierTransport::GetAcceptHeaders() {
    static const HeaderMap none;
    return none;
}

HeaderMap HttpCourierTransport::GetRequestHeaders(const HttpRequest&) { return {}; }

std::unique_ptr<BaseHttpTransport> HttpCourierTransport::GetTransport(std::weak_ptr<std::atomic<bool>> stopFlag,
                                                                      std::shared_ptr<Ticker> ticker,
                                                                      HttpProtocol protocol, const std::string& host,
                                                                      uint16_t port, const HttpRequest& request) {
    switch (protocol) {
        case HttpProtocol::http:
        case HttpProtocol::https:
            // Stricter than DefaultHttpTransport, which also accepts HEAD and POST.
            if (request.method != HttpMethod::GET) {
                VEYRA_TRACE(logging::eLogError, "Only http/https GET method is supported");
                return nullptr;
            }
            return std::make_unique<impl::CourierHttpTransport>(std::move(stopFlag), std::move(ticker),
                                                                protocol == HttpProtocol::https, host, port, request,
                                                                CurrentFactory());
        case HttpProtocol::file:
            return http::GetFileTransport(std::move(stopFlag), std::move(ticker), protocol, host, port, request);
        default:
            VEYRA_TRACE(logging::eLogError, "Only http/https/file protocols are supported");
            return nullptr;
    }
}

// Affects only transports built afterwards; existing ones keep the copy they were given.
void HttpCourierTransport::SetCourierFactory(CourierFactory factory) {
    std::lock_guard lock(g_factoryMutex);
    g_courierFactory = std::move(factory);
}

}  // namespace veyra::util
