#include "config/ConfigCoordinator.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

#include "logging/TraceLog.h"
#include "util/preferences_us/Preferences.h"

namespace veyra::config {

namespace {

// Sources a configuration key is read from.
enum ConfigKeyFlags : unsigned {
    eFromPreferences = 2,
    eFromMemory = 8,
    eInternal = 32,
};

struct ConfigKeyEntry {
    std::string_view key;
    unsigned flags;
};

// The internal keys of the configuration. The keys that users and administrators set join this
// table with the full configuration-key table.
constexpr ConfigKeyEntry kConfigKeys[] = {
    {"BCH", eFromPreferences | eInternal},    {"BETG", eFromPreferences | eInternal},
    {"DBH", eFromPreferences | eInternal},    {"IBH", eFromPreferences | eInternal},
    {"UNE", eFromPreferences | eInternal},    {"x-guid", eFromPreferences | eInternal},
    {"disableZTNA", eFromMemory | eInternal}, {"imPacContents", eFromMemory | eInternal},
};

const ConfigKeyEntry* FindConfigKey(const std::string& key) {
    for (const ConfigKeyEntry& entry : kConfigKeys) {
        if (entry.key == key) return &entry;
    }
    return nullptr;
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

bool ConfigCoordinator::VerifyThatConfigIsFromRegistry(const std::string& key) {
    const ConfigKeyEntry* entry = FindConfigKey(key);
    if (!entry) {
        VEYRA_TRACE(logging::eLogError, "Error: Config %s is not a valid config name for Veyr Agent", key.c_str());
        return false;
    }
    if ((entry->flags & eFromPreferences) == 0) {
        VEYRA_TRACE(logging::eLogError, "Error: only registry settings can be set through ConfigCoordinator");
        return false;
    }
    return true;
}

boost::system::error_code ConfigCoordinator::GetObfuscatedConfig(const std::string& key,
                                                                 const std::string& obfuscationKey,
                                                                 std::string& value) {
    std::shared_lock lock(m_registryMutex);
    const std::shared_ptr<util::Preferences> prefs = CreatePreferences();
    if (!prefs) {
        VEYRA_TRACE(logging::eLogError, "Error: Unable to retrieve preferences");
        return {ENXIO, boost::system::generic_category()};
    }
    const boost::system::error_code ec =
        util::Preferences::GetObfuscatedPref(*prefs, util::kVeyraAppKey, key, obfuscationKey, value);
    if (ec) {
        VEYRA_TRACE(logging::eLogWarning, "Failed to get %s, error: %s - (%d)", key.c_str(), ec.message().c_str(),
                    ec.value());
    }
    return ec;
}

boost::system::error_code ConfigCoordinator::SetObfuscatedConfig(const std::string& key,
                                                                 const std::string& obfuscationKey,
                                                                 const std::string& value) {
    if (!VerifyThatConfigIsFromRegistry(key)) return {EINVAL, boost::system::generic_category()};
    std::unique_lock lock(m_registryMutex);
    const std::shared_ptr<util::Preferences> prefs = CreatePreferences();
    if (!prefs) {
        VEYRA_TRACE(logging::eLogError, "Error: Unable to retrieve preferences");
        return {ENXIO, boost::system::generic_category()};
    }
    const boost::system::error_code ec =
        util::Preferences::SetObfuscatedPref(*prefs, util::kVeyraAppKey, key, obfuscationKey, value);
    if (ec) {
        VEYRA_TRACE(logging::eLogWarning, "Failed to set %s, error: %s - (%d)", key.c_str(), ec.message().c_str(),
                    ec.value());
        return ec;
    }
    if (!prefs->Commit(util::kVeyraAppKey)) {
        VEYRA_TRACE(logging::eLogError, "prefs commit failed for %s", key.c_str());
        return {EPROTO, boost::system::generic_category()};
    }
    return {};
}

}  // namespace veyra::config
