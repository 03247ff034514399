#include "config/UninstallTokenAndPrivacy.h"

#include "config/ConfigPrefs.h"
#include "logging/TraceLog.h"
#include "util/preferences_us/Preferences.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::config {

namespace {

constexpr const char* kTokenHashKey = "wdvut";
constexpr const char* kTokenSaltKey = "wdvuts";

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
    // A set error code means failure, so either write failing returns before the commit.
    if (util::Preferences::SetObfuscatedPref(*prefs, util::kVeyraAppKey, kTokenSaltKey, key, salt)) return false;
    if (util::Preferences::SetObfuscatedPref(*prefs, util::kVeyraAppKey, kTokenHashKey, key, hash)) return false;
    return prefs->Commit(util::kVeyraAppKey);
}

// Stops at the first step that fails, so a half-done removal is not committed.
bool DeleteUninstallToken() {
    const auto prefs = OpenPreferences();
    if (!prefs) return false;
    bool ok = prefs->RemovePref(util::kVeyraAppKey, kTokenSaltKey);
    if (ok) ok = prefs->RemovePref(util::kVeyraAppKey, kTokenHashKey);
    if (ok) ok = prefs->Commit(util::kVeyraAppKey);
    return ok;
}

// Looks for the hash alone and neither decodes nor checks it.
bool UninstallTokenExists() {
    const auto prefs = OpenPreferences();
    if (!prefs) return false;
    std::string stored;
    return prefs->GetPref(util::kVeyraAppKey, kTokenHashKey, stored);
}

}  // namespace veyra::config
