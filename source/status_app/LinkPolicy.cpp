/*
 * Decides from the text alone whether a link may be opened, checking length, characters, scheme
 * and host in turn and refusing at the first failure.
 */
#include "status_app/LinkPolicy.h"

#include <algorithm>

#include "text/AsciiText.h"

namespace veyra::statusapp {

bool IsOpenableLink(const std::string& url) {
    if (url.size() > 8192) return false;
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; })) return false;
    const auto colon = url.find("://");
    if (colon == std::string::npos) return false;
    const std::string scheme = ascii::ToLower(std::string_view(url).substr(0, colon));
    if (scheme != "http" && scheme != "https") return false;
    const std::string rest = url.substr(colon + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, authorityEnd);
    // User information is dropped before the host test: "u@:80" leaves ":80", which has no host
    // and is refused.
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    return !authority.empty() && authority[0] != ':';
}

}  // namespace veyra::statusapp
