#include "veyrad_us_dsk/VeyraLauncher.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "config/ConfigCoordinator.h"
#include "logging/DiagnosticLogUS.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/preferences_us/Preferences.h"
#include "util/preferences_us/TraceFlag.h"
#include "util/product_us/Product.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "veyra_us/ac-comm_dsk/ACComm_dsk.h"
#include "veyra_us/orchestrator/ConfigAccess.h"
#include "veyrad_us_dsk/LauncherCommands.h"
#include "veyrad_us_dsk/LauncherOptions.h"

namespace veyra::launcher {

using logging::eLogError;

namespace {

// The process-wide logs and configuration of one run, released when the run ends.
class RunScope {
public:
    explicit RunScope(bool privileged) : m_privileged(privileged) {
        if (!m_privileged) return;
        try {
            // The data directory is root's; the installer may run the launcher before anything else.
            const std::string directory = util::GetApplicationDataDirectory();
            std::error_code ec;
            std::filesystem::create_directories(directory, ec);
            logging::DiagnosticLogUS::Initialize(directory, "veyr-agent-log");
            m_log = true;
        } catch (const std::exception& e) {
            VEYRA_TRACE(eLogError, "%s", e.what());
        }
    }
    ~RunScope() {
        config::ConfigCoordinator::ResetInstance();
        if (m_log) logging::DiagnosticLogUS::Shutdown();
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    bool m_privileged;
    bool m_log = false;
};

// The configuration as the notices read it: the agent's for root; another user's run cannot read
// it and gets the defaults.
class LauncherConfigAccess final : public ConfigAccess {
public:
    explicit LauncherConfigAccess(bool readable) : m_readable(readable) {}
    std::string GetConfigValue(const std::string& key, const std::string& defaultValue) override {
        return m_readable ? config::GetConfigValue(key, defaultValue) : defaultValue;
    }
    bool RemoveConfig(const std::string&) override { return false; }
    bool SetConfig(const std::string&, const std::string&) override { return false; }

private:
    bool m_readable;
};

int SendNotice(const LauncherEnvironment& environment, const std::string& host, bool logon, bool root) {
    const std::shared_ptr<ACComm_dsk> comm =
        environment.createACComm ? environment.createACComm(host)
                                 : ACComm_dsk::Create(host, std::make_shared<LauncherConfigAccess>(root));
    if (!comm) return util::eObjectNotCreated;
    const boost::system::error_code result = logon ? comm->DoLogonNotification() : comm->DoLogoffNotification();
    return result.value();
}

}  // namespace

int LaunchVeyra(int argc, char** argv, const LauncherEnvironment& environment) {
    if (argc >= 2 && std::strcmp(argv[1], "--speedtest") == 0) {
        return environment.speedTest ? environment.speedTest(argc, argv) : kCommandFailed;
    }

    // The agent's logs and preferences belong to root: another user's run neither creates nor reads
    // them (it may only send the logon notice, which needs neither).
    const bool root = environment.isRoot ? environment.isRoot() : ::getuid() == 0;
    // The data directory and the diagnostic log are made only for a command that uses them: a
    // refused command line, one without options (no arguments, or words only) and the version
    // alone leave the machine as it was, for root too.
    LauncherOptions options;
    if (!ParseLauncherOptions(argc, argv, options)) {
        std::printf("Invalid command line parameters\n");
        std::fflush(stdout);
        return kParseError;
    }
    if (!root && !options.IsLogonNoticeOnly()) {
        std::printf("Invalid command line environment\n");
        std::fflush(stdout);
        return kNotRoot;
    }
    if (options.Empty()) return 0;
    if (options.IsVersionOnly()) {
        std::printf("Version: %s\n", GetAgentVersion());
        std::fflush(stdout);
        return 0;
    }
    RunScope scope(root);
    if (root) util::SetTraceFlagFromPreferences();

    int result = 0;
    if (options.updateStore) {
        if (const auto stop = UpdateStoreCommand()) return *stop;
    }
    bool customerSet = false;
    if (options.customer) {
        if (const auto stop = CustomerCommand(*options.customer, options.assignedUser.value_or(""), customerSet))
            return *stop;
    }
    if (options.machineConfig && !options.machineConfig->empty())
        MachineConfigCommand(*options.machineConfig, customerSet);
    if (options.accomm) {
        if (!options.achost || options.achost->empty()) {
            std::printf("Unable to perform acomm, requires achost\n");
        } else {
            std::fflush(stdout);
            return SendNotice(environment, *options.achost, *options.accomm, root);
        }
    }
    if (options.version) std::printf("Version: %s\n", GetAgentVersion());
    if (options.tamperProtection) {
        if (const auto stop = TamperProtectionCommand(*options.tamperProtection)) return *stop;
    }
    if (options.setPrefs && !options.setPrefs->empty()) {
        if (const auto stop = SetPreferencesCommand(*options.setPrefs)) return *stop;
    }
    if (options.deletePrefs && !options.deletePrefs->empty()) {
        if (const auto stop = DeletePreferencesCommand(*options.deletePrefs)) return *stop;
    }
    if (options.upgradeToNetext) {
        std::fflush(stdout);
        result = UpgradeToNetextApplication(environment.upgrade);
    } else if (options.settings) {
        PrintCurrentSettings();
        if (const auto prefs = util::Preferences::Create(util::kVeyraAppKey)) {
            (void)prefs->SetPref(util::kVeyraAppKey, "signalAction", "dcmvs");
            (void)prefs->Commit(util::kVeyraAppKey);
        }
        result = environment.signalAgent ? environment.signalAgent() : SignalAgentService(SIGUSR2);
    } else if (options.unobfuscate) {
        result = 0;
        PrintObfuscatedFile(*options.unobfuscate);
    }
    std::fflush(stdout);
    return result;
}

}  // namespace veyra::launcher
