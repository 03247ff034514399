#pragma once
// The user agent every HTTP request of the agent carries unless the caller sets its own.

#include <string>

namespace veyra::util {

// "Orvalle Veyr Agent/" followed by the release version; built once, kept for the process.
const std::string& GetUserAgentString();

// User-agent policy of the HTTP client.
struct UserAgentResolver {
    static const std::string& GetUserAgent();
};

namespace http {
// User-agent policy of the socket-transport client that downloads PAC files.
struct DefaultUserAgent {
    static const std::string& GetUserAgent();
};
}  // namespace http

}  // namespace veyra::util
