// The launcher's preference options and printouts: --setpref, --delpref, --settings (the printout;
// the signal is AgentSignal's) and --unobfuscate.

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <vector>

#include "config/ConfigCoordinator.h"
#include "config/ConfigStore.h"
#include "config/UninstallTokenAndPrivacy.h"
#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/obfuscation_us/Obfuscation.h"
#include "util/preferences_us/Preferences.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "veyrad_us_dsk/LauncherCommands.h"
#include "veyrad_us_dsk/VeyraLauncher.h"

namespace veyra::launcher {

using logging::eLogInfo;

namespace {

// Edits and prints the preferences kept under one application key. The set and delete commands
// split their argument at commas and pass each key through the same refusal check before anything
// is changed. An empty optional lets LaunchVeyra go on to its next option, while a value, 0
// included, ends the run with that result. The two printouts return nothing and write straight to
// the console.
constexpr const char* kAppKey = util::kVeyraAppKey;

// Preferences that only their own commands write: the configuration store with its digest and
// commit marker, and the uninstall token with its salt.
constexpr const char* kProtectedKeys[] = {"droplet", "CSHash", "dwip", "wdvut", "wdvuts"};

// The match ignores case, so "X-Mode" and "x-mode" both count.
bool HasXPrefix(const std::string& key) { return ascii::StartsWithNoCase(key, "x-"); }

// Turns an exception from Create into null, so callers have a single failure to test for.
std::shared_ptr<util::Preferences> CreatePreferences() {
    try {
        return util::Preferences::Create(kAppKey);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Adjacent commas are not merged: "a,,b" gives "a", "" and "b", and an empty value gives one empty
// item. A comma therefore cannot be part of a preference's value.
std::vector<std::string> SplitList(const std::string& value) {
    std::vector<std::string> items;
    boost::algorithm::split(items, value, boost::algorithm::is_any_of(","));
    return items;
}

// Keys neither option changes: the lookup environment (only --customer sets it) and the protected
// preferences. Prints why and returns true for them.
bool RefuseKey(const std::string& key) {
    if (ascii::EqualsNoCase(key, "tolkenv")) {
        std::printf("Invalid command line parameter.\n");
        return true;
    }
    // True makes the callers skip this one item; the rest of the list is still handled.
    if (IsProtectedPreference(key)) {
        std::printf("Invalid command line parameter. %s is changed only by its own command\n", key.c_str());
        return true;
    }
    return false;
}

}  // namespace

// Case is ignored, so "cshash" is protected just as "CSHash" is. SetPreference does not ask this
// itself; a caller that takes keys from the command line has to ask first.
bool IsProtectedPreference(const std::string& key) {
    for (const char* name : kProtectedKeys)
        if (ascii::EqualsNoCase(key, name)) return true;
    return false;
}

// Succeeds only when the value was set, committed and read back unchanged. The steps are chained,
// so the first one that fails skips those after it.
bool SetPreference(const std::string& key, const std::string& value) {
    const auto prefs = CreatePreferences();
    std::string stored;
    if (!prefs || !prefs->SetPref(kAppKey, key, value) || !prefs->Commit(kAppKey) ||
        !prefs->GetPref(kAppKey, key, stored) || stored != value)
        return false;
    VEYRA_TRACE(eLogInfo, "Set %s to %s", key.c_str(), value.c_str());
    return true;
}

std::optional<int> SetPreferencesCommand(const std::string& value) {
    const auto prefs = CreatePreferences();
    if (!prefs) {
        std::printf("Set failed ");
        return kCommandFailed;
    }
    for (const std::string& item : SplitList(value)) {
        // Only the first equals sign separates, so "a=b=c" stores "b=c" under "a". An item without
        // one is passed over silently.
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos) continue;
        std::string key = item.substr(0, equals);
        std::string text = item.substr(equals + 1);
        boost::algorithm::trim(key);
        boost::algorithm::trim(text);
        if (RefuseKey(key)) continue;
        // The coordinator takes the tags before the preference is touched, so tags it rejects
        // leave the preference as it was. Tags that are not empty then go on to SetPreference
        // below like an ordinary key.
        if (ascii::EqualsNoCase(key, "deviceTags")) {
            if (!config::ConfigCoordinator::EditDeviceTags(text)) {
                std::printf("Set failed: %s\n", key.c_str());
                return kCommandFailed;
            }
            if (text.empty()) {
                if (!prefs->RemovePref(kAppKey, key)) {
                    std::printf("Set failed: %s\n", key.c_str());
                    return kCommandFailed;
                }
                VEYRA_TRACE(eLogInfo, "Deleted Pref: %s", key.c_str());
                (void)prefs->Commit(kAppKey);
                return 0;
            }
        } else if (HasXPrefix(key)) {
            // Passed over without a message, and the next item is handled.
            continue;
        }
        // Each item is committed on its own: when the third of three fails, the first two stay
        // stored.
        if (!SetPreference(key, text)) {
            std::printf("Set failed: %s\n", key.c_str());
            return kCommandFailed;
        }
    }
    return std::nullopt;
}

std::optional<int> DeletePreferencesCommand(const std::string& value) {
    const auto prefs = CreatePreferences();
    if (!prefs) {
        std::printf("Delete Pref failed. ");
        return kCommandFailed;
    }
    bool removed = false;
    for (std::string key : SplitList(value)) {
        boost::algorithm::trim(key);
        if (RefuseKey(key)) continue;
        if (HasXPrefix(key)) continue;
        if (!prefs->RemovePref(kAppKey, key)) {
            std::printf("Delete failed: %s\n", key.c_str());
            return kCommandFailed;
        }
        VEYRA_TRACE(eLogInfo, "Deleted Pref: %s", key.c_str());
        removed = true;
    }
    // One commit covers the whole list, and a list whose keys were all skipped commits nothing.
    if (removed) (void)prefs->Commit(kAppKey);
    return std::nullopt;
}

void PrintCurrentSettings() {
    std::string customerId;
    std::string tolkenv;
    std::string assignedUser;
    if (config::ConfigStore::GetCustomerIDFromFile(customerId, tolkenv, assignedUser)) {
        if (!tolkenv.empty()) std::printf("tolkenv: %s\n", tolkenv.c_str());
        std::printf("customer id: %s\n", customerId.c_str());
        if (!assignedUser.empty()) std::printf("assigned user: %s\n", assignedUser.c_str());
    } else {
        std::printf("customer id: N/A\n");
    }
    if (config::ConfigStoreReader::ConfigStoreExists()) {
        config::ConfigStore store(false, 0);
        // The status is an error code, so false means the store opened without error; otherwise
        // the dump is left out and the printout goes on.
        if (!store.GetStatus()) {
            std::string dump;
            store.DumpText(dump);
            // The dump is data, not a format string: fputs prints a percent sign in it as it
            // stands.
            std::fputs(dump.c_str(), stdout);
        }
    }
    if (const auto prefs = CreatePreferences()) {
        std::string hash;
        if (prefs->GetPref(kAppKey, "IDHash", hash)) std::printf("Stored Hash: %s\n", hash.c_str());
    }
    std::printf("Machine Hash: %zu\n", util::GetMachineIdHash());
    const std::string tags = config::GetConfigValue("deviceTags", std::string());
    if (!tags.empty()) std::printf("Device Tags: %s\n", tags.c_str());
    if (config::UninstallTokenExists()) std::printf("Uninstall token is set\n");
    // "cloudFirst" is looked at only when the mode is on.
    if (config::GetBoolConfig("viDodado", false)) {
        std::printf("ViDodado Mode: Enabled, %s\n",
                    config::GetBoolConfig("cloudFirst", false) ? "Cloud First" : "Direct First");
    } else {
        std::printf("ViDodado Mode: Disabled\n");
    }
    std::fflush(stdout);
}

void PrintObfuscatedFile(const std::string& name) {
    namespace fs = std::filesystem;
    // The error message goes to stderr, which has its own buffering; flushing first keeps earlier
    // output ahead of it.
    std::fflush(stdout);
    std::error_code ec;
    // The directory is resolved too, because the comparison below would fail for each file if the
    // data directory were itself reached through a symbolic link.
    const fs::path directory = fs::canonical(util::GetApplicationDataDirectory(), ec);
    // Only files inside the data directory, after every symbolic link is followed.
    fs::path file;
    // Resolving also removes ".." and fails for a file that does not exist. An absolute name
    // replaces the directory in the join, so it is the comparison below that decides about it.
    if (!ec) file = fs::canonical(directory / name, ec);
    std::string text;
    // Compares whole path components, not characters: with "/data/agent" as the directory,
    // "/data/agent-old/x" differs at the second name, though its text starts the same. The file is
    // inside when the directory's components run out first.
    const auto [end, ignored] = std::mismatch(directory.begin(), directory.end(), file.begin(), file.end());
    (void)ignored;
    // The last test rules out a name such as ".", which resolves to the directory itself.
    const bool inside = !ec && end == directory.end() && file != directory;
    // A path outside the directory is never opened, since the read is tried only after the test
    // passes. A true result from the read means it failed.
    if (!inside || util::crypto::ReadObfuscatedFileContents(file.string(), text)) {
        std::fputs("Error unobfuscating file.\n", stderr);
        return;
    }
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

}  // namespace veyra::launcher
