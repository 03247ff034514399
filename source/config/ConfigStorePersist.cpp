// Loading, committing and validating the store in the preferences; machine-ID upkeep; the
// cross-process transaction lock.
#include <boost/shared_array.hpp>
#include <cstring>
#include <filesystem>
#include <vector>

#include "config/ConfigPrefs.h"
#include "config/ConfigStore.h"
#include "logging/TraceLog.h"
#include "util/crypto_us/Hashing.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/preferences_us/PlistFile.h"
#include "util/preferences_us/Preferences.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::config {

using util::kVeyraAppKey;

bool ConfigStoreReader::ConfigStoreExists() {
    const auto prefs = detail::CreateAgentPreferences();
    return prefs && prefs->PrefExists(kVeyraAppKey, kConfigStoreKey);
}

// Fills the store in three steps: the record, then the digest and marker from the same preferences
// object, then the in-memory upgrade. Nothing is written back; a caller that wants to keep an
// upgrade checks IsUpgraded and commits.
boost::system::error_code ConfigStoreReader::LoadConfigStore(ConfigStoreReader& store, int upgradeSource) {
    const auto prefs = detail::CreateAgentPreferences();
    boost::shared_array<uint8_t> bytes;
    uint32_t length = 0;
    if (!prefs || !prefs->GetPref(kVeyraAppKey, kConfigStoreKey, bytes, length) || length != kRecordSize) {
        // Without a value there is no array, so the trace reports 0; a value of the wrong size is
        // reported with its real length.
        if (!bytes) length = 0;
        VEYRA_TRACE(logging::eLogError, "Incorrect array size from prefs: %u", length);
        return util::MakeErrorCode(util::eNotInitialized);
    }
    std::memcpy(store.m_record.data(), bytes.get(), kRecordSize);
    // The digest and marker of the same snapshot as the record.
    std::string hash;
    // Cleared first so that an absent digest stays unset, which Validate reports as eInvalidHash,
    // instead of leaving an older one in place.
    store.m_storedHash.reset();
    if (prefs->GetPref(kVeyraAppKey, kConfigStoreHashKey, hash)) store.m_storedHash = hash;
    store.m_storedWip = prefs->PrefExists(kVeyraAppKey, kConfigStoreWipKey);
    store.m_fromPreferences = true;

    // The upgrade changes the record after its digest was read, so an upgraded store matches its
    // stored digest again only after Commit has refreshed both.
    UpgradeStoreIfNeeded(store, upgradeSource, store.m_upgraded);
    // Catches a record that the upgrade could not bring to the current version, for example one
    // with a higher version number.
    if (store.GetVersion() != kCurrentVersion) return util::MakeErrorCode(util::eNotInitialized);
    return {};
}

// Works in two commits of the preferences: the first puts the marker in place, the second brings
// the record and digest and drops the marker. If the process stops between them, the old record
// and its old digest are still there as a matching pair, and the marker shows that a commit was
// interrupted.
bool ConfigStore::Commit() {
    std::unique_lock lock(m_mutex);
    std::vector<uint8_t> copy;
    try {
        // The digest and the stored bytes both come from this one copy, so they describe the same
        // record.
        copy.assign(m_record.begin(), m_record.end());
    } catch (const std::bad_alloc&) {
        VEYRA_TRACE(logging::eLogError, "Array allocation failed.");
        return false;
    }
    // The digest first: a record is written only together with its digest.
    std::string hash;
    const boost::system::error_code hashError = util::crypto::GetSHA256ForBuffer(copy, hash);
    if (hashError || hash.empty()) {
        VEYRA_TRACE(logging::eLogError, "Failed to get SHA256 for droplet:%u",
                    static_cast<unsigned>(hashError.value()));
        return false;
    }
    const auto prefs = detail::CreateAgentPreferences();
    if (!prefs) {
        VEYRA_TRACE(logging::eLogError, "Preferences create failed, unable to commit cs");
        return false;
    }
    // The marker tells a reader that a commit was started and did not finish.
    if (!prefs->SetPref(kVeyraAppKey, kConfigStoreWipKey, static_cast<uint32_t>(1)) || !prefs->Commit(kVeyraAppKey)) {
        VEYRA_TRACE(logging::eLogError, "SetPref failed for %s", kConfigStoreWipKey);
    }
    boost::shared_array<uint8_t> bytes(new uint8_t[kRecordSize]);
    std::memcpy(bytes.get(), copy.data(), kRecordSize);
    if (!prefs->SetPref(kVeyraAppKey, kConfigStoreKey, bytes, static_cast<uint32_t>(kRecordSize))) {
        VEYRA_TRACE(logging::eLogError, "SetPref failed for %s", kConfigStoreKey);
        return false;
    }
    if (!prefs->SetPref(kVeyraAppKey, kConfigStoreHashKey, hash)) {
        VEYRA_TRACE(logging::eLogError, "SetPref failed for droplet SHA256");
        return false;
    }
    if (!prefs->RemovePref(kVeyraAppKey, kConfigStoreWipKey)) {
        VEYRA_TRACE(logging::eLogError, "RemovePref failed for %s", kConfigStoreWipKey);
    }
    // Record, digest and marker reach the file in one replacement, or not at all.
    if (!prefs->Commit(kVeyraAppKey)) {
        VEYRA_TRACE(logging::eLogError, "SyncPrefs failed.");
        return false;
    }
    // The snapshot now describes what was just written. Without this, a later Validate on the same
    // object would compare the changed record with the digest from load time.
    m_fromPreferences = true;
    m_storedHash = hash;
    m_storedWip = false;
    return true;
}

