/*
 * Answers the tunnel's settings from two places, chosen by key: a key in the configuration key
 * table goes to the coordinator, others go to the preferences. The coordinator is fetched on each
 * call, while the preferences object is fixed at construction.
 */
#include "veyra_us/component-wiring/CoordinatorTunnelSettings.h"

#include <utility>

#include "config/ConfigCoordinator.h"
#include "config/ConfigKeys.h"
#include "veyra_us/openvpn-comm/PreferencesTunnelSettings.h"

namespace veyra::wiring {

namespace {

// Exact name match; keyExchangeCredential, for example, is not in the table and so is read from
// the preferences.
bool IsCoordinatorKey(const std::string& key) { return config::GetConfigKeyTable().count(key) != 0; }

}  // namespace

CoordinatorTunnelSettings::CoordinatorTunnelSettings(CoordinatorSource coordinator,
                                                     std::shared_ptr<openvpn::TunnelSettings> preferences)
    : m_coordinator(std::move(coordinator)), m_preferences(std::move(preferences)) {
    // The getters use m_preferences without a null check, so it has to be filled here.
    if (!m_preferences) m_preferences = openvpn::PreferencesTunnelSettings::CreateForAgent();
}

std::string CoordinatorTunnelSettings::GetString(const std::string& key, const std::string& defaultValue) {
    if (!IsCoordinatorKey(key)) return m_preferences->GetString(key, defaultValue);
    const auto coordinator = m_coordinator();
    // Without a coordinator a table key gives the default; the preferences are not tried instead.
    return coordinator ? coordinator->GetConfig(key, defaultValue) : defaultValue;
}

uint32_t CoordinatorTunnelSettings::GetU32(const std::string& key, uint32_t defaultValue) {
    if (!IsCoordinatorKey(key)) return m_preferences->GetU32(key, defaultValue);
    const auto coordinator = m_coordinator();
    // The default's type selects the GetConfig overload, so it must stay uint32_t.
    return coordinator ? coordinator->GetConfig(key, defaultValue) : defaultValue;
}

bool CoordinatorTunnelSettings::GetBool(const std::string& key, bool defaultValue) {
    if (!IsCoordinatorKey(key)) return m_preferences->GetBool(key, defaultValue);
    const auto coordinator = m_coordinator();
    return coordinator ? coordinator->GetConfig(key, defaultValue) : defaultValue;
}

bool CoordinatorTunnelSettings::SkipCertValidationFromRootPreferences() {
    // Bypasses the key table, so a coordinator value cannot switch the certificate check off.
    return m_preferences->SkipCertValidationFromRootPreferences();
}

}  // namespace veyra::wiring
