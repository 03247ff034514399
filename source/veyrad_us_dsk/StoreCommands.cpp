// The launcher's configuration-store and identity options: --updatestore, --customer with --au,
// --machine-config and --tamperprotection.

#include <utf8.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cstdio>
#include <vector>

#include "config/ConfigCoordinator.h"
#include "config/ConfigKeys.h"
#include "config/ConfigStore.h"
#include "logging/DiagnosticLogMacros.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyrad_us_dsk/LauncherCommands.h"
#include "veyrad_us_dsk/VeyraLauncher.h"

namespace veyra::launcher {

using logging::eLogError;
using logging::eLogInfo;

namespace {

// Changes the configuration store and the customer identity for the launcher's options. The
// commands that edit the store first check that it exists, then hold a transaction while they open
// it, test its status and commit. CustomerCommand goes through the coordinator instead and reports
// through customerSet whether MachineConfigCommand may act later in the same run. An empty
// optional lets the launcher continue; a value ends the run. The limit below is also spelled out
// in the message texts, so they change together.
constexpr std::size_t kMaxAssignedUserLength = 64;

// Empty when the assigned user may be stored, else the console message.
const char* AssignedUserProblem(const std::string& user) {
    try {
        // Validity comes first because utf8::distance throws on malformed text.
        if (!utf8::is_valid(user.begin(), user.end())) {
            VEYRA_TRACE(eLogError, "Value for assigned user is an invalid UTF8 string");
            return "Value for assigned user is an invalid UTF8 string";
        }
        // Counts code points, not bytes: 64 two-byte letters take 128 bytes and are accepted,
        // while 65 ASCII letters are refused.
        if (static_cast<std::size_t>(utf8::distance(user.begin(), user.end())) > kMaxAssignedUserLength) {
            VEYRA_TRACE(eLogError, "Value for assigned user exceeds the 64 character limit");
            return "Value for assigned user exceeds the 64 character limit";
        }
    } catch (const std::exception& e) {
        VEYRA_TRACE(eLogError, "Value for assigned user is invalid: %s", e.what());
        return "Value for assigned user is invalid";
    }
    return nullptr;
}

}  // namespace

std::optional<int> UpdateStoreCommand() {
    if (!config::ConfigStoreReader::ConfigStoreExists()) {
        std::printf("Unable to update CS, doesn't exist\n");
        return kCommandFailed;
    }
    // Declared before the store, so it is destroyed after it and spans both the upgrade and the
    // reopening.
    config::ConfigStoreTransaction transaction;
    config::ConfigStore::UpgradeConfigStoreIfNeeded(1);
    // Opened only after the upgrade, so the status tested next is that of the store as the upgrade
    // left it.
    config::ConfigStore store(false, 0);
    if (store.GetStatus()) return store.GetStatus().value();
    return std::nullopt;
}

std::optional<int> CustomerCommand(const std::string& customer, const std::string& assignedUser, bool& customerSet) {
    // Cleared before any early return, so it is true only when the coordinator reported no error.
    customerSet = false;
    if (customer.empty()) return util::eInvalidParameter;
    if (!assignedUser.empty()) {
        // Checked before the coordinator is called, so an unusable name leaves the customer
        // configuration untouched.
        if (const char* problem = AssignedUserProblem(assignedUser)) {
            std::printf("%s\n", problem);
            return kCommandFailed;
        }
    }
    const boost::system::error_code error =
        config::ConfigCoordinator::InitializeCustomerIDConfig(customer, assignedUser);
    if (!error) {
        customerSet = true;
        return std::nullopt;
    }
    // This code does not end the run, but customerSet stays false, so a machine configuration
    // given with it is ignored.
    if (error == util::MakeErrorCode(util::eCustIdZero)) return std::nullopt;
    std::printf("Set failed\n");
    return error.value();
}

// Returns nothing: problems here are only printed, and the launcher goes on with its other
// options.
void MachineConfigCommand(const std::string& value, bool customerSet) {
    if (!customerSet || !config::ConfigStoreReader::ConfigStoreExists()) {
        std::printf("machine config ignored\n");
        return;
    }
    config::ConfigStoreTransaction transaction;
    config::ConfigStore store(false, 0);
    if (store.GetStatus()) {
        std::printf("CS error, unable to set machine config\n");
        return;
    }
    std::vector<std::string> items;
    boost::algorithm::split(items, value, boost::algorithm::is_any_of(","));
    bool applied = false;
    for (const std::string& item : items) {
        std::vector<std::string> parts;
        boost::algorithm::split(parts, item, boost::algorithm::is_any_of("="));
        // "failOpen=true" gives two parts. "failOpen" gives one and "a=b=c" three, so both are
        // reported and skipped; an empty item is treated the same way.
        if (parts.size() != 2) {
            std::printf("Invalid command line parameter: %s\n", item.c_str());
            continue;
        }
        boost::algorithm::trim(parts[0]);
        boost::algorithm::trim(parts[1]);
        // Only the exact text "true" turns a setting on; "True", "1" or an empty value turns it
        // off.
        const bool on = parts[1] == "true";
        // Names are matched with their case, and an unknown one changes nothing and prints
        // nothing.
        if (parts[0] == "failOpen") {
            store.SetStickyFailOpen(on);
            applied = true;
        } else if (parts[0] == "allowQUIC") {
            store.SetStickyAllowAllQUICTraffic(on);
            applied = true;
        } else if (parts[0] == "ignoreProxySettings") {
            store.SetStickyIgnoreProxySettings(on);
            applied = true;
        } else if (parts[0] == "blockIPv6") {
            store.SetStickyBlockIPv6(on);
            applied = true;
        }
        // Committing inside the loop keeps the settings handled so far, whatever the later items
        // contain. Nothing is committed before the first known setting.
        if (applied) (void)store.Commit();
    }
}

std::optional<int> TamperProtectionCommand(bool enable) {
    if (!config::ConfigStoreReader::ConfigStoreExists()) {
        std::printf("Unable to set TP, CS does not exist\n");
        // A missing store does not end the run here, unlike in UpdateStoreCommand, so later
        // options are still carried out.
        return std::nullopt;
    }
    config::ConfigStoreTransaction transaction;
    config::ConfigStore store(false, 0);
    if (store.GetStatus()) {
        VEYRA_DIAG("Error: tamper protection was not set due to error %s",
                   util::FormatErrorCode(store.GetStatus()).c_str());
        return store.GetStatus().value();
    }
    // With a host other than the default, the state is left alone in both directions.
    if (config::GetConfigValue("tolkhost", config::kDefaultTolkHost) != config::kDefaultTolkHost) {
        VEYRA_TRACE(eLogInfo, "Not changing TPE because tolkhost is set");
    } else if (!enable) {
        store.SetTamperProtectionState(config::eTamperProtectionStickyDisabled);
    } else if (store.GetTamperProtectionState() == config::eTamperProtectionStickyDisabled) {
        // Enabling only lifts the sticky disabled state; a store in another state keeps it.
        store.SetTamperProtectionState(config::eTamperProtectionEnabled);
    }
    (void)store.Commit();
    return std::nullopt;
}

}  // namespace veyra::launcher