// interrupted is assigned only after the record's digest has been computed; the earlier returns
// leave the caller's value, so it should be initialised before the call.
boost::system::error_code ConfigStore::Validate(bool& interrupted) {
    // Created even when the snapshot will be used, so a loaded store also gets
    // eObjectNotInitialized when the preferences are unavailable.
    const auto prefs = detail::CreateAgentPreferences();
    if (!prefs) {
        VEYRA_TRACE(logging::eLogError, "Preferences create failed, unable to validate cs");
        return util::MakeErrorCode(util::eObjectNotInitialized);
    }
    std::unique_lock lock(m_mutex);
    std::string hash;
    const boost::system::error_code ec =
        util::crypto::GetSHA256ForBuffer(std::vector<uint8_t>(m_record.begin(), m_record.end()), hash);
    if (ec) {
        VEYRA_TRACE(logging::eLogError, "Failed to get cs hash(%d): %s", ec.value(), ec.message().c_str());
        return {};
    }
    if (hash.empty()) {
        VEYRA_TRACE(logging::eLogError, "Failed to get cs hash");
        return {};
    }
    std::optional<std::string> stored;
    // A store that was loaded or committed is checked against its own snapshot. One made with
    // create true and not yet committed has none, so the live preferences are read instead.
    if (m_fromPreferences) {
        interrupted = m_storedWip;
        stored = m_storedHash;
    } else {
        interrupted = prefs->PrefExists(kVeyraAppKey, kConfigStoreWipKey);
        std::string text;
        if (prefs->GetPref(kVeyraAppKey, kConfigStoreHashKey, text)) stored = text;
    }
    if (!stored) {
        VEYRA_TRACE(logging::eLogWarning, "cs hash not found");
        return util::MakeErrorCode(util::eInvalidHash);
    }
    if (*stored != hash) {
        VEYRA_TRACE(logging::eLogInfo, "cs hashes did NOT match");
        return util::MakeErrorCode(util::eInvalidHash);
    }
    VEYRA_TRACE(logging::eLogInfo, "cs hashes matched");
    return {};
}

std::string ConfigStore::CurrentMachineHash() { return std::to_string(util::GetMachineIdHash()); }

void ConfigStore::SetMachineHashPreference(const std::string& machineHash) {
    const auto prefs = detail::CreateAgentPreferences();
    if (!prefs) return;
    if (!machineHash.empty()) {
        VEYRA_TRACE(logging::eLogInfo, "Setting hash: %s", machineHash.c_str());
        prefs->SetPref(kVeyraAppKey, kMachineHashKey, machineHash);
    } else {
        VEYRA_TRACE(logging::eLogInfo, "Deleting hash to force machineID regen");
        prefs->RemovePref(kVeyraAppKey, kMachineHashKey);
    }
    prefs->Commit(kVeyraAppKey);
}

void ConfigStore::CheckMachineHashAndUpdateIfNeeded() {
    // Taken before the existence check, so that the checks, the load and the commit form one cycle
    // that another process using the transaction cannot interleave with.
    ConfigStoreTransaction transaction;
    if (!ConfigStoreExists()) {
        VEYRA_TRACE(logging::eLogWarning, "Not checking machine hash - CS does not exist");
        return;
    }
    const std::string current = CurrentMachineHash();
    VEYRA_TRACE(logging::eLogInfo, "Current hash: %s", current.c_str());
    const auto prefs = detail::CreateAgentPreferences();
    std::string stored;
    // Without a stored hash there is nothing to compare, and the machine ID is left alone.
    if (!prefs || !prefs->GetPref(kVeyraAppKey, kMachineHashKey, stored)) return;
    VEYRA_TRACE(logging::eLogInfo, "Stored hash: %s", stored.c_str());
    if (stored == current) return;
    ConfigStore store(false, 0);
    if (store.GetStatus()) {
        VEYRA_TRACE(logging::eLogError, "CS load failed, could not generate a new machine ID");
        return;
    }
    // This saves the new hash in the preferences but changes the machine-ID bytes only in memory;
    // the Commit that follows stores them.
    store.GenerateAndSetMachineID(current);
    store.Commit();
}

