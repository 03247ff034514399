#pragma once
// The bypass component's configuration operations on the configuration coordinator: settings, the
// policy cache's check value (obfuscated with the machine's key material) and ETag, the intercept
// mode, device tags and the bearer token.

#include "veyra_us/bypass-component/BypassComponentEnvironment.h"
#include "veyra_us/component-wiring/CoordinatorSource.h"

namespace veyra::wiring {

class CoordinatorBypassConfig final : public BypassConfigAccess {
public:
    explicit CoordinatorBypassConfig(CoordinatorSource coordinator = ProcessCoordinator());

    [[nodiscard]] boost::system::error_code GetObfuscatedConfig(const std::string& key, std::string& value) override;
    [[nodiscard]] boost::system::error_code SetObfuscatedConfig(const std::string& key,
                                                                const std::string& value) override;
    [[nodiscard]] boost::system::error_code RemoveConfig(const std::string& key) override;
    std::string GetConfig(const std::string& key) override;
    void SetConfig(const std::string& key, const std::string& value) override;
    void SetInterceptMode(bool selective) override;
    bool IsSamlAuthRequired() override;
    bool GetDeviceTags(std::string& tags) override;
    void UpdateBearerToken(const std::string& token) override;
    // An expired bearer token makes later lookups use version 1, as the lookup client's does.
    void SetBearerTokenExpired(bool expired) override;
    void SetBearerTokenConfirmed() override;

private:
    CoordinatorSource m_coordinator;
};

}  // namespace veyra::wiring
