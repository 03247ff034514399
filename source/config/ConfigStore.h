#pragma once
// The configuration store: the tamper-evident record of the settings that must survive restarts
// and must not be changed by hand (customer ID, machine ID, enrollment token, sticky switches,
// tamper protection, multi-user mode, installation type, intercept mode). The record is the
// preference "droplet" (2048 bytes, logical bytes scattered through random ones), with its
// SHA-256 in "CSHash" and the commit marker "dwip". Beside it lives the customer-ID file
// "cid.lic" in the data directory.
//
// Store objects are short-lived values: load, change, commit, drop. One process's commit is one
// atomic replacement of the preferences file (record, digest and marker together), made under
// the preferences' file lock; a ConfigStoreTransaction additionally serialises whole
// load-change-commit cycles between processes, so that none is lost.

#include <array>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace veyra::config {

enum TamperProtectionState : int {
    eTamperProtectionEnabled = 17,
    eTamperProtectionDisabled = 83,
    eTamperProtectionStickyDisabled = 105,
};

// The clear text of the customer-ID file.
struct CustomerIDInfo {
    std::string customerId;
    std::string tolkenv;
    std::optional<std::string> assignedUser;
};

// Preference keys of the store.
inline constexpr const char* kConfigStoreKey = "droplet";
inline constexpr const char* kConfigStoreHashKey = "CSHash";
inline constexpr const char* kConfigStoreWipKey = "dwip";
inline constexpr const char* kMachineHashKey = "IDHash";
inline constexpr const char* kCustomerIdFileName = "cid.lic";

// The customer id meaning "none".
inline constexpr uint32_t kNoCustomerId = 0xFFFFFFFFu;

class ConfigStoreReader {
public:
    static constexpr std::size_t kRecordSize = 2048;
    static constexpr uint32_t kLogicalSize = 256;
    static constexpr uint8_t kCurrentVersion = 8;
    static constexpr uint8_t kMaxEnrollmentTokenLength = 32;
    static constexpr uint8_t kMaxMachineIdTextLength = 98;

    // With load false the record is left unset and the status is success; with load true the
    // record is loaded from the preferences (upgraded in memory when older) and its version checked.
    ConfigStoreReader(bool load, int upgradeSource);
    virtual ~ConfigStoreReader() = default;
    ConfigStoreReader(const ConfigStoreReader&) = delete;
    ConfigStoreReader& operator=(const ConfigStoreReader&) = delete;

    const boost::system::error_code& GetStatus() const { return m_status; }
    bool IsUpgraded() const { return m_upgraded; }

    uint8_t GetVersion() const;
    uint32_t GetCustomerID() const;
    bool GetFailOpen() const;
    bool IsFailOpenSticky() const;
    bool GetIgnoreProxySettings() const;
    bool IsIgnoreProxySettingsSticky() const;
    bool GetAllowAllQUICTraffic() const;
    bool IsAllowAllQUICTrafficSticky() const;
    bool GetBlockIPv6() const;
    bool IsBlockIPv6Sticky() const;
    bool GetAllowUserDisable() const;
    bool GetMultipleConcurrentUsers() const;
    bool GetInterceptMode() const;
    bool GetSkipL2FrameHooks() const;
    TamperProtectionState GetTamperProtectionState() const;
    // "enabled", "disabled" or "sticky disabled"; "unknown" when the status is a failure.
    std::string GetTamperProtectionText() const;
    // The machine-ID text, or the UUID text of the 16 machine-ID bytes when there is none.
    std::string GetMachineID() const;
    uint8_t GetInstallationType() const;
    std::string GetEnrollmentToken() const;
    // The settings printout of the store: one "name: value" line per field (the enrollment token
    // is never shown); replaces the text.
    void DumpText(std::string& text) const;

    // Raw logical bytes; a range that would run past position 255 reads nothing (false).
    uint8_t ReadByte(uint32_t position) const;
    bool ReadBytes(uint32_t first, uint32_t count, uint8_t* destination) const;

    // Whether the preferences hold "droplet"; false when they cannot be created.
    static bool ConfigStoreExists();
    // Reads "droplet" (exactly 2048 bytes, else ApplicationError 13) with its digest and marker
    // from the same snapshot of the preferences, and upgrades it in memory to the current version.
    [[nodiscard]] static boost::system::error_code LoadConfigStore(ConfigStoreReader& store, int upgradeSource);
    static void UpgradeStoreIfNeeded(ConfigStoreReader& store, int upgradeSource, bool& upgraded);

protected:
    // Record offset of a logical position (below 256).
    std::size_t Offset(uint32_t position) const;
    void PutByte(uint32_t position, uint8_t value);
    bool GetSticky(uint32_t position, bool& sticky) const;
    bool Loaded() const { return !m_status; }
    // Fills positions [first, first + count) with random bytes.
    void Randomize(uint32_t first, uint32_t count);
    void ClearEnrollmentToken();
    void ClearMachineIdText();

