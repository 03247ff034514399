/*
 * Builds the user-agent text from the agent's version on first use and keeps it in function
 * statics, so the returned references stay valid after the call.
 */
#include "util/httpclient_us/UserAgent.h"

#include "util/product_us/Product.h"

namespace veyra::util {

const std::string& GetUserAgentString() {
    static const std::string text = std::string("Orvalle Veyr Agent/") + veyra::GetAgentVersion();
    return text;
}

const std::string& UserAgentResolver::GetUserAgent() {
    static const std::string text = GetUserAgentString();
    return text;
}

namespace http {
// Composes the text itself instead of calling GetUserAgentString, so a change of format has to be
// made in both places.
const std::string& DefaultUserAgent::GetUserAgent() {
    static const std::string text = std::string("Orvalle Veyr Agent/") + veyra::GetAgentVersion();
    return text;
}
}  // namespace http

}  // namespace veyra::util
