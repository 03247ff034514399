#include "util/httpclient_us/BaseHttpClient.h"

namespace veyra::util {

std::string BracketedHost(const std::string& host) {
    // An IPv6 address is written in brackets, so that its colons are not read as a port.
    if (host.find(':') == std::string::npos || (!host.empty() && host.front() == '[')) return host;
    return "[" + host + "]";
}

std::string GetHostWithPort(HttpProtocol protocol, const std::string& host, uint16_t port) {
    if (port == DefaultPort(protocol)) return BracketedHost(host);
    return BracketedHost(host) + ":" + std::to_string(port);
}

HttpResponse MakeNoTransportResponse(const HttpRequest& request) {
    HttpResponse response;
    response.error = boost::system::errc::make_error_code(boost::system::errc::operation_not_supported);
    response.headers = request.headerSink;
    response.body = request.bodySink;
    return response;
}

}  // namespace veyra::util
