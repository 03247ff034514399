/*
 * Keeps tunnel settings as text in a map and converts them on reading. Missing, empty or unusable
 * numbers give the caller's default. GetU32 and GetBool read through GetString, which takes the
 * lock, so they must not hold it themselves.
 */
#include "veyra_us/openvpn-comm/TunnelInterfaces.h"

#include <algorithm>
#include <cctype>

#include "util/preferences_us/Preferences.h"

namespace veyra::openvpn {

void MapTunnelSettings::Set(const std::string& key, const std::string& value) {
    std::lock_guard lock(m_lock);
    m_values[key] = value;
}

// Kept outside the map, so no key passed to Set can change it.
void MapTunnelSettings::SetRootSkipCertValidation(bool skip) {
    std::lock_guard lock(m_lock);
    m_rootSkipCertValidation = skip;
}

std::string MapTunnelSettings::GetString(const std::string& key, const std::string& defaultValue) {
    std::lock_guard lock(m_lock);
    const auto it = m_values.find(key);
    return it == m_values.end() || it->second.empty() ? defaultValue : it->second;
}

uint32_t MapTunnelSettings::GetU32(const std::string& key, uint32_t defaultValue) {
    const std::string text = GetString(key, "");
    // Digits only, since stoull alone would accept signs, leading spaces and trailing text.
    // "4294967296" passes here but exceeds 32 bits and gives the default.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return defaultValue;
    try {
        const unsigned long long value = std::stoull(text);
        return value > 0xffffffffULL ? defaultValue : static_cast<uint32_t>(value);
    } catch (...) {
        return defaultValue;
    }
}

bool MapTunnelSettings::GetBool(const std::string& key, bool defaultValue) {
    const std::string text = GetString(key, "");
    if (text.empty()) return defaultValue;
    return util::StringToBool(text);
}

bool MapTunnelSettings::SkipCertValidationFromRootPreferences() {
    std::lock_guard lock(m_lock);
    return m_rootSkipCertValidation;
}

}  // namespace veyra::openvpn
