#pragma once
// The launcher's command line: the option table, parsed into one value per option.

#include <optional>
#include <string>

namespace veyra::launcher {

struct LauncherOptions {
    bool version = false;
    std::optional<std::string> assignedUser;   // --au / -a
    std::optional<std::string> customer;       // --customer / -c
    std::optional<std::string> machineConfig;  // --machine-config / -d (value only when attached)
    std::optional<std::string> deletePrefs;    // --delpref / -e (value only when attached)
    std::optional<std::string> unobfuscate;    // --unobfuscate / -f
    std::optional<bool> accomm;                // --accomm / -l
    std::optional<std::string> achost;         // --achost
    std::optional<std::string> setPrefs;       // --setpref / -p (value only when attached)
    bool settings = false;                     // --settings / -s
    std::optional<bool> tamperProtection;      // --tamperprotection / -w
    bool updateStore = false;                  // --updatestore / -z
    bool upgradeToNetext = false;              // --upgradeToNetext

    // True when no option was given.
    bool Empty() const;
    // Exactly the authentication-connector logon notice: "--accomm 1 --achost <host>" and nothing else.
    bool IsLogonNoticeOnly() const;
    // Exactly --version: the run reads and writes nothing of the machine.
    bool IsVersionOnly() const;
};

// Parses the whole command line (argv[0] is the program). Words that are no options are ignored.
// False for an unknown option, a missing value, an invalid boolean or a repeated option.
bool ParseLauncherOptions(int argc, char** argv, LauncherOptions& options);

}  // namespace veyra::launcher
