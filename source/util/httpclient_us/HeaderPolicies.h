#pragma once
// Header policies of the HTTP client and the merge that builds a request's headers from them.

#include "util/http_us/HttpTypes.h"

namespace veyra::util {

namespace http {

// Headers of the socket-transport clients: "Connection: close", "Accept: */*", and from the
// request its "Host" (when the path is an absolute http or https URL) and "Content-Length".
struct DefaultHeaderResolver {
    static const HeaderMap& GetConnectionHeaders();
    static const HeaderMap& GetAcceptHeaders();
    static HeaderMap GetRequestHeaders(const HttpRequest& request);
};

}  // namespace http

// The authority of an absolute http or https URL ("h:8080" of "http://h:8080/x"); false for a
// plain path.
bool AuthorityOfAbsoluteUrl(const std::string& path, std::string& authority);

// The merged headers of a request: the first value given for each name wins, in the order
// connection headers, the request's own, request-derived, accept headers, the client's defaults.
template <typename HeaderPolicy>
HeaderMap MergeHeaders(const HttpRequest& request, const HeaderMap& clientDefaults) {
    HeaderMap merged = HeaderPolicy::GetConnectionHeaders();
    merged.insert(request.headers.begin(), request.headers.end());
    const HeaderMap derived = HeaderPolicy::GetRequestHeaders(request);
    merged.insert(derived.begin(), derived.end());
    const HeaderMap& accept = HeaderPolicy::GetAcceptHeaders();
    merged.insert(accept.begin(), accept.end());
    merged.insert(clientDefaults.begin(), clientDefaults.end());
    return merged;
}

}  // namespace veyra::util