void ConfigStore::CreateOrUpgradeStoreIfNeeded() {
    ConfigStoreTransaction transaction;
    ConfigStore loaded(false, 0);
    // A load fails when the record is absent, has the wrong size or does not reach the current
    // version. Each of these cases falls through to a new store with defaults, which replaces
    // whatever record was there.
    if (!loaded.GetStatus()) {
        if (loaded.IsUpgraded()) loaded.Commit();
        return;
    }
    // Starts from random bytes, so a field that is not set below would read as a random value. A
    // field added to the record needs its default here too.
    ConfigStore store(true, 0);
    store.SetCustomerID(kNoCustomerId);
    store.SetFailOpen(true, true);
    store.SetTamperProtectionState(eTamperProtectionEnabled);
    store.SetMultipleConcurrentUsers(false);
    store.SetAllowUserDisable(false);
    // A new record is random bytes: forced writes, so that no random byte reads as sticky.
    store.SetAllowAllQUICTraffic(false, true);
    store.SetIgnoreProxySettings(false, true);
    store.SetBlockIPv6(true, true);
    store.GenerateAndSetMachineID(CurrentMachineHash());
    store.ClearEnrollmentToken();
    // With the text cleared, GetMachineID falls back to the UUID form of the 16 bytes generated
    // above.
    store.ClearMachineIdText();
    store.SetInstallationType(0);
    store.SetInterceptMode(false);
    store.SetSkipL2FrameHooks(false);
    store.Commit();
}

void ConfigStore::UpgradeConfigStoreIfNeeded(int upgradeSource) {
    ConfigStoreTransaction transaction;
    if (!ConfigStoreExists()) {
        VEYRA_TRACE(logging::eLogWarning, "Can't upgrade CS - CS does not exist");
        return;
    }
    ConfigStore store(false, upgradeSource);
    // An unchanged record is not committed, which spares a needless rewrite of the preferences.
    if (!store.GetStatus() && store.IsUpgraded()) store.Commit();
}

// ---- ConfigStoreTransaction ----

namespace {
// Counts the transactions open on this thread. The outermost one raises it from 0 to 1 and takes
// the file lock; one nested inside raises it from 1 to 2 and takes nothing, so a function holding
// a transaction can call another that opens its own.
thread_local int t_transactionDepth = 0;
}

struct ConfigStoreTransaction::Lock {
    explicit Lock(const std::string& path) : file(path) {}
    util::plistfile::FileLock file;
};

ConfigStoreTransaction::ConfigStoreTransaction() {
    // The count goes up whether or not the lock is then obtained, which lets the destructor lower
    // it unconditionally.
    if (t_transactionDepth++ > 0) return;  // the thread already holds it
    try {
        std::string path = util::GetApplicationDataDirectory();
        std::error_code ignored;
        // The lock file lives in this directory, so it has to exist first. An error is ignored
        // here because the lock attempt below then reports its own.
        std::filesystem::create_directories(path, ignored);
        if (path.empty() || path.back() != '/') path += '/';
        path += kVeyraAppKey;
        path += ".cs";
        m_lock = std::make_unique<Lock>(path);
        // A failed lock is traced and the transaction carries on without it, so the store stays
        // usable but cycles are then not serialised between processes.
        if (m_lock->file.Error()) {
            VEYRA_TRACE(logging::eLogWarning, "Unable to lock %s.lock: %s", path.c_str(),
                        m_lock->file.Error().message().c_str());
        }
    } catch (const std::exception& e) {
        VEYRA_TRACE(logging::eLogWarning, "Configuration store lock unavailable: %s", e.what());
    }
}

// In a nested transaction m_lock is null and the reset does nothing; the outermost one releases
// the file. Objects must end on the thread that made them, innermost first, since the count is per
// thread.
ConfigStoreTransaction::~ConfigStoreTransaction() {
    m_lock.reset();
    --t_transactionDepth;
}

}  // namespace veyra::config
