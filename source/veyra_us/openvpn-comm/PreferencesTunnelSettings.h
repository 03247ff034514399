#pragma once
// Tunnel settings read from the agent's preferences file. The switch that turns off the datapod
// certificate check ("skipVeyrCertValidation") is honoured only when that file belongs to root
// and no one else may write it: the cloud and the users can never set it.

#include <memory>
#include <string>

#include "veyra_us/openvpn-comm/TunnelInterfaces.h"

namespace veyra::util {
class Preferences;
}

namespace veyra::openvpn {

class PreferencesTunnelSettings final : public TunnelSettings {
public:
    // preferences: the agent's preferences; plistPath: the file they are read from.
    PreferencesTunnelSettings(std::shared_ptr<util::Preferences> preferences, std::string plistPath);
    // The agent's own preferences file in the data directory.
    static std::shared_ptr<PreferencesTunnelSettings> CreateForAgent();

    std::string GetString(const std::string& key, const std::string& defaultValue) override;
    uint32_t GetU32(const std::string& key, uint32_t defaultValue) override;
    bool GetBool(const std::string& key, bool defaultValue) override;
    bool SkipCertValidationFromRootPreferences() override;

private:
    std::shared_ptr<util::Preferences> m_preferences;
    std::string m_plistPath;
};

}  // namespace veyra::openvpn
