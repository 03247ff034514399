#pragma once
// The tunnel's settings from the configuration coordinator. Keys the coordinator's key table does
// not know (the tunnel's own, such as "keyExchangeCredential") are read from the preferences; the
// switch that turns off the datapod certificate check comes only from root-owned preferences.

#include <memory>

#include "veyra_us/component-wiring/CoordinatorSource.h"
#include "veyra_us/openvpn-comm/TunnelInterfaces.h"

namespace veyra::wiring {

class CoordinatorTunnelSettings final : public openvpn::TunnelSettings {
public:
    // preferences: the agent's preferences (null: those of the data directory).
    explicit CoordinatorTunnelSettings(CoordinatorSource coordinator = ProcessCoordinator(),
                                       std::shared_ptr<openvpn::TunnelSettings> preferences = nullptr);

    std::string GetString(const std::string& key, const std::string& defaultValue) override;
    uint32_t GetU32(const std::string& key, uint32_t defaultValue) override;
    bool GetBool(const std::string& key, bool defaultValue) override;
    bool SkipCertValidationFromRootPreferences() override;

private:
    CoordinatorSource m_coordinator;
    std::shared_ptr<openvpn::TunnelSettings> m_preferences;
};

}  // namespace veyra::wiring
