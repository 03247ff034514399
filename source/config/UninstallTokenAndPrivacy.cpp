#include "config/UninstallTokenAndPrivacy.h"

#include <strings.h>

#include "config/ConfigCoordinator.h"
#include "config/ConfigPrefs.h"
#include "logging/TraceLog.h"
#include "util/preferences_us/Preferences.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::config {

namespace {

constexpr const char* kTokenHashKey = "wdvut";
constexpr const char* kTokenSaltKey = "wdvuts";
constexpr const char* kSuppressed = "Suppressed";

std::shared_ptr<util::Preferences> OpenPreferences() {
    auto prefs = detail::CreateAgentPreferences();
    if (!prefs) VEYRA_TRACE(logging::eLogError, "Failed to create prefs");
    return prefs;
}

}  // namespace

bool SetUninstallToken(const std::string& hash, const std::string& salt) {
    const auto prefs = OpenPreferences();
    if (!prefs) return false;
    const std::string& key = util::GetMachineUUID();
    if (util::Preferences::SetObfuscatedPref(*prefs, util::kVeyraAppKey, kTokenSaltKey, key, salt)) return false;
    if (util::Preferences::SetObfuscatedPref(*prefs, util::kVeyraAppKey, kTokenHashKey, key, hash)) return false;
    return prefs->Commit(util::kVeyraAppKey);
}

bool DeleteUninstallToken() {
    const auto prefs = OpenPreferences();
    if (!prefs) return false;
    bool ok = prefs->RemovePref(util::kVeyraAppKey, kTokenSaltKey);
    if (ok) ok = prefs->RemovePref(util::kVeyraAppKey, kTokenHashKey);
    if (ok) ok = prefs->Commit(util::kVeyraAppKey);
    return ok;
}

bool UninstallTokenExists() {
    const auto prefs = OpenPreferences();
    if (!prefs) return false;
    std::string stored;
    return prefs->GetPref(util::kVeyraAppKey, kTokenHashKey, stored);
}

ReportingPrivacySetting GetReportingPrivacySetting() {
    const std::string text = GetConfigValue("privacySetting", "");
    const struct {
        const char* name;
        ReportingPrivacySetting value;
    } levels[] = {{"ALL", ALL},
                  {"USERS_AND_GROUPS", USERS_AND_GROUPS},
                  {"USERS_GROUPS_CLIENT_IPS", USERS_GROUPS_CLIENT_IPS},
                  {"NONE", NONE}};
    for (const auto& level : levels) {
        if (text.size() == std::char_traits<char>::length(level.name) && ::strcasecmp(text.c_str(), level.name) == 0) {
            return level.value;
        }
    }
    // Missing, empty or unknown: the most private level.
    return ALL;
}

bool IsReportingAllowed(ReportingPrivacySetting setting) { return setting != ALL; }

std::string ApplyPrivacySetting(int kind, const std::string& text, ReportingPrivacySetting setting) {
    switch (setting) {
        case ALL:
            return kSuppressed;
        case USERS_AND_GROUPS:
            return kind >= 0 && kind <= 2 ? kSuppressed : text;
        case USERS_GROUPS_CLIENT_IPS:
            return kind >= 0 && kind <= 4 ? kSuppressed : text;
        default:
            return text;
    }
}

}  // namespace veyra::config
