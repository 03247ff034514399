#include "veyra_us/orchestrator/PreferencesConfigAccess.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <memory>
#include <string_view>

#include "logging/DiagnosticLogUS.h"
#include "logging/TraceLog.h"
#include "util/preferences_us/Preferences.h"

namespace veyra {

namespace {

// Keys that live only in memory.
constexpr std::array<std::string_view, 2> kMemoryKeys = {"disableZTNA", "imPacContents"};

// Preference keys shielded by tamper protection that orchestration reads. The signal actions and the
// capture paths are among them: a process that can write the preferences must not be able to switch
// capture on, run actions or lift the capture's bounds while tamper protection is on.
constexpr std::array<std::string_view, 8> kProtectedKeys = {
    "enableAccelerationProxy",     "qaa", "qaaPort", "signalAction", "pcapPath", "harPath", "routingLogBytesPerDay",
    "routingLogFlowsPerUserPerDay"};

bool IsMemoryKey(const std::string& key) {
    return std::find(kMemoryKeys.begin(), kMemoryKeys.end(), key) != kMemoryKeys.end();
}

std::shared_ptr<util::Preferences> CreatePreferences() {
    try {
        return util::Preferences::Create(util::kVeyraAppKey);
    } catch (const std::exception& e) {
        VEYRA_TRACE(logging::eLogError, "Preferences could not be created: %s", e.what());
        return nullptr;
    }
}

}  // namespace

bool PreferencesConfigAccess::IsProtectedKey(const std::string& key) {
    return std::find(kProtectedKeys.begin(), kProtectedKeys.end(), key) != kProtectedKeys.end();
}

bool PreferencesConfigAccess::IsTamperProtectionOn() {
    // The configuration store holds the tamper-protection state; until it is read here, protection
    // counts as on, as it does for a store that does not load.
    return true;
}

std::string PreferencesConfigAccess::GetConfigValue(const std::string& key, const std::string& defaultValue) {
    if (IsMemoryKey(key)) {
        std::lock_guard lock(m_mutex);
        const auto it = m_memory.find(key);
        return it == m_memory.end() ? defaultValue : it->second;
    }
    const auto prefs = CreatePreferences();
    std::string value;
    if (!prefs || !prefs->GetPref(util::kVeyraAppKey, key, value)) {
        std::lock_guard lock(m_mutex);
        m_reportedKeys.erase(key);
        return defaultValue;
    }
    if (IsProtectedKey(key) && IsTamperProtectionOn()) {
        bool firstReport = false;
        {
            std::lock_guard lock(m_mutex);
            firstReport = m_reportedKeys.insert(key).second;
        }
        if (firstReport) {
            try {
                logging::DiagnosticLogUS::Instance().Log(true, "Option %s is protected - returning default",
                                                         key.c_str());
            } catch (const std::logic_error&) {
            }
        }
        return defaultValue;
    }
    return value;
}

bool PreferencesConfigAccess::RemoveConfig(const std::string& key) {
    if (IsMemoryKey(key)) {
        std::lock_guard lock(m_mutex);
        m_memory.erase(key);
        return true;
    }
    const auto prefs = CreatePreferences();
    if (!prefs) return false;
    {
        std::lock_guard lock(m_mutex);
        m_reportedKeys.erase(key);
    }
    if (!prefs->PrefExists(util::kVeyraAppKey, key)) return true;
    return prefs->RemovePref(util::kVeyraAppKey, key) && prefs->Commit(util::kVeyraAppKey);
}

bool PreferencesConfigAccess::SetConfig(const std::string& key, const std::string& value) {
    if (IsMemoryKey(key)) {
        std::lock_guard lock(m_mutex);
        m_memory[key] = value;
        return true;
    }
    const auto prefs = CreatePreferences();
    if (!prefs) return false;
    {
        std::lock_guard lock(m_mutex);
        m_reportedKeys.erase(key);
    }
    return prefs->SetPref(util::kVeyraAppKey, key, value) && prefs->Commit(util::kVeyraAppKey);
}

}  // namespace veyra
