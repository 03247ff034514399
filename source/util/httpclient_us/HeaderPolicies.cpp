/*
 * Supplies the fixed and the request-derived headers that MergeHeaders combines, and cuts the
 * authority out of absolute URLs. The fixed maps are function statics, built on first use, so the
 * returned references stay valid after the call.
 */
#include "util/httpclient_us/HeaderPolicies.h"

#include <algorithm>

namespace veyra::util {

bool AuthorityOfAbsoluteUrl(const std::string& path, std::string& authority) {
    // The request path matched against ^http[s]?://([^/]*)[/]?.*$ ('.' stops at line ends).
    size_t start = 0;
    if (path.starts_with("http://"))
        start = 7;
    else if (path.starts_with("https://"))
        start = 8;
    else
        return false;
    const size_t slash = std::min(path.find('/', start), path.size());
    if (path.find_first_of("\r\n", slash) != std::string::npos) return false;
    authority = path.substr(start, slash - start);
    return true;
}

namespace http {

const HeaderMap& DefaultHeaderResolver::GetConnectionHeaders() {
    static const HeaderMap headers = {{"Connection", "close"}};
    return headers;
}

const HeaderMap& DefaultHeaderResolver::GetAcceptHeaders() {
    static const HeaderMap headers = {{"Accept", "*/*"}};
    return headers;
}

HeaderMap DefaultHeaderResolver::GetRequestHeaders(const HttpRequest& request) {
    HeaderMap headers;
    std::string authority;
    if (AuthorityOfAbsoluteUrl(request.path, authority)) headers["Host"] = authority;
    // An empty body object yields "0"; without a body the header is left out.
    if (request.body) headers["Content-Length"] = std::to_string(request.body->size());
    return headers;
}

}  // namespace http
}  // namespace veyra::util
