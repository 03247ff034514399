/*
 * Reads booleans through the one shared text rule; an empty stored value counts as missing and
 * gives the caller's default.
 */
#include "veyra_us/orchestrator/ConfigAccess.h"

#include "util/preferences_us/Preferences.h"

namespace veyra {

bool ConfigTextToBool(const std::string& text) { return util::StringToBool(text); }

bool ConfigAccess::GetBoolConfig(const std::string& key, bool defaultValue) {
    const std::string text = GetConfigValue(key, std::string());
    if (text.empty()) return defaultValue;
    return ConfigTextToBool(text);
}

}  // namespace veyra
