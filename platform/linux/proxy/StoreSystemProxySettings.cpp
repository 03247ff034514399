/*
 * Combines the proxy store with the proxy environment variables into one configuration. Copy reads
 * the store first and lets the environment fill in the HTTP and HTTPS proxies the store leaves
 * unset, while exceptions from both are joined. The PAC URL is read from and written to the store
 * alone. Nothing is cached here, so each call reads its sources anew.
 */
#include "linux/proxy/StoreSystemProxySettings.h"

#include <cstdlib>
#include <sstream>

namespace veyra::platform {

StoreSystemProxySettings::StoreSystemProxySettings(std::shared_ptr<ProxySettingsStore> store,
                                                   EnvironmentReader environment)
    : m_store(std::move(store)), m_environment(std::move(environment)) {}

// Looked up at each use when no store was given, so callers hold the returned pointer for as long
// as they work with it.
std::shared_ptr<ProxySettingsStore> StoreSystemProxySettings::Store() const {
    return m_store ? m_store : GetProxySettingsStore();
}

namespace {
// The lower-case name is tried first. An empty value counts as unset, so an empty http_proxy still
// lets HTTP_PROXY answer.
std::optional<std::string> EnvValue(const ProxyEnvironmentReader& environment, const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        std::optional<std::string> value;
        if (environment) {
            value = environment(name);
        } else if (const char* text = std::getenv(name)) {
            value = std::string(text);
        }
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}
}  // namespace

// The set flags record that a variable had a value, even one that does not parse: then httpSet is
// true while http stays empty. Copy relies on this to tell "set" from "absent".
EnvironmentProxies ReadProxyEnvironment(const ProxyEnvironmentReader& environment) {
    EnvironmentProxies proxies;
    if (auto value = EnvValue(environment, "http_proxy", "HTTP_PROXY")) {
        proxies.http = ParseProxyEnvironmentValue(*value);
        proxies.httpSet = true;
    }
    if (auto value = EnvValue(environment, "https_proxy", "HTTPS_PROXY")) {
        proxies.https = ParseProxyEnvironmentValue(*value);
        proxies.httpsSet = true;
    }
    if (auto value = EnvValue(environment, "no_proxy", "NO_PROXY")) {
        // Items are kept with their blanks; IsProxyException trims them when it compares.
        std::stringstream items(*value);
        std::string item;
        while (std::getline(items, item, ',')) proxies.exceptions.push_back(item);
        proxies.noProxySet = true;
    }
    return proxies;
}

std::optional<std::string> StoreSystemProxySettings::Env(const char* lower, const char* upper) const {
    return EnvValue(m_environment, lower, upper);
}

std::optional<ProxyServer> ParseProxyEnvironmentValue(const std::string& value) {
    std::string rest = value;
    rest.erase(0, rest.find_first_not_of(" \t"));
    if (const auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    // The last @ ends the credentials, so a password may itself contain one.
    if (const auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    rest.erase(rest.find_last_not_of(" \t") + 1);
    if (rest.empty()) return std::nullopt;
    ProxyServer server;
    server.port = 80;
    std::string portText;
    // Brackets are handled apart because the colons inside an IPv6 address would be taken for the
    // port's: [::1]:3128 gives ::1 and 3128.
    if (rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) return std::nullopt;
        server.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size() && rest[close + 1] == ':') portText = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        server.host = rest.substr(0, colon);
        if (colon != std::string::npos) portText = rest.substr(colon + 1);
    }
    if (!portText.empty()) {
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        server.port = std::stod(portText);
        if (server.port > 65535) return std::nullopt;
    }
    if (server.host.empty()) return std::nullopt;
    return server;
}

std::optional<SystemProxyConfig> StoreSystemProxySettings::Copy() {
    SystemProxyConfig config;
    bool any = false;
    ProxySettings stored;
    // A successful read counts as a configuration even if everything in it is switched off; null
    // is returned only when neither source had anything to give.
    if (Store()->ReadCurrent(stored)) {
        any = true;
        if (stored.autoConfigEnable.value_or(0) != 0 && stored.autoConfigUrl)
            config.autoConfigUrl = *stored.autoConfigUrl;
        // An enabled proxy with an empty host is left unset, so the environment can still supply
        // it.
        if (stored.httpEnable.value_or(0) != 0 && stored.httpProxy && !stored.httpProxy->empty())
            config.http = ProxyServer{*stored.httpProxy, static_cast<double>(stored.httpPort.value_or(80))};
        if (stored.httpsEnable.value_or(0) != 0 && stored.httpsProxy && !stored.httpsProxy->empty())
            config.https = ProxyServer{*stored.httpsProxy, static_cast<double>(stored.httpsPort.value_or(443))};
        config.exceptions = stored.exceptions;
    }
    auto environment = ReadProxyEnvironment(m_environment);
    if (!config.http && environment.httpSet) {
        config.http = environment.http;
        any = true;
    }
    if (!config.https && environment.httpsSet) {
        config.https = environment.https;
        any = true;
    }
    if (environment.noProxySet) {
        // Appended, not replaced: no_proxy adds to the store's exceptions.
        config.exceptions.insert(config.exceptions.end(), environment.exceptions.begin(), environment.exceptions.end());
        any = true;
    }
    if (!any) return std::nullopt;
    return config;
}

// Empty when the store cannot be read, automatic configuration is off, or no URL is stored.
std::string StoreSystemProxySettings::GetAutoConfigUrl() {
    ProxySettings stored;
    if (!Store()->ReadCurrent(stored) || stored.autoConfigEnable.value_or(0) == 0) return {};
    return stored.autoConfigUrl.value_or(std::string());
}

boost::system::error_code StoreSystemProxySettings::SetAutoConfigUrl(const std::string& url) {
    auto store = Store();
    // The primary service is the one whose automatic configuration was set last; the store
    // names it only through its settings, so the agent's own service is used.
    if (url.empty()) return store->SetAutoProxyState(kDefaultService, false);
    return store->SetAutoProxyUrl(kDefaultService, url);
}

std::shared_ptr<SystemProxySettings> CreateMachineSystemProxySettings() {
    return std::make_shared<StoreSystemProxySettings>();
}

}  // namespace veyra::platform
