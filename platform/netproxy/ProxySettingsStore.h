#pragma once
// The proxy settings of the machine's network services, kept by the agent (there is no system-wide
// store of them on this platform). A field that is not present stays unset.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veyra::platform {

struct ProxySettings {
    std::optional<int> autoConfigEnable;       // PAC on (non-zero) or off
    std::optional<std::string> autoConfigUrl;  // PAC URL
    std::optional<int> httpEnable;
    std::optional<std::string> httpProxy;
    std::optional<uint16_t> httpPort;
    std::optional<int> httpsEnable;
    std::optional<std::string> httpsProxy;
    std::optional<uint16_t> httpsPort;
    std::vector<std::string> exceptions;  // hosts and domains that bypass the proxies
    std::optional<int> excludeSimpleHostnames;
};

class ProxySettingsStore {
public:
    virtual ~ProxySettingsStore() = default;
    // The settings in effect for the machine: those of the primary network service (the one whose
    // automatic configuration was set last). False when there are none.
    virtual bool ReadCurrent(ProxySettings& settings) = 0;
    // The settings of one network service; false when the service has none.
    virtual bool ReadService(const std::string& service, ProxySettings& settings) = 0;
    // Sets the PAC URL of the service and switches its automatic configuration on; the service
    // becomes the primary one.
    [[nodiscard]] virtual boost::system::error_code SetAutoProxyUrl(const std::string& service,
                                                                    const std::string& url) = 0;
    // Switches the automatic configuration of the service on or off; the URL stays.
    [[nodiscard]] virtual boost::system::error_code SetAutoProxyState(const std::string& service, bool enabled) = 0;
};

// The process-wide store: the file in the agent's data directory unless a test installed another.
std::shared_ptr<ProxySettingsStore> GetProxySettingsStore();
void SetProxySettingsStore(std::shared_ptr<ProxySettingsStore> store);  // null restores the file store

}  // namespace veyra::platform