    std::array<uint8_t, kRecordSize> m_record{};
    boost::system::error_code m_status;
    bool m_upgraded = false;

    // What the preferences held beside the record when it was read (or last committed): the
    // digest and the commit marker. Validating against this snapshot never mixes one program's
    // record with another program's digest.
    bool m_fromPreferences = false;
    std::optional<std::string> m_storedHash;
    bool m_storedWip = false;
};

class ConfigStore : public ConfigStoreReader {
public:
    // With create false it loads as the reader does; with create true it makes a new record of
    // random bytes with a valid position table and the current version, and does not load.
    ConfigStore(bool create, int upgradeSource);

    bool WriteByte(uint32_t position, uint8_t value);
    bool WriteBytes(uint32_t first, uint32_t count, const uint8_t* source);

    void SetCustomerID(uint32_t customerId);
    void SetTamperProtectionState(TamperProtectionState state);
    void SetAllowUserDisable(bool value);
    void SetMultipleConcurrentUsers(bool value);
    void SetInterceptMode(bool value);
    void SetInstallationType(uint8_t value);
    void SetSkipL2FrameHooks(bool value);
    // Sticky setters: without force a value an administrator made sticky is kept ("Not changing
    // sticky value"). SetSticky* store the administrator's sticky values (launcher only).
    void SetFailOpen(bool value, bool force);
    void SetIgnoreProxySettings(bool value, bool force);
    void SetAllowAllQUICTraffic(bool value, bool force);
    void SetBlockIPv6(bool value, bool force);
    void SetStickyFailOpen(bool value);
    void SetStickyIgnoreProxySettings(bool value);
    void SetStickyAllowAllQUICTraffic(bool value);
    void SetStickyBlockIPv6(bool value);
    // At most 32 bytes; a longer token is not stored (false).
    bool SetEnrollmentToken(const std::string& token);
    // Writes 16 new machine-ID bytes (random for a non-empty hash, zero for an empty one), sets or
    // removes "IDHash" and commits the preferences. The record itself is not committed.
    void GenerateAndSetMachineID(const std::string& machineHash);

    // Writes record, digest and marker (see the class comment). False when nothing was written.
    bool Commit();
    // Compares the record's digest with the stored one: success, ApplicationError 30 when absent or
    // different, 11 when the preferences cannot be created. interrupted: the commit marker was set.
    [[nodiscard]] boost::system::error_code Validate(bool& interrupted);

    // Ensures a store exists (a new one with its defaults when none loads); commits an upgrade.
    static void CreateOrUpgradeStoreIfNeeded();
    // Gives the store a new machine ID when it was made on another machine.
    static void CheckMachineHashAndUpdateIfNeeded();
    // Loads with the upgrade source and commits when that upgraded the record.
    static void UpgradeConfigStoreIfNeeded(int upgradeSource);
    // The decimal text of the machine hash that "IDHash" is compared with.
    static std::string CurrentMachineHash();

    static bool CreateCustomerIDFile(const std::string& customerId, const std::string& tolkenv,
                                     const std::string& assignedUser);
    static bool GetCustomerIDFromFile(std::string& customerId, std::string& tolkenv, std::string& assignedUser);
    // Parses the clear text of the customer-ID file: a JSON object whose "customerId", "tolkenv"
    // and "assignedUser" are texts when present ("assignedUser" may be null); other members are
    // ignored. False, with the reason in problem (never the text itself), otherwise.
    static bool ParseCustomerIdJson(const std::string& text, CustomerIDInfo& info, std::string& problem);
    // The full path of "cid.lic"; empty when the data directory cannot be determined.
    static std::string CustomerIDFilePath();

private:
    void SetStickyBoolean(uint32_t position, bool value, bool force);
    // Sets (non-empty) or removes (empty) "IDHash" and commits the preferences.
    static void SetMachineHashPreference(const std::string& machineHash);

    std::shared_mutex m_mutex;
};

// Serialises load-change-commit cycles of the store between processes and threads: an advisory
// lock on "<preferences file>.cs.lock", re-entrant within a thread. Without a data directory it
// holds nothing (and says so in the trace).
class ConfigStoreTransaction {
public:
    ConfigStoreTransaction();
    ~ConfigStoreTransaction();
    ConfigStoreTransaction(const ConfigStoreTransaction&) = delete;
    ConfigStoreTransaction& operator=(const ConfigStoreTransaction&) = delete;

private:
    struct Lock;
    std::unique_ptr<Lock> m_lock;
};

}  // namespace veyra::config
