/*
 * Chooses a transport by protocol, after checking method and body for http and https, and answers
 * an unsupported request with a logged error and null. GetTransport only builds the transport, so
 * a caller can still prepare its socket; StartTransport builds on it and also starts the result.
 */
#include "util/httpclient_us/DefaultHttpTransport.h"

#include <sstream>

#include "logging/TraceLog.h"
#include "util/http_us/AsioHttpTransport.h"
#include "util/http_us/FileTransport.h"

namespace veyra::util::http {

namespace {
// Formats values that have a stream operator for the %s of a trace. The returned temporary lives
// until the end of the full expression, so c_str() on it stays valid during the trace call.
template <typename T>
std::string Text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}
}  // namespace

std::unique_ptr<BaseHttpTransport> DefaultHttpTransport::GetTransport(std::weak_ptr<std::atomic<bool>> stopFlag,
                                                                      std::shared_ptr<Ticker> ticker,
                                                                      HttpProtocol protocol, const std::string& host,
                                                                      uint16_t port, const HttpRequest& request) {
    using logging::eLogError;
    // Tested before the protocol, so the switch turns off file reads as well as network requests.
    if (HttpTransportsDisabled()) return nullptr;
    switch (protocol) {
        case HttpProtocol::http:
        case HttpProtocol::https:
            switch (request.method) {
                case HttpMethod::GET:
                case HttpMethod::HEAD:
                    // Tests for the presence of a body, not its size: a GET with an empty body
                    // object is refused too.
                    if (request.body) {
                        VEYRA_TRACE(eLogError, "Method '%s' can't contain requestBody", Text(request.method).c_str());
                        return nullptr;
                    }
                    break;
                case HttpMethod::POST:
                    // Only a POST that has a body needs the header; a POST without one passes. The
                    // lookup sees just request.headers, so a default content type must have been
                    // merged in before this call.
                    if (request.body && request.headers.find("Content-Type") == request.headers.end()) {
                        VEYRA_TRACE(eLogError, "RequestBody requires %s", "Content-Type");
                        return nullptr;
                    }
                    break;
                default:
                    VEYRA_TRACE(eLogError, "Unsupported method '%s'", Text(request.method).c_str());
                    return nullptr;
            }
            if (protocol == HttpProtocol::https)
                return std::make_unique<impl::AsioHttpsTransport>(std::move(stopFlag), std::move(ticker), host, port,
                                                                  request);
            return std::make_unique<impl::AsioHttpTransport>(std::move(stopFlag), std::move(ticker), host, port,
                                                             request);
        case HttpProtocol::file:
            // The method and body checks above cover http and https only; a file request is handed
            // on unchecked.
            return GetFileTransport(std::move(stopFlag), std::move(ticker), protocol, host, port, request);
        default:
            VEYRA_TRACE(eLogError, "Unsupported protocol '%s'", Text(protocol).c_str());
            return nullptr;
    }
}

std::unique_ptr<BaseHttpTransport> DefaultHttpTransport::StartTransport(std::weak_ptr<std::atomic<bool>> stopFlag,
                                                                        std::shared_ptr<Ticker> ticker,
                                                                        HttpProtocol protocol, const std::string& host,
                                                                        uint16_t port, const HttpRequest& request) {
    if (HttpTransportsDisabled()) return nullptr;
    auto transport = GetTransport(std::move(stopFlag), std::move(ticker), protocol, host, port, request);
    // A refused request is not started; its null goes to the caller as it is.
    if (transport) transport->Start();  // on an exception the unique pointer destroys the transport
    return transport;
}

}  // namespace veyra::util::http
