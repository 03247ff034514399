#include "util/httpclient_us/BaseHttpClient.h"

namespace veyra::util {

std::string GetHostWithPort(HttpProtocol protocol, const std::string& host, uint16_t port) {
    if (port == DefaultPort(protocol)) return host;
    return host + ":" + std::to_string(port);
}

HttpResponse MakeNoTransportResponse(const HttpRequest& request) {
    HttpResponse response;
    response.error = boost::system::errc::make_error_code(boost::system::errc::operation_not_supported);
    response.headers = request.headerSink;
    response.body = request.bodySink;
    return response;
}

}  // namespace veyra::util
