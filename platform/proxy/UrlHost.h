#pragma once
// The scheme and host of a URL as the proxy choice and the PAC evaluation see them: the scheme in
// lower case ("http" when the URL has none), the host without user information, port or brackets,
// exactly as the URL writes it. The one split of a URL's authority for platform/linux and the PAC
// request cache.
//
// libcurl's URL parser is not used here on purpose: it rewrites some hosts (numeric IPv4 forms such
// as "127.1", percent-encoded names, "http:///path" gives "path") and refuses user information with
// a second '@', a port that is no number and URLs without a scheme, which all have an answer here.

#include <string>

#include "text/AsciiText.h"

namespace veyra::platform {

struct UrlSchemeAndHost {
    std::string scheme;
    std::string host;
};

inline UrlSchemeAndHost SplitUrl(const std::string& url) {
    UrlSchemeAndHost parts;
    const auto schemeEnd = url.find("://");
    parts.scheme = schemeEnd == std::string::npos ? "http" : ascii::ToLower(url.substr(0, schemeEnd));
    std::string rest = schemeEnd == std::string::npos ? url : url.substr(schemeEnd + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest[0] == '[')
        parts.host = rest.substr(1, rest.find(']') - 1);
    else
        parts.host = rest.substr(0, rest.find(':'));
    return parts;
}

// The host alone: what FindProxyForURL is given for the URL.
inline std::string UrlHost(const std::string& url) { return SplitUrl(url).host; }

}  // namespace veyra::platform
