#pragma once
// The process-wide configuration hub. Every component reads its settings through it by key, as
// text or typed; the key's source flags decide which of four sources supplies the value: the
// agent's preferences, the lookup service's key/value answers, the configuration store with the
// customer-ID file, and the coordinator's memory. It writes and removes preference keys, keeps
// obfuscated preference values, checks the customer identity at start, brings the store's
// sticky settings in line with the cloud's, and announces changes as events on its own
// one-thread pool "ConfigCoordinatorThreadPool".

#include <atomic>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/ConfigEvents.h"
#include "util/threading_us/Signaler.h"

namespace veyra::util {
class ThreadPool;
}

namespace veyra::config {

class ConfigCoordinator : public util::Signaler<ConnectListHandler>,
                          public util::Signaler<ForwardPortHandler>,
                          public util::Signaler<CSSettingsHandler>,
                          public util::Signaler<SettingsUsedByUIHandler>,
                          public util::Signaler<EtagSettingHandler> {
public:
    // Runs every construction step: validates the customer identity against the store, checks
    // the machine hash, fills the configuration-store map and writes "x-guid". With
    // writeDiagnosticLog the coordinator's diagnostic-log lines go to the file, else to the trace.
    explicit ConfigCoordinator(bool writeDiagnosticLog = false);
    ~ConfigCoordinator();
    ConfigCoordinator(const ConfigCoordinator&) = delete;
    ConfigCoordinator& operator=(const ConfigCoordinator&) = delete;

    // Grows after every change of a setting through a coordinator (a value set or removed, the
    // lookup service's settings taken in, the configuration store written): a copy of settings taken
    // at one count is current while the count stays (settings edited in the preferences file by
    // another process are not counted).
    static uint64_t ChangeCount() noexcept { return s_changeCount.load(std::memory_order_acquire); }

    // The singleton, constructed on first use (the argument matters only then). Safe to call
    // from any thread.
    static std::shared_ptr<ConfigCoordinator> GetInstance(bool writeDiagnosticLog = false);
    // Drops the singleton; it is destroyed when the last copy goes.
    static void ResetInstance();

    // ---- Reading ----
    // The value by the precedence of the key's sources, or the default.
    std::string GetConfig(const std::string& key, const std::string& defaultValue);
    std::string GetConfig(const std::string& key, const char* defaultValue);
    // Typed readings: booleans by util::StringToBool ("true", "t", "yes", "y", "on", "1", "enable");
    // numbers convert as boost::lexical_cast does, else the default (traced).
    bool GetConfig(const std::string& key, bool defaultValue);
    int GetConfig(const std::string& key, int defaultValue);
    uint32_t GetConfig(const std::string& key, uint32_t defaultValue);
    uint16_t GetConfig(const std::string& key, uint16_t defaultValue);
    // Empty, or the tamper message found at construction.
    std::string GetTamperMessage() const;

    // ---- Writing ----
    // Memory keys are stored in memory; preference keys are written and committed ("BETG" then
    // posts the ETag event). False for other keys and on failure.
    bool SetConfig(const std::string& key, const std::string& value);
    bool RemoveConfig(const std::string& key);

    // Reads the preference and reverses its obfuscation with the key material (the machine UUID).
    // No preferences: generic code 6. Absent key: ApplicationError 14. Other errors are those of
    // the obfuscation.
    [[nodiscard]] boost::system::error_code GetObfuscatedConfig(const std::string& key,
                                                                const std::string& obfuscationKey, std::string& value);
    // Obfuscates the value, stores it under key and commits. A key that is not a preference key:
    // generic code 22. No preferences: generic code 6. A failed commit: generic EPROTO. Traces
    // name the key only, never the value.
    [[nodiscard]] boost::system::error_code SetObfuscatedConfig(const std::string& key,
                                                                const std::string& obfuscationKey,
                                                                const std::string& value);

    // True when the key is a configuration key kept in the preferences; otherwise traces why.
    static bool VerifyThatConfigIsFromRegistry(const std::string& key);
    // True when the key is a configuration key kept in memory only; otherwise traces why.
    static bool VerifyThatConfigIsInMemoryOnly(const std::string& key);

    // ---- Configuration store and identity ----
    // Brings the store's sticky settings and tamper protection in line with the cloud map; true
    // when it changed the store and posted events.
    bool UpdateConfigStoreFromTolk();
    // Rewrites the customer-ID file from the store's customer id.
    bool RestoreCustIDFromConfigStore();
    // Creates the store if needed and sets its customer id when none is set.
    static void InitializeConfigStoreWith(uint32_t customerId, bool stickyDisableTamperProtection);
    // Writes one preference and commits.
    static bool SetTolkPref(const std::string& key, const std::string& value);

    // ---- Cloud intake ----
    // merge: insert or overwrite the given entries; otherwise replace the whole cloud map.
    void SetConfigsFromTolk(const std::map<std::string, std::string>& values, bool merge);
    // Stores the rules and posts the ForwardPort event.
    void SetForwardPorts(const ForwardPortRules& rules);
    ForwardPortRules GetForwardPorts() const;
    // Keeps the current list as the previous one (unless it is empty), stores the new one and
    // posts the ConnectList event.
    void SetDPConnectList(const std::vector<DatapodConnectionListItem>& list);
    void GetDPConnectList(std::vector<DatapodConnectionListItem>& list) const;
    void GetPreviousDPConnectList(std::vector<DatapodConnectionListItem>& list) const;
    void ClearDPConnectList();
    void ClearPreviousDPConnectList();
    bool IsDPConnectListEmpty() const;
    // Posts the SettingsUsedByUI event.
    void SignalSettingUsedByUIChanged();
    // Stores the list and posts the SettingsUsedByUI event when it differs from the stored one.
    void SetDisableReasonsList(const std::vector<std::string>& reasons);
    // The stored reasons; empty unless users may disable the agent and must give a reason.
    std::vector<std::string> GetDisableReasonsList();
    // "name-address" per datapod, separated by two blanks.
    void GetDPConnectListString(std::string& text) const;
    void SetGeoInfo(const std::optional<GeoStruct>& geo);
    void GetGeoInfo(std::optional<GeoStruct>& geo) const;
    void SetSpeedtestRequest(const std::optional<SpeedtestRequest>& request);
    void ClearSpeedtestRequest();
    void GetSpeedtestRequest(std::optional<SpeedtestRequest>& request) const;
    // Writes the cloud map and the administrator's preferences, obfuscated, to "cgdp.lic" in the
    // data directory (mode 0600). Token values are masked.
    void WriteToObufscatedFile();
    // Sets "interceptMode" in the map and in the configuration store.
    void SetInterceptMode(bool selective);
    // The cloud asks for SAML, or the assigned user is "unauthenticated" (any case).
    bool IsSamlAuthRequired();
    // The lookup host of a lookup environment name (case ignored); the production host for an
    // empty or unknown name; "none" for "none".
    static std::string GetTolkHostForEnvironment(const std::string& environment);
    // "deviceTags" with ":" replaced by ","; true when not empty.
    bool GetDeviceTags(std::string& tags);

    // ---- Customer identity and device tags (set by the launcher tool) ----
    // Gives the machine its customer identity from the launcher's customer argument ("[env:|host:]
    // id[.enrollment token]" or a lookup token): writes "cid.lic", the lookup preference
    // ("tolkenv" or "tolkhost"), the assigned user and the configuration store, once. Errors of
    // the agent category: 12 already set to another id, 13 not writable, 14 lookup failed, 19 empty
    // token, 20 no data directory, 28 environment and host both set, 51 customer id 0, 53 token
    // unknown to the lookup service; generic 22 when the lookup answer is unusable.
    [[nodiscard]] static boost::system::error_code InitializeCustomerIDConfig(const std::string& argument,
                                                                              const std::string& assignedUser);
    // Reads the customer argument (looking a token up when it holds no id).
    [[nodiscard]] static boost::system::error_code ConvertToCustomerId(const std::string& argument,
                                                                       std::string& tolkenv, std::string& tolkhost,
                                                                       uint32_t& customerId,
                                                                       std::string& enrollmentToken);
    // Splits "id.token" at the first "." when the left part is a customer id.
    static void ParseEnrollmentToken(std::string& rest, std::string& token);
    // A name of the lookup environment table other than the default host's.
    static bool IsTolkEnvironment(const std::string& name);
    // Asks the lookup host that the prefix names (a host, or an environment) for the customer id of
    // the token (the part of the rest before its first "-").
    [[nodiscard]] static boost::system::error_code GetCustomerIDForToken(const std::string& prefix,
                                                                         const std::string& rest, uint32_t& customerId);
    // Turns the launcher's "deviceTags" value (a list, "+tag" or "-tag") into the complete new tag
    // list, lower case; false (with a diagnostic-log line) when the value is refused.
    static bool EditDeviceTags(std::string& value);

    // ---- Bearer and enrollment tokens ----
    // The bearer token for lookups of version 2: from memory, from "br.lic", or from the
    // enrollment exchange with the lookup host; empty when version 1 is to be used. Holds the
    // token lock across the exchange (up to the enrollment time limit), so call it from the
    // caller's own thread, never from the coordinator's pool.
    std::string GetBearerToken(const std::string& tolkHost, const std::string& userName);
    // The enrollment exchange: an HTTPS GET of the agentEnrollment request; empty on failure.
    std::string GetBearerTokenFromEnrollmentToken(const std::string& tolkHost, const std::string& userName);
    // Takes the token lock and stores the token (empty forgets it and empties "br.lic").
    void UpdateBearerToken(const std::string& token);
    void SetUseTolkv1(bool useTolkv1);
    void SetBearerTokenProven(bool proven);
    // True once the lookup service has accepted the current bearer token (or it came from "br.lic").
    bool IsBearerTokenProven() const;
    void SetTolkVersionReason(const std::string& reason);
    std::string GetTolkVersionReason() const;
    // Sets the map's "enrollmentToken" and stores a non-empty token in the configuration store.
    void SetEnrollmentToken(const std::string& token);
    [[nodiscard]] static boost::system::error_code UpdateConfigStoreEnrollmentToken(const std::string& token);
    // Deciphers the lookup answer's "et" with the key derived from the customer ID.
    [[nodiscard]] static boost::system::error_code UnobfuscateEnrollmentToken(uint32_t customerId,
                                                                              const std::string& encrypted,
                                                                              std::string& token);
    [[nodiscard]] static boost::system::error_code DecryptionKeyFromCustId(uint32_t customerId, std::string& key);
    [[nodiscard]] static boost::system::error_code DecryptEnrollmentToken(const std::string& encrypted,
                                                                          const std::string& key, std::string& token);

    // ---- Events ----
    // Subscribes a handler (tracked weakly: the subscription lapses when it is destroyed).
    boost::signals2::connection Subscribe(const std::shared_ptr<ConnectListHandler>& handler);
    boost::signals2::connection Subscribe(const std::shared_ptr<ForwardPortHandler>& handler);
    boost::signals2::connection Subscribe(const std::shared_ptr<CSSettingsHandler>& handler);
    boost::signals2::connection Subscribe(const std::shared_ptr<SettingsUsedByUIHandler>& handler);
    boost::signals2::connection Subscribe(const std::shared_ptr<EtagSettingHandler>& handler);

private:
    template <typename Handler>
    void PostEvent(typename Handler::EventType event);

    // Construction steps.
    void ValidateConfigStore();
    bool LoadCustIDFromFile();
    void UpdateConfigStoreMap();
    std::string GetConfigStoreValue(const std::string& key, const std::string& defaultValue);
    // Reads a preference under the registry lock; false when absent or unreadable.
    bool ReadPreference(const std::string& key, std::string& value, bool& prefsUsable);
    // Writes "br.lic"; the caller holds m_bearerTokenMutex exclusively.
    void SetBearerToken(const std::string& token);
    // Adds the key to the reported set; true when it was not there yet.
    bool MarkReported(const std::string& key);
    void UnmarkReported(const std::string& key);

    mutable std::shared_mutex m_registryMutex;
    std::string m_tamperMessage;
    mutable std::shared_mutex m_tolkConfigMutex;
    std::map<std::string, std::string> m_tolkConfigMap;
    // Taken only after the configuration store's transaction (ConfigStoreTransaction) where both are
    // held: the transaction is a file lock shared with the other threads and programs that write
    // the store.
    mutable std::shared_mutex m_configStoreMutex;
    std::map<std::string, std::string> m_configStoreMap;
    bool m_tamperDetected = false;  // guarded by m_configStoreMutex
    mutable std::shared_mutex m_inMemoryMutex;
    std::map<std::string, std::string> m_inMemoryConfigMap;
    mutable std::shared_mutex m_forwardPortsMutex;
    ForwardPortRules m_forwardPorts;
    mutable std::shared_mutex m_connectListMutex;
    std::vector<DatapodConnectionListItem> m_dpConnectList;
    std::vector<DatapodConnectionListItem> m_previousDPConnectList;
    mutable std::shared_mutex m_reportedKeysMutex;
    std::set<std::string> m_reportedKeys;
    mutable std::shared_mutex m_geoMutex;
    std::optional<GeoStruct> m_geoInfo;
    mutable std::shared_mutex m_disableReasonsMutex;
    std::vector<std::string> m_disableReasons;
    mutable std::shared_mutex m_speedtestMutex;
    std::optional<SpeedtestRequest> m_speedtestRequest;
    mutable std::shared_mutex m_bearerTokenMutex;
    std::string m_bearerToken;
    bool m_bearerTokenProven = false;
    bool m_useTolkv1 = false;
    mutable std::shared_mutex m_tolkVersionReasonMutex;
    std::string m_tolkVersionReason;
    // Last member: destroyed first, so that events already queued are emitted while the rest of
    // the coordinator still exists.
    std::shared_ptr<util::ThreadPool> m_pThreadPool;

    static std::atomic<bool> s_writeDiagnosticLog;
    // Counts a change when the setter it is made in returns (on every way out).
    struct ChangeNote {
        ChangeNote() = default;
        ChangeNote(const ChangeNote&) = delete;
        ChangeNote& operator=(const ChangeNote&) = delete;
        ~ChangeNote() { s_changeCount.fetch_add(1, std::memory_order_acq_rel); }
    };
    static std::atomic<uint64_t> s_changeCount;
};

// Free helpers used by every component: the value through the singleton (constructed on first
// use), or the default when no coordinator can be obtained.
std::string GetConfigValue(const std::string& key, const std::string& defaultValue);
std::string GetConfigValue(const std::string& key, const char* defaultValue);
bool GetBoolConfig(const std::string& key, bool defaultValue);
template <typename T>
T GetConfigValue(const std::string& key, T defaultValue);
extern template int GetConfigValue<int>(const std::string& key, int defaultValue);
extern template uint32_t GetConfigValue<uint32_t>(const std::string& key, uint32_t defaultValue);
extern template uint16_t GetConfigValue<uint16_t>(const std::string& key, uint16_t defaultValue);

}  // namespace veyra::config
