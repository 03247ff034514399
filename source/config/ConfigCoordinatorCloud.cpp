// What the coordinator keeps of the lookup answers beyond the key/value map, and the settings it
// reads on behalf of several components.

#include <algorithm>
#include <mutex>

#include "config/ConfigCoordinator.h"
#include "config/ConfigKeys.h"
#include "config/ConfigStore.h"
#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/obfuscation_us/Obfuscation.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::config {

namespace {

// Shared values here sit behind a mutex each: readers copy them out under a shared lock and
// writers replace them whole under a unique lock, so no caller holds a reference into guarded
// data. Other answers are derived from GetConfig on demand. The state dump joins the lookup
// answers and the preferences into one text, and the intercept mode goes both to a map and to the
// persistent store.
constexpr const char* kStateDumpFileName = "cgdp.lic";
constexpr const char* kNotSet = "-default-";

struct EnvironmentHost {
    const char* name;
    const char* host;
};

// Lookup hosts of the service's environments.
constexpr EnvironmentHost kEnvironmentHosts[] = {
    {"qa1", "tolk-qa1.veyr.orvalle.cloud"},         {"qa2", "tolk-qa2.veyr.orvalle.cloud"},
    {"qa3", "tolk-qa3.veyr.orvalle.cloud"},         {"qafr", "tolk-qafr.veyr.orvalle.cloud"},
    {"aln", "tolk-aln.veyr.orvalle.cloud"},         {"stage", "tolk-stage.veyr.orvalle.cloud"},
    {"stagefr", "tolk-stagefr.veyr.orvalle.cloud"}, {"fedramp", "tolk.veyr-fed.orvalle.cloud"},
};

// Token values never leave the process in the clear, not even obfuscated.
bool IsTokenKey(const std::string& key) { return key == "bt" || key == "et" || key == "enrollmentToken"; }

}  // namespace

// Both settings are read before the lock is taken, so the mutex is held just for the copy. The
// result is empty when users may not disable or need give no reason.
std::vector<std::string> ConfigCoordinator::GetDisableReasonsList() {
    if (!GetConfig("allowUserDisable", false) || GetConfig("skipDisableReason", false)) return {};
    std::shared_lock lock(m_disableReasonsMutex);
    return m_disableReasons;
}

void ConfigCoordinator::GetDPConnectListString(std::string& text) const {
    text.clear();
    std::shared_lock lock(m_connectListMutex);
    for (const DatapodConnectionListItem& item : m_dpConnectList) {
        if (!text.empty()) text += "  ";
        text += item.name + "-" + item.address.address.to_string();
    }
}

void ConfigCoordinator::SetGeoInfo(const std::optional<GeoStruct>& geo) {
    std::unique_lock lock(m_geoMutex);
    m_geoInfo = geo;
}

void ConfigCoordinator::GetGeoInfo(std::optional<GeoStruct>& geo) const {
    std::shared_lock lock(m_geoMutex);
    geo = m_geoInfo;
}

void ConfigCoordinator::SetSpeedtestRequest(const std::optional<SpeedtestRequest>& request) {
    std::unique_lock lock(m_speedtestMutex);
    m_speedtestRequest = request;
}

void ConfigCoordinator::ClearSpeedtestRequest() {
    std::unique_lock lock(m_speedtestMutex);
    m_speedtestRequest.reset();
}

void ConfigCoordinator::GetSpeedtestRequest(std::optional<SpeedtestRequest>& request) const {
    std::shared_lock lock(m_speedtestMutex);
    request = m_speedtestRequest;
}

void ConfigCoordinator::WriteToObufscatedFile() {
    std::string text = "-- CM state --\n-- Tolk --\n";
    {
        // The block ends the shared lock before the GetConfig calls and the file write below, so
        // the map is not held during them.
        std::shared_lock lock(m_tolkConfigMutex);
        for (const auto& [key, value] : m_tolkConfigMap) {
            text += key + ":" + (IsTokenKey(key) ? std::string("****") : value) + "\n";
        }
    }
    text += "-- registry --\n";
    const bool tamperProtection = GetConfig("tamperProtection", true);
    for (const auto& [key, flags] : GetConfigKeyTable()) {
        if (key == "signalAction") continue;
        // Keeps keys that can come from preferences, but either of eConfigFromCloud and
        // eConfigInternal is enough to drop a key that also has eConfigFromPreferences.
        if (!(flags & eConfigFromPreferences) || (flags & (eConfigFromCloud | eConfigInternal))) continue;
        // Protected keys are withheld while tamper protection is on, which is also assumed when
        // that setting is absent.
        if ((flags & eConfigProtected) && tamperProtection) continue;
        const std::string value = GetConfig(key, kNotSet);
        if (value != kNotSet) text += key + ":" + value + "\n";
    }
    std::string path;
    try {
        path = util::GetApplicationDataDirectory();
    } catch (const std::exception& e) {
        VEYRA_TRACE(logging::eLogError, "%s", e.what());
        return;
    }
    if (path.empty() || path.back() != '/') path += '/';
    path += kStateDumpFileName;
    if (const auto ec = util::crypto::WriteObfuscatedTextToFile(path, text)) {
        VEYRA_TRACE(logging::eLogError, "Error: Could not write CM dump to file. Failed with code %d - %s", ec.value(),
                    ec.message().c_str());
    }
}

void ConfigCoordinator::SetInterceptMode(bool selective) {
    // The store's transaction first, as everywhere: then the map's lock.
    ConfigStoreTransaction transaction;
    std::unique_lock lock(m_configStoreMutex);
    m_configStoreMap["interceptMode"] = selective ? "1" : "0";
    ConfigStore store(false, 0);
    // A true status is an error. The map already holds the new mode by then, so this path leaves
    // the store as it was.
    if (store.GetStatus()) {
        VEYRA_TRACE(logging::eLogWarning, "LoadConfigStore failed with error: %s", store.GetStatus().message().c_str());
        return;
    }
    store.SetInterceptMode(selective);
    store.Commit();
}

bool ConfigCoordinator::IsSamlAuthRequired() {
    if (GetConfig("samlAuth", false)) return true;
    return ascii::EqualsNoCase(GetConfig("x-assignedUser", ""), "unauthenticated");
}

// Names match without regard to case, so "QA1" finds the "qa1" entry. An empty or unknown name
// yields kDefaultTolkHost, which IsTolkEnvironment relies on to tell known names apart.
std::string ConfigCoordinator::GetTolkHostForEnvironment(const std::string& environment) {
    if (ascii::EqualsNoCase(environment, "none")) return "none";
    for (const EnvironmentHost& entry : kEnvironmentHosts) {
        if (ascii::EqualsNoCase(environment, entry.name)) return entry.host;
    }
    return kDefaultTolkHost;
}

// The configured list separates tags with ":" and callers get commas, so "a:b" becomes "a,b". The
// result is false for an empty list.
bool ConfigCoordinator::GetDeviceTags(std::string& tags) {
    tags = GetConfig("deviceTags", "");
    std::replace(tags.begin(), tags.end(), ':', ',');
    return !tags.empty();
}

}  // namespace veyra::config
