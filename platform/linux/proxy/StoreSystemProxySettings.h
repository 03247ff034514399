#pragma once
// System proxy settings on Linux: the agent-owned proxy store (the settings of the primary network
// service) and, for what the store does not set, the http_proxy, https_proxy and no_proxy
// environment variables (upper-case forms accepted).

#include <functional>
#include <memory>

#include "netproxy/ProxySettingsStore.h"
#include "proxy/SystemProxySettings.h"

namespace veyra::platform {

class StoreSystemProxySettings final : public SystemProxySettings {
public:
    using EnvironmentReader = ProxyEnvironmentReader;

    // Null store: the process-wide one at each use; null reader: getenv.
    explicit StoreSystemProxySettings(std::shared_ptr<ProxySettingsStore> store = nullptr,
                                      EnvironmentReader environment = nullptr);

    std::optional<SystemProxyConfig> Copy() override;
    std::string GetAutoConfigUrl() override;
    boost::system::error_code SetAutoConfigUrl(const std::string& url) override;

    // The network service the PAC URL is written to when the store has no primary service yet.
    static constexpr const char* kDefaultService = "Agent";

private:
    std::shared_ptr<ProxySettingsStore> Store() const;
    std::optional<std::string> Env(const char* lower, const char* upper) const;

    std::shared_ptr<ProxySettingsStore> m_store;
    EnvironmentReader m_environment;
};

}  // namespace veyra::platform
