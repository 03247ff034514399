#pragma once
// The machine's proxy configuration as HTTP requests of the agent see it: a PAC URL, manual
// proxies per protocol and the hosts that bypass them; and the proxies it selects for one URL.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veyra::platform {

struct ProxyServer {
    std::string host;
    double port = 0;  // as configured; a port that is not a whole number is flagged by readers
};

struct SystemProxyConfig {
    std::string autoConfigUrl;  // PAC URL; empty when automatic configuration is off
    std::optional<ProxyServer> http;
    std::optional<ProxyServer> https;
    std::optional<ProxyServer> socks;
    std::vector<std::string> exceptions;  // hosts and domains that bypass the manual proxies
};

enum class ProxyType { kNone, kHTTP, kHTTPS, kSOCKS, kAutoConfigurationURL, kAutoConfigurationJavaScript };

struct ProxyListEntry {
    ProxyType type = ProxyType::kNone;
    std::string host;
    double port = 0;
    std::string autoConfigUrl;  // kAutoConfigurationURL only
};

// "kCFProxyTypeNone" style texts for trace lines.
const char* ProxyTypeText(ProxyType type) noexcept;
// A small number naming the kind of a list entry (its type identifier in trace lines).
int ProxyEntryTypeId(const ProxyListEntry& entry) noexcept;

// The proxies the configuration gives for a URL, in the order they are to be tried: the PAC URL
// when set; else the manual proxy of the URL's scheme unless the host is an exception; then SOCKS;
// a single kNone entry when nothing applies.
std::vector<ProxyListEntry> ProxiesForUrl(const SystemProxyConfig& config, const std::string& url);

// The entries of a FindProxyForURL result ("PROXY a:1; HTTPS b:2; SOCKS c:3; DIRECT"), in order;
// DIRECT gives a kNone entry; unknown or malformed entries are left out.
std::vector<ProxyListEntry> ParsePacResult(const std::string& result);

// True when the host matches an exception: "*", the host itself, or a domain suffix
// (".example.com" or "example.com" both match "a.example.com"); case is ignored.
bool IsProxyException(const std::vector<std::string>& exceptions, const std::string& host);

// Reads one environment variable (nullopt when unset).
using ProxyEnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// What the environment says: http_proxy, https_proxy (their upper-case forms when the lower-case
// ones are unset or empty) and the entries of no_proxy. Null reader: getenv.
struct EnvironmentProxies {
    std::optional<ProxyServer> http;
    std::optional<ProxyServer> https;
    std::vector<std::string> exceptions;
    bool httpSet = false;   // http_proxy is set (even when unreadable)
    bool httpsSet = false;  // https_proxy is set (even when unreadable)
    bool noProxySet = false;
};
EnvironmentProxies ReadProxyEnvironment(const ProxyEnvironmentReader& environment = nullptr);

// "host:port", "http://user:secret@host:port/" and the like as a proxy server (credentials are
// dropped); nullopt for an empty or unreadable text. The port defaults to 80.
std::optional<ProxyServer> ParseProxyEnvironmentValue(const std::string& value);

class SystemProxySettings {
public:
    virtual ~SystemProxySettings() = default;
    // The current configuration; nullopt when the machine has no proxy settings at all.
    virtual std::optional<SystemProxyConfig> Copy() = 0;
    // The PAC URL of the current configuration (empty when none).
    virtual std::string GetAutoConfigUrl() = 0;
    // Sets the PAC URL and switches automatic configuration on; an empty URL switches it off.
    [[nodiscard]] virtual boost::system::error_code SetAutoConfigUrl(const std::string& url) = 0;
};

// The machine's system proxy settings, defined by the implementation the program is linked with.
std::shared_ptr<SystemProxySettings> CreateMachineSystemProxySettings();

}  // namespace veyra::platform
