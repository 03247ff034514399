// The coordinator's construction steps, its work with the configuration store and the customer
// identity, and the intake of the cloud's answers.

#include <atomic>
#include <boost/lexical_cast.hpp>
#include <mutex>

#include "config/ConfigCoordinator.h"
#include "config/ConfigCoordinatorTesting.h"
#include "config/ConfigPrefs.h"
#include "config/ConfigStore.h"
#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/preferences_us/Preferences.h"
#include "util/threading_us/ThreadPool.h"

namespace veyra::config {

using util::kVeyraAppKey;

namespace {

// Keeps the coordinator's settings map in step with the configuration store and checks the
// customer identity, which is held both in a file and in the store. Construction settles the
// identity first, rebuilding a missing copy from the other, and then loads the store's settings
// into the map. Later the cloud's answers land in a map of their own, and
// UpdateConfigStoreFromTolk carries them into the store and back into the settings map. Forward
// ports, connect lists and disable reasons each have their own mutex, and their setters post
// events only after releasing it.
constexpr const char* kTamperMessage =
    "**** An external process has modified the Veyr Agent configuration - reinstallation is required ****";

// The settings map holds text, so booleans are spelled in this one way before they go in. The
// result points to a literal and is never freed.
const char* BoolText(bool value) { return value ? "true" : "false"; }

// A cloud map entry read as every other setting is.
bool CloudBool(const std::map<std::string, std::string>& map, const char* key, bool defaultValue) {
    const auto it = map.find(key);
    // The default stands in only for an absent key. A key that is present is parsed, even when its
    // text is empty.
    if (it == map.end()) return defaultValue;
    return util::StringToBool(it->second);
}

// Null selects the real file reader. It is atomic because a test may swap the reader while another
// thread is loading it.
std::atomic<CustomerIdFileReader> g_customerIdReader{nullptr};

bool ReadCustomerIdFile(std::string& customerId, std::string& tolkenv, std::string& assignedUser) {
    // The pointer is loaded once, so the null test and the call see the same reader even if it is
    // replaced in between.
    const CustomerIdFileReader reader = g_customerIdReader.load();
    return reader ? reader(customerId, tolkenv, assignedUser)
                  : ConfigStore::GetCustomerIDFromFile(customerId, tolkenv, assignedUser);
}

// Turns the file's text into a number without throwing: "123" gives 123, while "", "12a" and
// "4294967296" (one past the 32-bit range) give 0. RestoreCustIDFromConfigStore refuses 0, so an
// unreadable number is not written back to the file as an identity.
uint32_t ToCustomerId(const std::string& text) {
    try {
        return boost::lexical_cast<uint32_t>(text);
    } catch (const boost::bad_lexical_cast&) {
        return 0;
    }
}

}  // namespace

void SetCustomerIdFileReaderForTest(CustomerIdFileReader reader) { g_customerIdReader.store(reader); }

// The order of the steps matters. ValidateConfigStore may create the store and may set
// m_tamperDetected, and UpdateConfigStoreMap needs both: it gives up when no store exists and
// forces failOpen to "false" after tampering. The machine ID can be copied to "x-guid" only once
// the map is filled.
ConfigCoordinator::ConfigCoordinator(bool writeDiagnosticLog)
    : m_pThreadPool(std::make_shared<util::ThreadPool>("ConfigCoordinatorThreadPool", 1)) {
    s_writeDiagnosticLog = writeDiagnosticLog;
    ValidateConfigStore();
    ConfigStore::CheckMachineHashAndUpdateIfNeeded();
    UpdateConfigStoreMap();
    std::string machineId;
    {
        std::unique_lock lock(m_configStoreMutex);
        // operator[] inserts a missing key, so even this read needs the exclusive lock. If the
        // store could not be loaded, the machine ID is an empty string here.
        machineId = m_configStoreMap["machineID"];
    }
    (void)SetConfig("x-guid", machineId);
}

// Tries the file, then a repair from the store, then the file again. Only a repair that reports
// success followed by a second failed read counts as tampering. If the store has no usable ID
// either, as before any identity was set, the method returns quietly.
void ConfigCoordinator::ValidateConfigStore() {
    if (LoadCustIDFromFile()) return;
    if (!RestoreCustIDFromConfigStore()) return;
    if (LoadCustIDFromFile()) return;
    // The file was rewritten from the store and still cannot be read.
    std::unique_lock lock(m_configStoreMutex);
    m_tamperMessage = kTamperMessage;
    // The flag outlives this call: both places that later refresh failOpen from the store test it,
    // so the "false" written below is not overwritten by the store's value.
    m_tamperDetected = true;
    m_configStoreMap["failOpen"] = "false";
    // The lock is released first so that writing the log does not hold up readers of the map.
    lock.unlock();
    detail::DiagnosticLog(s_writeDiagnosticLog.load(), "%s", kTamperMessage);
}

// Returns false only when the file cannot be read. A readable file is copied into the map, and if
// no store exists one is created from it, which gives RestoreCustIDFromConfigStore something to
// repair from later.
bool ConfigCoordinator::LoadCustIDFromFile() {
    std::string customerId;
    std::string tolkenv;
    std::string assignedUser;
    if (!ReadCustomerIdFile(customerId, tolkenv, assignedUser)) return false;
    {
        std::unique_lock lock(m_configStoreMutex);
        m_configStoreMap["custID"] = customerId;
        // Empty optional values are skipped, so an entry already in the map is kept rather than
        // blanked.
        if (!tolkenv.empty()) m_configStoreMap["tolkenv"] = tolkenv;
        if (!assignedUser.empty()) m_configStoreMap["x-assignedUser"] = assignedUser;
    }
    if (ConfigStore::ConfigStoreExists()) return true;
    InitializeConfigStoreWith(ToCustomerId(customerId), false);
    // The store receives only the customer ID, so these two values go to the preferences, where
    // RestoreCustIDFromConfigStore looks for them when it rewrites the file.
    if (!tolkenv.empty()) SetTolkPref("tolkenv", tolkenv);
    if (!assignedUser.empty()) SetTolkPref("x-assignedUser", assignedUser);
    return true;
}

// Gives a new store its customer ID. The transaction spans creation, check and commit, so that
// another program sharing the store cannot set an ID between the check and the write.
void ConfigCoordinator::InitializeConfigStoreWith(uint32_t customerId, bool stickyDisableTamperProtection) {
    ConfigStoreTransaction transaction;
    ConfigStore::CreateOrUpgradeStoreIfNeeded();
    ConfigStore store(false, 0);
    if (store.GetStatus()) {
        VEYRA_TRACE(logging::eLogError, "CS failure (%d)%s", store.GetStatus().value(),
                    store.GetStatus().message().c_str());
        return;
    }
    // An ID that is already set is never replaced here, so calling this on an initialized store
    // changes nothing but the log.
    if (store.GetCustomerID() != kNoCustomerId) {
        VEYRA_TRACE(logging::eLogError, "Cannot initialize CS, customer id is already set");
        return;
    }
    store.SetCustomerID(customerId);
    if (stickyDisableTamperProtection) store.SetTamperProtectionState(eTamperProtectionStickyDisabled);
    store.Commit();
}

bool ConfigCoordinator::SetTolkPref(const std::string& key, const std::string& value) {
    // Declared first, so it is destroyed last, after the preferences object has gone.
    const ChangeNote changed;
    const auto prefs = detail::CreateAgentPreferences();
    if (!prefs) {
        VEYRA_TRACE(logging::eLogError, "Unable to set pref for %s", key.c_str());
        return false;
    }
    if (!prefs->SetPref(kVeyraAppKey, key, value)) {
        VEYRA_TRACE(logging::eLogError, "SetPref failed for %s", key.c_str());
        return false;
    }
    prefs->Commit(kVeyraAppKey);
    return true;
}

// Rewrites the customer ID file from the store's ID and the two values kept in the preferences.
// True means that the file was created, not that it can be read back, which is why
// ValidateConfigStore reads it again.
bool ConfigCoordinator::RestoreCustIDFromConfigStore() {
    ConfigStoreReader store(true, 0);
    if (store.GetStatus()) {
        VEYRA_TRACE(logging::eLogWarning, "LoadConfigStore failed with error: %s", store.GetStatus().message().c_str());
        return false;
    }
    const uint32_t customerId = store.GetCustomerID();
    // Both values mean that there is no identity to restore: kNoCustomerId marks a store whose ID
    // was never set, and 0 is what ToCustomerId yields for text that is not a number.
    if (customerId == kNoCustomerId || customerId == 0) {
        detail::DiagnosticLog(s_writeDiagnosticLog.load(),
                              "Unable to restore customer id from CS - id in CS not valid");
        return false;
    }
    std::string tolkenv;
    std::string assignedUser;
    {
        std::shared_lock lock(m_registryMutex);
        const auto prefs = detail::CreateAgentPreferences();
        if (!prefs) {
            VEYRA_TRACE(logging::eLogError, "Failed to access prefs");
            return false;
        }
        // The two values are optional. A failed read may leave something in the string, so it is
        // cleared and the file is written without that value.
        if (!prefs->GetPref(kVeyraAppKey, "tolkenv", tolkenv)) tolkenv.clear();
        if (!prefs->GetPref(kVeyraAppKey, "x-assignedUser", assignedUser)) assignedUser.clear();
    }
    if (ConfigStore::CreateCustomerIDFile(std::to_string(customerId), tolkenv, assignedUser)) {
        detail::DiagnosticLog(s_writeDiagnosticLog.load(), "Warning: Customer ID restored from backup");
        return true;
    }
    detail::DiagnosticLog(s_writeDiagnosticLog.load(), "Error: Failed to restore customer id from CS");
    return false;
}

// Loads the store's settings into the map. If the store is missing or cannot be opened, the map
// keeps what it had.
void ConfigCoordinator::UpdateConfigStoreMap() {
    const ChangeNote changed;
    if (!ConfigStore::ConfigStoreExists()) {
        VEYRA_TRACE(logging::eLogError, "CS does not exist");
        return;
    }
    ConfigStore store(false, 0);
    if (store.GetStatus()) {
        VEYRA_TRACE(logging::eLogWarning, "LoadConfigStore failed with error: %s", store.GetStatus().message().c_str());
        return;
    }
    bool interrupted = false;
    const boost::system::error_code validation = store.Validate(interrupted);
    // A hash mismatch is only logged; the settings are still loaded below, so the map is filled in
    // either case.
    if (validation == util::MakeErrorCode(util::eInvalidHash)) {
        VEYRA_TRACE(logging::eLogWarning, "CS validation failed with error code %d - %s", validation.value(),
                    validation.message().c_str());
        if (interrupted) VEYRA_TRACE(logging::eLogWarning, "CS validation failed, wip:%s", "true");
    }
    const std::string tamperText = store.GetTamperProtectionText();
    {
        std::unique_lock lock(m_configStoreMutex);
        m_configStoreMap["machineID"] = store.GetMachineID();
        // Tampering found at construction keeps the agent from failing open.
        m_configStoreMap["failOpen"] = m_tamperDetected ? "false" : BoolText(store.GetFailOpen());
        m_configStoreMap["allowUserDisable"] = BoolText(store.GetAllowUserDisable());
        m_configStoreMap["ignoreProxySettings"] = BoolText(store.GetIgnoreProxySettings());
        m_configStoreMap["allowAllQUICTraffic"] = BoolText(store.GetAllowAllQUICTraffic());
        m_configStoreMap["blockIpv6Traffic"] = BoolText(store.GetBlockIPv6());
        m_configStoreMap["tamperProtectionState"] = tamperText;
        // Only the text "enabled", in any letter case, counts as protected. Every other state, the
        // sticky disabled one included, gives "false", while the entry above keeps the exact text.
        m_configStoreMap["tamperProtection"] = BoolText(ascii::EqualsNoCase(tamperText, "enabled"));
        m_configStoreMap["multipleConcurrentUsers"] = BoolText(store.GetMultipleConcurrentUsers());
        m_configStoreMap["enrollmentToken"] = store.GetEnrollmentToken();
        m_configStoreMap["installationType"] = std::to_string(store.GetInstallationType());
        m_configStoreMap["interceptMode"] = BoolText(store.GetInterceptMode());
    }
    std::string sticky;
    // Builds one log line from the sticky settings alone, for example "failOpen=true,
    // blockIPv6=false" when just those two are sticky. With none sticky, nothing is logged.
    const auto add = [&sticky](const char* name, bool value) {
        if (!sticky.empty()) sticky += ", ";
        sticky += name;
        sticky += BoolText(value);
    };
    if (store.IsFailOpenSticky()) add("failOpen=", store.GetFailOpen());
    if (store.IsAllowAllQUICTrafficSticky()) add("allowQuic=", store.GetAllowAllQUICTraffic());
    if (store.IsBlockIPv6Sticky()) add("blockIPv6=", store.GetBlockIPv6());
    if (store.IsIgnoreProxySettingsSticky()) add("ignoreProxySettings=", store.GetIgnoreProxySettings());
    if (!sticky.empty()) detail::DiagnosticLog(s_writeDiagnosticLog.load(), "Sticky Settings: %s", sticky.c_str());
}

// Compares the cloud's settings with the store, writes the differences and refreshes the map.
// Returns true only when something changed; false covers both a store that cannot be opened and
// one that already agrees.
bool ConfigCoordinator::UpdateConfigStoreFromTolk() {
    const ChangeNote changed;
    bool failOpen = true;
    bool allowUserDisable = false;
    bool allowQuic = true;
    bool disableTamperProtection = false;
    bool ignoreProxySettings = false;
    bool blockIpv6 = true;
    {
        std::shared_lock lock(m_tolkConfigMutex);
        // A setting the cloud leaves out returns to its default rather than staying as it is: with
        // a non-sticky failOpen of false in the store and no "failOpen" entry, the default true
        // differs and is written. The values are copied out so that this lock is released before
        // the store's transaction begins.
        failOpen = CloudBool(m_tolkConfigMap, "failOpen", true);
        allowUserDisable = CloudBool(m_tolkConfigMap, "allowUserDisable", false);
        // The cloud calls this setting "allowQUIC", while the settings map calls it
        // "allowAllQUICTraffic"; the two keys are not interchangeable.
        allowQuic = CloudBool(m_tolkConfigMap, "allowQUIC", true);
        disableTamperProtection = CloudBool(m_tolkConfigMap, "disableTamperProtection", false);
        ignoreProxySettings = CloudBool(m_tolkConfigMap, "ignoreProxySettings", false);
        blockIpv6 = CloudBool(m_tolkConfigMap, "blockIpv6Traffic", true);
    }
    // The whole load-change-commit cycle is one transaction among the programs sharing the store.
    ConfigStoreTransaction transaction;
    ConfigStore store(false, 0);
    if (store.GetStatus()) {
        VEYRA_TRACE(logging::eLogWarning, "LoadConfigStore failed with error: %s", store.GetStatus().message().c_str());
        return false;
    }
    bool uiChanged = false;
    bool stickyChanged = false;
    bool tamperChanged = false;
    TamperProtectionState newTamperState = eTamperProtectionEnabled;
    {
        std::unique_lock lock(m_configStoreMutex);
        // The map's token is compared with the store's, so a token that another program put in the
        // store counts as a change and is copied into the map below.
        const std::string mapToken = m_configStoreMap["enrollmentToken"];
        // A setting an administrator made sticky is kept by the store whatever the cloud says, so
        // it does not count as changed.
        const auto differs = [](bool storeValue, bool sticky, bool cloudValue) {
            return !sticky && storeValue != cloudValue;
        };
        const bool failOpenChanged = differs(store.GetFailOpen(), store.IsFailOpenSticky(), failOpen);
        // This setting is compared directly because it is not tested for stickiness, unlike its
        // neighbours.
        const bool allowUserDisableChanged = store.GetAllowUserDisable() != allowUserDisable;
        stickyChanged =
            failOpenChanged || allowUserDisableChanged ||
            differs(store.GetAllowAllQUICTraffic(), store.IsAllowAllQUICTrafficSticky(), allowQuic) ||
            differs(store.GetIgnoreProxySettings(), store.IsIgnoreProxySettingsSticky(), ignoreProxySettings) ||
            differs(store.GetBlockIPv6(), store.IsBlockIPv6Sticky(), blockIpv6) ||
            mapToken != store.GetEnrollmentToken();
        uiChanged = failOpenChanged || allowUserDisableChanged;

        const TamperProtectionState state = store.GetTamperProtectionState();
        // Only the plain enabled and disabled states follow the cloud. A sticky disabled state
        // matches neither branch, so it remains whatever the cloud asks for.
        if (state == eTamperProtectionEnabled && disableTamperProtection) {
            newTamperState = eTamperProtectionDisabled;
            tamperChanged = true;
        } else if (state == eTamperProtectionDisabled && !disableTamperProtection) {
            newTamperState = eTamperProtectionEnabled;
            tamperChanged = true;
        }
        // With nothing to write, the method leaves before the commit, so repeated identical cloud
        // answers cause no events.
        if (!stickyChanged && !tamperChanged) return false;

        if (stickyChanged) {
            store.SetFailOpen(failOpen, false);
            store.SetAllowUserDisable(allowUserDisable);
            store.SetAllowAllQUICTraffic(allowQuic, false);
            store.SetIgnoreProxySettings(ignoreProxySettings, false);
            store.SetBlockIPv6(blockIpv6, false);
            // The map follows what the store now holds (a sticky value stays in force).
            m_configStoreMap["failOpen"] = m_tamperDetected ? "false" : BoolText(store.GetFailOpen());
            m_configStoreMap["allowUserDisable"] = BoolText(store.GetAllowUserDisable());
            m_configStoreMap["allowAllQUICTraffic"] = BoolText(store.GetAllowAllQUICTraffic());
            m_configStoreMap["ignoreProxySettings"] = BoolText(store.GetIgnoreProxySettings());
            m_configStoreMap["blockIpv6Traffic"] = BoolText(store.GetBlockIPv6());
            m_configStoreMap["enrollmentToken"] = store.GetEnrollmentToken();
        }
        if (tamperChanged) {
            store.SetTamperProtectionState(newTamperState);
            const bool enabled = newTamperState == eTamperProtectionEnabled;
            m_configStoreMap["tamperProtectionState"] = enabled ? "enabled" : "disabled";
            m_configStoreMap["tamperProtection"] = BoolText(enabled);
        }
    }
    store.Commit();
    // The handlers receive no data and read the settings themselves, so the event is posted only
    // after the map is updated and the commit made. The map's lock is already released by then.
    PostEvent<CSSettingsHandler>({});
    // The status application hears only of failOpen and allowUserDisable. A change to QUIC alone,
    // for example, posts just the event above.
    if (uiChanged) PostEvent<SettingsUsedByUIHandler>({});
    return true;
}

// ---- Cloud intake ----

void ConfigCoordinator::SetConfigsFromTolk(const std::map<std::string, std::string>& values, bool merge) {
    // Declared before the lock, so it is destroyed after the lock is released, on the early return
    // as well.
    const ChangeNote changed;
    std::unique_lock lock(m_tolkConfigMutex);
    // Without merge the new values replace the whole map, and keys they lack disappear. With
    // merge, {a=1, b=2} updated by {b=3} becomes {a=1, b=3}. Neither way touches the store; that
    // takes UpdateConfigStoreFromTolk.
    if (!merge) {
        VEYRA_TRACE(logging::eLogInfo, "updating to new tolkconfigMap");
        m_tolkConfigMap = values;
        return;
    }
    for (const auto& [key, value] : values) {
        // The two token values never reach the log.
        if (key == "bt" || key == "et") {
            VEYRA_TRACE(logging::eLogInfo, "Updating key %s", key.c_str());
        } else {
            VEYRA_TRACE(logging::eLogInfo, "Updating key %s to %s", key.c_str(), value.c_str());
        }
        m_tolkConfigMap[key] = value;
    }
}

void ConfigCoordinator::SetForwardPorts(const ForwardPortRules& rules) {
    {
        std::unique_lock lock(m_forwardPortsMutex);
        m_forwardPorts = rules;
    }
    PostEvent<ForwardPortHandler>(rules);
}

// The returned vector is a copy, but its shared pointers refer to the same buffers as the member,
// so callers must not alter the buffers.
ForwardPortRules ConfigCoordinator::GetForwardPorts() const {
    std::shared_lock lock(m_forwardPortsMutex);
    return m_forwardPorts;
}

// Replaces the current list and remembers the one before it. The event is posted after the lock is
// released and carries the new list.
void ConfigCoordinator::SetDPConnectList(const std::vector<DatapodConnectionListItem>& list) {
    {
        std::unique_lock lock(m_connectListMutex);
        // An empty current list never overwrites the remembered one. Setting A, then an empty
        // list, then B leaves A as the previous list and B as the current one.
        if (!m_dpConnectList.empty()) m_previousDPConnectList = m_dpConnectList;
        m_dpConnectList = list;
    }
    PostEvent<ConnectListHandler>(list);
}

void ConfigCoordinator::GetDPConnectList(std::vector<DatapodConnectionListItem>& list) const {
    std::shared_lock lock(m_connectListMutex);
    list = m_dpConnectList;
}

void ConfigCoordinator::GetPreviousDPConnectList(std::vector<DatapodConnectionListItem>& list) const {
    std::shared_lock lock(m_connectListMutex);
    list = m_previousDPConnectList;
}

// Drops only the current list. No event is posted and the previous list stays available.
void ConfigCoordinator::ClearDPConnectList() {
    std::unique_lock lock(m_connectListMutex);
    m_dpConnectList.clear();
}

void ConfigCoordinator::ClearPreviousDPConnectList() {
    std::unique_lock lock(m_connectListMutex);
    m_previousDPConnectList.clear();
}

bool ConfigCoordinator::IsDPConnectListEmpty() const {
    std::shared_lock lock(m_connectListMutex);
    return m_dpConnectList.empty();
}

// Lets other code announce a change the status application shows when the setter itself posted no
// event.
void ConfigCoordinator::SignalSettingUsedByUIChanged() { PostEvent<SettingsUsedByUIHandler>({}); }

void ConfigCoordinator::SetDisableReasonsList(const std::vector<std::string>& reasons) {
    {
        std::unique_lock lock(m_disableReasonsMutex);
        // The comparison includes order, so the same reasons in another order count as a change.
        // An identical list returns here and posts nothing.
        if (m_disableReasons == reasons) return;
        m_disableReasons = reasons;
    }
    PostEvent<SettingsUsedByUIHandler>({});
}

}  // namespace veyra::config
