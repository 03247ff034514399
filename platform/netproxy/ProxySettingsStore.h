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

// A service's automatic proxy setting exactly as the store holds it, so that it can be put back:
// each value unset when the store has none.
struct AutoProxySnapshot {
    bool serviceExists = false;                // the store has an entry for the service
    std::optional<int> autoConfigEnable;       // "ProxyAutoConfigEnable"
    std::optional<std::string> autoConfigUrl;  // "ProxyAutoConfigURLString"
    std::optional<std::string> primary;        // the primary service (of the whole store)
    bool operator==(const AutoProxySnapshot&) const = default;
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
    // The service's automatic proxy setting and the primary service; false when the store cannot
    // be read (a missing store is an empty one).
    virtual bool SnapshotAutoProxy(const std::string& service, AutoProxySnapshot& snapshot) = 0;
    // Puts the snapshot back: the service's two values and the primary service are set, or
    // removed where the snapshot has none; an entry that did not exist and holds nothing else is
    // removed. Other settings stay as they are.
    [[nodiscard]] virtual boost::system::error_code RestoreAutoProxy(const std::string& service,
                                                                     const AutoProxySnapshot& snapshot) = 0;
};

// The process-wide store: the file in the agent's data directory unless a test installed another.
std::shared_ptr<ProxySettingsStore> GetProxySettingsStore();
void SetProxySettingsStore(std::shared_ptr<ProxySettingsStore> store);  // null restores the file store

}  // namespace veyra::platform
