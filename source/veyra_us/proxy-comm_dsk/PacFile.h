#pragma once
// The PAC script the local proxy serves: FindProxyForURL sends browsers through the local proxy,
// through the proxy arrangement the system had before (the helper function _c), or DIRECT.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/ip_us/IpAddr.h"
#include "util/ip_us/ServiceAddresses.h"

namespace veyra::proxycomm {

// One manual proxy of the system settings.
struct SystemProxyEntry {
    std::string host;
    uint16_t port = 0;
    bool operator==(const SystemProxyEntry&) const = default;
};

// One IP rule of a policy list: a network address and its prefix length.
struct PacIpRule {
    util::IP::IpAddr_t address;
    uint16_t prefixLength = 32;
};

// The policy lists of the bypass component, each a copy.
struct PacPolicyLists {
    std::vector<PacIpRule> markIps;
    std::vector<PacIpRule> alwaysTunnelIps;
    std::vector<std::string> alwaysTunnelDomains;
    std::vector<std::string> splitDnsDomains;
    std::vector<std::string> bypassDomains;
    std::vector<PacIpRule> ipInterceptRules;
    std::vector<PacIpRule> ipBypassRules;
};

// The service's own names and addresses (deployment settings).
struct PacServiceSettings {
    std::string hostName = "service.veyr.invalid";
    std::vector<std::string> addresses = util::IP::PacServiceAddressTexts();
    // Texts a saved script may use for the service's explicit proxy; they become the local proxy.
    std::string explicitProxyHostText = "proxy.veyr.invalid:80";
    std::string explicitProxyAddressText = "198.18.0.40:80";
};

// Where one build reads the state of the agent; each is asked at the moment of the request.
struct PacSources {
    // The script the system used before the agent's ("imPacContents"); empty when none.
    std::function<std::string()> savedScript;
    // "interceptMode".
    std::function<bool()> interceptMode;
    // The lookup client's current host; nullopt when there is no lookup client.
    std::function<std::optional<std::string>()> lookupHost;
    // nullopt when there is no bypass component. Asked twice per build.
    std::function<std::optional<PacPolicyLists>()> policyLists;
    PacServiceSettings service;
};

// What the connection that asks for the script knows.
struct PacRequestState {
    uint16_t localPort = 0;
    std::string upstreamAddress;  // the service proxy's address as text
    std::vector<SystemProxyEntry> systemProxies;
    std::vector<std::string> proxyExceptions;
    bool excludeSimpleHostnames = false;
};

// The whole script text, rebuilt on every call.
std::string BuildPacFile(const PacRequestState& state, const PacSources& sources);

// The text written as a JavaScript string literal with its double quotes: quotes, backslashes,
// line ends (also U+2028 and U+2029), other control bytes and "</" are escaped, so no text can
// end the literal, the statement or an enclosing script element.
std::string JsStringLiteral(std::string_view text);

// A host name or host pattern in the form browsers compare: a name with non-ASCII characters in
// its IDNA form ("bücher.example" as "xn--bcher-kva.example", wildcards kept), any other unchanged.
// A name that has no such form is returned as it is.
std::string AsciiHostName(std::string_view name);

}  // namespace veyra::proxycomm
