/*
 * Reads settings as text and converts them, with the caller's default standing in for a missing or
 * empty value. The number and boolean readers go through GetString, so that rule holds for them
 * too. The certificate switch also depends on the owner and mode of the file at m_plistPath, which
 * therefore has to be the file m_preferences reads.
 */
#include "veyra_us/openvpn-comm/PreferencesTunnelSettings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "logging/TraceLog.h"
#include "util/preferences_us/Preferences.h"
#include "util/preferences_us/Preferences_osx.h"

namespace veyra::openvpn {

using logging::eLogWarning;

PreferencesTunnelSettings::PreferencesTunnelSettings(std::shared_ptr<util::Preferences> preferences,
                                                     std::string plistPath)
    : m_preferences(std::move(preferences)), m_plistPath(std::move(plistPath)) {}

std::shared_ptr<PreferencesTunnelSettings> PreferencesTunnelSettings::CreateForAgent() {
    auto preferences = std::make_shared<util::Preferences_osx>(util::kVeyraAppKey);
    // Taken before the next statement moves preferences away.
    const std::string path = preferences->PlistPath();
    return std::make_shared<PreferencesTunnelSettings>(std::move(preferences), path);
}

std::string PreferencesTunnelSettings::GetString(const std::string& key, const std::string& defaultValue) {
    std::string value;
    if (!m_preferences || !m_preferences->GetPref(util::kVeyraAppKey, key, value) || value.empty()) return defaultValue;
    return value;
}

uint32_t PreferencesTunnelSettings::GetU32(const std::string& key, uint32_t defaultValue) {
    const std::string text = GetString(key, "");
    // Ten digits are enough for 4294967295 and keep std::stoull from throwing; 4294967296 gets
    // past this test and falls to the range check below. A sign or a space yields the default.
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return defaultValue;
    const unsigned long long value = std::stoull(text);
    return value > 0xffffffffULL ? defaultValue : static_cast<uint32_t>(value);
}

bool PreferencesTunnelSettings::GetBool(const std::string& key, bool defaultValue) {
    const std::string text = GetString(key, "");
    if (text.empty()) return defaultValue;
    return util::StringToBool(text);
}

bool PreferencesTunnelSettings::SkipCertValidationFromRootPreferences() {
    if (!GetBool("skipVeyrCertValidation", false)) return false;
    struct stat status {};
    // Evaluated on each call that finds the switch on. A path that is empty or cannot be examined
    // is refused just like a wrong owner or a group or world write bit.
    if (m_plistPath.empty() || ::stat(m_plistPath.c_str(), &status) != 0 || status.st_uid != 0 ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        VEYRA_TRACE(eLogWarning, "skipVeyrCertValidation ignored: the preferences file is not root-owned");
        return false;
    }
    return true;
}

}  // namespace veyra::openvpn
