// The coordinator's singleton, reading by precedence, writing, events and the free helpers.
#include "config/ConfigCoordinator.h"

#include <boost/lexical_cast.hpp>
#include <cerrno>
#include <exception>
#include <mutex>

#include "config/ConfigKeys.h"
#include "config/ConfigPrefs.h"
#include "logging/TraceLog.h"
#include "util/preferences_us/Preferences.h"
#include "util/threading_us/ThreadPool.h"

namespace veyra::config {

using util::kVeyraAppKey;

// Answers configuration reads from the source that a key's table flags select, and writes the keys
// held in memory or in the preferences. A string read is the core: the typed overloads turn their
// default into text, call it and convert the answer back. Each source has its own shared mutex,
// and a read holds one only while it copies a value out, so callers must hold none of them.
// Setters and removals end by raising the change count, which the preference reader is given on
// the next read. Events go out on the pool's thread, and the free helpers reach all this through
// the lazily built singleton.
std::atomic<bool> ConfigCoordinator::s_writeDiagnosticLog{false};
// Raised with acquire-release and loaded with acquire, so a thread that sees the new count also
// sees the in-memory writes made before it.
std::atomic<uint64_t> ConfigCoordinator::s_changeCount{0};

namespace {

// Guards the slot below and also covers construction, so two threads making the first call cannot
// build two coordinators.
std::mutex g_instanceMutex;
// A function-local static exists from its first use, whatever the initialization order of other
// source files. Touch the slot only with g_instanceMutex held.
std::shared_ptr<ConfigCoordinator>& InstanceSlot() {
    static std::shared_ptr<ConfigCoordinator> instance;
    return instance;
}

// Null means an unknown key, which is different from a known key with no flags set. The pointer
// leads into the table itself, so it relies on GetConfigKeyTable returning a reference to a table
// that outlives the call.
const ConfigKeyFlags* FindFlags(const std::string& key) {
    const auto& table = GetConfigKeyTable();
    const auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

bool ConfigTextIsTrue(const std::string& text) { return util::StringToBool(text); }

template <typename T>
T ConvertNumber(const std::string& text, T defaultValue, const char* invalidFormat) {
    // The whole text must be a number that fits T: "8080" converts, while "80 " or an empty text
    // throws and gives the default. invalidFormat must hold exactly one %s, for the rejected text.
    try {
        return boost::lexical_cast<T>(text);
    } catch (const boost::bad_lexical_cast&) {
        VEYRA_TRACE(logging::eLogError, invalidFormat, text.c_str());
        return defaultValue;
    }
}

}  // namespace

// ---- Singleton ----

std::shared_ptr<ConfigCoordinator> ConfigCoordinator::GetInstance(bool writeDiagnosticLog) {
    // Held while the constructor runs. The mutex is not recursive, so no construction step may
    // call GetInstance or the free GetConfigValue helpers on this thread.
    std::lock_guard lock(g_instanceMutex);
    std::shared_ptr<ConfigCoordinator>& instance = InstanceSlot();
    if (!instance) {
        try {
            instance = std::make_shared<ConfigCoordinator>(writeDiagnosticLog);
        } catch (const std::exception& e) {
            // The slot stays empty after a failure: this caller gets null and the next call tries
            // the construction again.
            VEYRA_TRACE(logging::eLogError, "ConfigCoordinator could not be created: %s", e.what());
        }
    }
    return instance;
}

void ConfigCoordinator::ResetInstance() {
    // The destructor waits for queued pool tasks. If it ran under the lock, a task calling
    // GetInstance would block for good. Callers that still hold a copy keep using the old
    // coordinator, while the next GetInstance builds a second one.
    std::shared_ptr<ConfigCoordinator> released;
    {
        std::lock_guard lock(g_instanceMutex);
        released.swap(InstanceSlot());
    }
    // Destroyed (when this was the last copy) outside the lock.
}

ConfigCoordinator::~ConfigCoordinator() = default;

// ---- Key checks ----

bool ConfigCoordinator::VerifyThatConfigIsFromRegistry(const std::string& key) {
    const ConfigKeyFlags* flags = FindFlags(key);
    if (!flags) {
        VEYRA_TRACE(logging::eLogError, "Error: Config %s is not a valid config name for Veyr Agent", key.c_str());
        return false;
    }
    if ((*flags & eConfigFromPreferences) == 0) {
        VEYRA_TRACE(logging::eLogError, "Error: only registry settings can be set through ConfigCoordinator");
        return false;
    }
    return true;
}

bool ConfigCoordinator::VerifyThatConfigIsInMemoryOnly(const std::string& key) {
    const ConfigKeyFlags* flags = FindFlags(key);
    if (!flags) {
        VEYRA_TRACE(logging::eLogError, "Error: Config %s is not a valid config name for Veyr Agent", key.c_str());
        return false;
    }
    if ((*flags & eConfigInMemory) == 0) {
        VEYRA_TRACE(logging::eLogError, "Error: Not a valid in memory field name");
        return false;
    }
    return true;
}

// ---- Reading ----

bool ConfigCoordinator::MarkReported(const std::string& key) {
    std::unique_lock lock(m_reportedKeysMutex);
    // insert reports true only for the first caller, so of several threads reading the same key
    // just one writes the log line. The mark is per key, not per message.
    return m_reportedKeys.insert(key).second;
}

void ConfigCoordinator::UnmarkReported(const std::string& key) {
    std::unique_lock lock(m_reportedKeysMutex);
    m_reportedKeys.erase(key);
}

std::string ConfigCoordinator::GetConfigStoreValue(const std::string& key, const std::string& defaultValue) {
    // The value is copied before the lock is released, so no reference into the map escapes.
    std::shared_lock lock(m_configStoreMutex);
    const auto it = m_configStoreMap.find(key);
    return it == m_configStoreMap.end() ? defaultValue : it->second;
}

// Without this overload a string literal would pick the bool one, because pointer to bool is a
// standard conversion and beats the conversion to std::string. Null counts as an empty default.
std::string ConfigCoordinator::GetConfig(const std::string& key, const char* defaultValue) {
    return GetConfig(key, std::string(defaultValue ? defaultValue : ""));
}

std::string ConfigCoordinator::GetConfig(const std::string& key, const std::string& defaultValue) {
    const ConfigKeyFlags* found = FindFlags(key);
    if (!found) {
        VEYRA_TRACE(logging::eLogError, "Field %s is an invalid field", key.c_str());
        return defaultValue;
    }
    const uint32_t flags = *found;
    // Memory and store keys are settled here: a missing entry gives the default and no other
    // source is asked.
    if (flags & eConfigInMemory) {
        std::shared_lock lock(m_inMemoryMutex);
        const auto it = m_inMemoryConfigMap.find(key);
        return it == m_inMemoryConfigMap.end() ? defaultValue : it->second;
    }
    if (flags & eConfigFromConfigStore) return GetConfigStoreValue(key, defaultValue);

    // Counts as on while the store has not said otherwise.
    const bool tamperProtection = GetConfig("tamperProtection", true);
    // The file is read once per change, not once per question.
    bool prefsUsable = false;
    std::string prefValue;
    bool prefFound = false;
    // For a key without this flag both results stay false, so the tests below treat it as having
    // no preference: a cloud-only key gives its map entry or the default.
    if (flags & eConfigFromPreferences) {
        std::shared_lock lock(m_registryMutex);
        prefFound = detail::ReadAgentPreference(key, prefValue, ChangeCount(), prefsUsable);
    }

    if (flags & eConfigFromCloud) {
        if (prefsUsable) {
            // With a preference "5" and a cloud value "9", the read gives "5" while tamper
            // protection is off and "9" while it is on.
            if (prefFound && !tamperProtection) {
                VEYRA_TRACE(logging::eLogInfo, "Found field %s in registry - overriding Tolk", key.c_str());
                return prefValue;
            }
            if (!prefFound) {
                // The preference is gone, so if one appears again it is logged anew.
                UnmarkReported(key);
            } else if (MarkReported(key)) {
                detail::DiagnosticLog(s_writeDiagnosticLog.load(), "Option %s is Tolk-based - returning Tolk value",
                                      key.c_str());
            }
        }
        {
            std::shared_lock lock(m_tolkConfigMutex);
            const auto it = m_tolkConfigMap.find(key);
            // A miss does not end the search when the preferences are usable. With protection on,
            // no cloud entry and a local "5", a key without eConfigProtected still returns "5"
            // below.
            if (it != m_tolkConfigMap.end()) return it->second;
        }
        if (!prefsUsable) return defaultValue;
    }

    if (!prefsUsable || !prefFound) return defaultValue;
    // Unlike the cloud case above, a protected key has no other value to offer, so the local one
    // is ignored in favour of the caller's default.
    if ((flags & eConfigProtected) && tamperProtection) {
        if (MarkReported(key)) {
            detail::DiagnosticLog(s_writeDiagnosticLog.load(), "Option %s is protected - returning default",
                                  key.c_str());
        }
        return defaultValue;
    }
    // Only this key has its text checked. An empty value passes and is returned as it is; any
    // other unlisted text gives the default.
    if (key == "samlWebAuth" && !prefValue.empty() && prefValue != "ephemeral" && prefValue != "non-ephemeral") {
        if (MarkReported(key)) {
            detail::DiagnosticLog(s_writeDiagnosticLog.load(), "Invalid value '%s' for %s - using WebView",
                                  prefValue.c_str(), key.c_str());
        }
        return defaultValue;
    }
    // The local value is in force again, so a later refusal of it is worth a new log line.
    UnmarkReported(key);
    return prefValue;
}

bool ConfigCoordinator::GetConfig(const std::string& key, bool defaultValue) {
    // The default counts only when no source supplies a value. Text that is present goes to
    // StringToBool and, unlike in the numeric overloads, never falls back to the default.
    return ConfigTextIsTrue(GetConfig(key, std::string(defaultValue ? "true" : "false")));
}

int ConfigCoordinator::GetConfig(const std::string& key, int defaultValue) {
    return ConvertNumber<int>(GetConfig(key, std::to_string(defaultValue)), defaultValue,
                              "Invalid integer '%s' found in config");
}

uint32_t ConfigCoordinator::GetConfig(const std::string& key, uint32_t defaultValue) {
    return ConvertNumber<uint32_t>(GetConfig(key, std::to_string(defaultValue)), defaultValue,
                                   "Invalid uint32 '%s' found in config");
}

uint16_t ConfigCoordinator::GetConfig(const std::string& key, uint16_t defaultValue) {
    // The range is that of the type: "65535" converts, "70000" does not fit and gives the default.
    return ConvertNumber<uint16_t>(GetConfig(key, std::to_string(defaultValue)), defaultValue,
                                   "Invalid uint16 '%s' found in config");
}

std::string ConfigCoordinator::GetTamperMessage() const {
    // The message shares the configuration store's mutex and is returned as a copy.
    std::shared_lock lock(m_configStoreMutex);
    return m_tamperMessage;
}

// ---- Writing ----

bool ConfigCoordinator::SetConfig(const std::string& key, const std::string& value) {
    // Declared first, so it is destroyed last: the count rises after the locks below are released.
    // It also rises when the call fails, which costs holders of cached settings a reload but never
    // leaves them with a stale copy.
    const ChangeNote changed;
    const ConfigKeyFlags* flags = FindFlags(key);
    // Memory keys must be handled before the registry check, which refuses a key without the
    // preferences flag. An unknown key falls through to that check, which traces it and returns
    // false.
    if (flags && (*flags & eConfigInMemory)) {
        std::unique_lock lock(m_inMemoryMutex);
        m_inMemoryConfigMap[key] = value;
        return true;
    }
    if (!VerifyThatConfigIsFromRegistry(key)) return false;
    {
        // Exclusive over both the write and the commit, so no read through this coordinator falls
        // between them.
        std::unique_lock lock(m_registryMutex);
        const auto prefs = detail::CreateAgentPreferences();
        if (!prefs || !prefs->SetPref(kVeyraAppKey, key, value)) {
            VEYRA_TRACE(logging::eLogError, "Error: Could not commit config %s to the registry", key.c_str());
            return false;
        }
        if (!prefs->Commit(kVeyraAppKey)) {
            VEYRA_TRACE(logging::eLogError, "prefs commit failed for %s", key.c_str());
            VEYRA_TRACE(logging::eLogError, "Error: Could not commit config %s to the registry", key.c_str());
            return false;
        }
    }
    // Posted after the registry lock is released and only once the commit has succeeded. Handlers
    // run on the pool's thread, so this call does not wait for them.
    if (key == "BETG") PostEvent<EtagSettingHandler>({});
    return true;
}

bool ConfigCoordinator::RemoveConfig(const std::string& key) {
    const ChangeNote changed;
    // Memory has no removal: a key without the preferences flag is refused, even one that
    // SetConfig accepts.
    if (!VerifyThatConfigIsFromRegistry(key)) return false;
    std::unique_lock lock(m_registryMutex);
    const auto prefs = detail::CreateAgentPreferences();
    if (!prefs || !prefs->RemovePref(kVeyraAppKey, key)) {
        VEYRA_TRACE(logging::eLogError, "Error: Could not remove pref %s", key.c_str());
        return false;
    }
    if (!prefs->Commit(kVeyraAppKey)) {
        VEYRA_TRACE(logging::eLogError, "prefs commit failed for %s", key.c_str());
        VEYRA_TRACE(logging::eLogError, "Error: Could not remove pref %s", key.c_str());
        return false;
    }
    return true;
}

boost::system::error_code ConfigCoordinator::GetObfuscatedConfig(const std::string& key,
                                                                 const std::string& obfuscationKey,
                                                                 std::string& value) {
    // Reads the preference directly: the key table, the cloud map and tamper protection play no
    // part, so the caller gets what is stored or an error code.
    std::shared_lock lock(m_registryMutex);
    const std::shared_ptr<util::Preferences> prefs = detail::CreateAgentPreferences();
    if (!prefs) {
        VEYRA_TRACE(logging::eLogError, "Error: Unable to retrieve preferences");
        return {ENXIO, boost::system::generic_category()};
    }
    const boost::system::error_code ec =
        util::Preferences::GetObfuscatedPref(*prefs, kVeyraAppKey, key, obfuscationKey, value);
    if (ec) {
        VEYRA_TRACE(logging::eLogWarning, "Failed to get %s, error: %s - (%d)", key.c_str(), ec.message().c_str(),
                    ec.value());
    }
    return ec;
}

boost::system::error_code ConfigCoordinator::SetObfuscatedConfig(const std::string& key,
                                                                 const std::string& obfuscationKey,
                                                                 const std::string& value) {
    // Checked before the lock is taken and the preferences are opened, so a refused key touches
    // nothing.
    if (!VerifyThatConfigIsFromRegistry(key)) return {EINVAL, boost::system::generic_category()};
    std::unique_lock lock(m_registryMutex);
    const std::shared_ptr<util::Preferences> prefs = detail::CreateAgentPreferences();
    if (!prefs) {
        VEYRA_TRACE(logging::eLogError, "Error: Unable to retrieve preferences");
        return {ENXIO, boost::system::generic_category()};
    }
    const boost::system::error_code ec =
        util::Preferences::SetObfuscatedPref(*prefs, kVeyraAppKey, key, obfuscationKey, value);
    if (ec) {
        // The value is a secret of its owner: the line names the key only.
        VEYRA_TRACE(logging::eLogWarning, "Failed to set %s, error: %s - (%d)", key.c_str(), ec.message().c_str(),
                    ec.value());
        // Returns before the commit, so a failed write is not committed by this call.
        return ec;
    }
    if (!prefs->Commit(kVeyraAppKey)) {
        VEYRA_TRACE(logging::eLogError, "prefs commit failed for %s", key.c_str());
        // Commit reports only success or failure, so the caller gets this one fixed code whatever
        // the cause.
        return {EPROTO, boost::system::generic_category()};
    }
    return {};
}

// ---- Events ----

template <typename Handler>
void ConfigCoordinator::PostEvent(typename Handler::EventType event) {
    // The pool is destroyed first of all members, after running what is already queued, so the
    // coordinator outlives every task.
    m_pThreadPool->Post([this, event = std::move(event)] { util::Signaler<Handler>::Emit(event); });
}

// The template's body is in this source file, so the handlers that other source files post need an
// explicit instantiation here. EtagSettingHandler needs none for SetConfig, whose own use
// instantiates it.
template void ConfigCoordinator::PostEvent<ConnectListHandler>(ConnectListHandler::EventType);
template void ConfigCoordinator::PostEvent<ForwardPortHandler>(ForwardPortHandler::EventType);
template void ConfigCoordinator::PostEvent<CSSettingsHandler>(CSSettingsHandler::EventType);
template void ConfigCoordinator::PostEvent<SettingsUsedByUIHandler>(SettingsUsedByUIHandler::EventType);

// Connect must be qualified because the coordinator inherits five Signaler bases and the plain
// name would be ambiguous. An object that implements two handler types needs its pointer converted
// to one of them before the call, or the overloads are ambiguous too.
boost::signals2::connection ConfigCoordinator::Subscribe(const std::shared_ptr<ConnectListHandler>& handler) {
    return util::Signaler<ConnectListHandler>::Connect(handler);
}
boost::signals2::connection ConfigCoordinator::Subscribe(const std::shared_ptr<ForwardPortHandler>& handler) {
    return util::Signaler<ForwardPortHandler>::Connect(handler);
}
boost::signals2::connection ConfigCoordinator::Subscribe(const std::shared_ptr<CSSettingsHandler>& handler) {
    return util::Signaler<CSSettingsHandler>::Connect(handler);
}
boost::signals2::connection ConfigCoordinator::Subscribe(const std::shared_ptr<SettingsUsedByUIHandler>& handler) {
    return util::Signaler<SettingsUsedByUIHandler>::Connect(handler);
}
boost::signals2::connection ConfigCoordinator::Subscribe(const std::shared_ptr<EtagSettingHandler>& handler) {
    return util::Signaler<EtagSettingHandler>::Connect(handler);
}

// ---- Free helpers ----

std::string GetConfigValue(const std::string& key, const std::string& defaultValue) {
    // The local copy keeps the coordinator alive through the read even if ResetInstance runs
    // meanwhile. When this call is the one that builds the singleton, it does so with
    // diagnostic-log writing off, so a program that wants those lines in the file must call
    // GetInstance(true) earlier.
    const auto coordinator = ConfigCoordinator::GetInstance(false);
    return coordinator ? coordinator->GetConfig(key, defaultValue) : defaultValue;
}

// Catches string literals, which would otherwise bind to the template below with T as a pointer, a
// type it is not instantiated for.
std::string GetConfigValue(const std::string& key, const char* defaultValue) {
    return GetConfigValue(key, std::string(defaultValue ? defaultValue : ""));
}

bool GetBoolConfig(const std::string& key, bool defaultValue) {
    const auto coordinator = ConfigCoordinator::GetInstance(false);
    return coordinator ? coordinator->GetConfig(key, defaultValue) : defaultValue;
}

template <typename T>
T GetConfigValue(const std::string& key, T defaultValue) {
    const auto coordinator = ConfigCoordinator::GetInstance(false);
    return coordinator ? coordinator->GetConfig(key, defaultValue) : defaultValue;
}

// These three are the types other files can link against. A new numeric type needs a GetConfig
// overload, a line here and its extern declaration in the header.
template int GetConfigValue<int>(const std::string& key, int defaultValue);
template uint32_t GetConfigValue<uint32_t>(const std::string& key, uint32_t defaultValue);
template uint16_t GetConfigValue<uint16_t>(const std::string& key, uint16_t defaultValue);

}  // namespace veyra::config
