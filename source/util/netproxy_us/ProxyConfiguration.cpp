// Proxy configuration reads and the automatic proxy configuration of a network service, over the
// agent's proxy settings store.

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <chrono>
#include <thread>

#include "logging/TraceLog.h"
#include "netproxy/ProxySettingsStore.h"
#include "proxy/SystemProxySettings.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/netproxy_us/NetworkConfiguration.h"

namespace veyra::util {

using namespace veyra::logging;

namespace {

// The time the system is given to take a new automatic configuration before it is read back.
constexpr std::chrono::milliseconds kSettleTime{500};

// A setting that is absent counts as off, just like an explicit 0.
bool IsOn(const std::optional<int>& number) { return number && *number != 0; }

// Manual proxies, exceptions and the exclude flag of one settings record.
void AppendManualSettings(const platform::ProxySettings& settings, std::vector<ManualProxy>& manualProxies,
                          std::vector<std::string>& exceptions, bool& excludeSimpleHostNames) {
    // These keep the HTTP proxy for the comparison with the HTTPS one below; they stay 0 and empty
    // when no HTTP proxy is on.
    uint16_t httpPort = 0;
    std::string httpHost;
    if (IsOn(settings.httpEnable) && settings.httpPort) {
        httpPort = *settings.httpPort;
        httpHost = settings.httpProxy.value_or(std::string());
        manualProxies.emplace_back(httpHost, httpPort);
    }
    if (IsOn(settings.httpsEnable) && settings.httpsPort) {
        const std::string httpsHost = settings.httpsProxy.value_or(std::string());
        // An HTTPS proxy equal to the HTTP one is not listed again: "proxy" and "PROXY", both on
        // port 8080, give one entry, while ports 8080 and 8443 give two.
        if (!(*settings.httpsPort == httpPort && boost::iequals(httpsHost, httpHost)))
            manualProxies.emplace_back(httpsHost, *settings.httpsPort);
    }
    // Exceptions, like the proxies above, are appended, so whatever the caller's lists already
    // hold is kept.
    for (const auto& exception : settings.exceptions) exceptions.push_back(exception);
    if (IsOn(settings.excludeSimpleHostnames)) excludeSimpleHostNames = true;
}

// The command line as a user would type it: program and option bare, the values quoted.
std::string CommandText(const char* option, const std::string& service, const std::string& value) {
    // The text is only traced. The quotes are for the reader, and quotes inside the values are not
    // escaped.
    return std::string("proxy-store ") + option + " \"" + service + "\" \"" + value + "\"";
}

}  // namespace

bool GetDefaultCurrentAutoConfigPacUrlAndState_osx(std::string& pacUrl) {
    platform::ProxySettings settings;
    if (!platform::GetProxySettingsStore()->ReadCurrent(settings)) {
        VEYRA_TRACE(eLogInfo, "Did not get value for SCDynamicStoreCopyProxies");
        return false;
    }
    // Settings without a PAC URL still count as success, so a caller who must tell the two apart
    // has to pass in an empty string.
    if (settings.autoConfigUrl)
        pacUrl = boost::algorithm::trim_copy(*settings.autoConfigUrl);
    else
        VEYRA_TRACE(eLogInfo, "Did not get value for kSCPropNetProxiesProxyAutoConfigURLString");
    return true;
}

bool GetSystemProxyConfig_dsk(std::string& pacUrl, std::vector<ManualProxy>& manualProxies,
                              std::vector<std::string>& exceptions, bool& excludeSimpleHostNames) {
    // The PAC URL comes from its own read of the store and is taken whether or not automatic
    // configuration is switched on. It may already be set when this function returns false.
    const bool pacRead = GetDefaultCurrentAutoConfigPacUrlAndState_osx(pacUrl);
    platform::ProxySettings settings;
    const bool storeRead = platform::GetProxySettingsStore()->ReadCurrent(settings);
    // The store's manual proxies win; what it leaves open comes from the same http_proxy,
    // https_proxy and no_proxy environment that the agent's own requests follow.
    const auto environment = platform::ReadProxyEnvironment();
    // The environment fills in only a proxy the store leaves off, separately for HTTP and HTTPS.
    // The port is checked before the cast to 16 bits, where 73616 would wrap to 8080.
    if (!IsOn(settings.httpEnable) && environment.http && environment.http->port <= 65535) {
        settings.httpEnable = 1;
        settings.httpProxy = environment.http->host;
        settings.httpPort = static_cast<uint16_t>(environment.http->port);
    }
    if (!IsOn(settings.httpsEnable) && environment.https && environment.https->port <= 65535) {
        settings.httpsEnable = 1;
        settings.httpsProxy = environment.https->host;
        settings.httpsPort = static_cast<uint16_t>(environment.https->port);
    }
    // Exceptions are joined, not replaced: those of the environment follow those of the store,
    // even when the store supplies both proxies.
    settings.exceptions.insert(settings.exceptions.end(), environment.exceptions.begin(), environment.exceptions.end());
    const bool environmentRead = environment.httpSet || environment.httpsSet || environment.noProxySet;
    // With neither source present the lists and the flag stay as the caller passed them.
    if (!storeRead && !environmentRead) return false;
    AppendManualSettings(settings, manualProxies, exceptions, excludeSimpleHostNames);
    // Any one of the environment settings is enough for success, even when the store could not be
    // read. Without them both store reads must have succeeded.
    return (pacRead && storeRead) || environmentRead;
}

bool GetCurrentProxyConfig_dsk(std::string& pacUrl, std::vector<ManualProxy>& manualProxies,
                               std::vector<std::string>& exceptions, bool& excludeSimpleHostNames,
                               const std::string& serviceId) {
    if (serviceId.empty()) {
        VEYRA_TRACE(eLogWarning, "Network Service ID is empty");
        return GetSystemProxyConfig_dsk(pacUrl, manualProxies, exceptions, excludeSimpleHostNames);
    }
    platform::ProxySettings settings;
    if (!platform::GetProxySettingsStore()->ReadService(serviceId, settings)) {
        VEYRA_TRACE(eLogWarning, "dict not found");
        return false;
    }
    // For a single service the URL counts only while automatic configuration is on; otherwise
    // pacUrl keeps the caller's value. The proxy environment is not consulted on this path.
    if (IsOn(settings.autoConfigEnable) && settings.autoConfigUrl) pacUrl = *settings.autoConfigUrl;
    AppendManualSettings(settings, manualProxies, exceptions, excludeSimpleHostNames);
    return true;
}

boost::system::error_code SetProxyConfiguration_dsk(bool enable, const std::string& pacUrl,
                                                    const std::string& serviceName) {
    if (serviceName.empty()) {
        VEYRA_TRACE(eLogWarning, "Network service not provided");
        return MakeErrorCode(eInvalidParameter);
    }
    auto store = platform::GetProxySettingsStore();
    // The service name and URL are passed as values, never interpreted.
    VEYRA_TRACE(eLogInfo, "Executing command: %s", CommandText("-setautoproxyurl", serviceName, pacUrl).c_str());
    // The URL is written even when enable is false, because the check at the end expects to read
    // it back in both cases.
    boost::system::error_code lastError = store->SetAutoProxyUrl(serviceName, pacUrl);
    if (!enable) {
        VEYRA_TRACE(eLogInfo, "Executing command: %s", CommandText("-setautoproxystate", serviceName, "off").c_str());
        lastError = store->SetAutoProxyState(serviceName, false);
    }
    // This blocks the calling thread for half a second on every call that gets past the name
    // check.
    std::this_thread::sleep_for(kSettleTime);

    std::string current;
    // The read-back decides, so a matching URL means success even if the store reported an error.
    // It is the system's current URL, already trimmed, so a request with blanks around it cannot
    // match. An empty request matches when settings exist but hold no URL.
    if (GetDefaultCurrentAutoConfigPacUrlAndState_osx(current) && current == pacUrl) {
        VEYRA_TRACE(eLogInfo, "Current APC - enabled:%s  url:%s", enable ? "true" : "false", current.c_str());
        return {};
    }
    VEYRA_TRACE(eLogError, "auto proxy configuration was not set correctly");
    // The configuration did not take: a failure even when the store reported none.
    if (lastError) return lastError;
    return boost::system::error_code(EIO, boost::system::generic_category());
}

}  // namespace veyra::util
