#pragma once
// The status application's upgrade: the signed archive "veyra-status.zip" in the data directory
// replaces "/Applications/Orvalle Veyr Agent.app", its LaunchAgent file is installed, and the
// application is started for the console user.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace veyra::launcher {

inline constexpr const char* kNetextBundle = "/Applications/Orvalle Veyr Agent.app";
inline constexpr const char* kNetextExecutable = "/Applications/Orvalle Veyr Agent.app/Contents/MacOS/veyra-status";
inline constexpr const char* kNetextArchiveName = "veyra-status.zip";
inline constexpr const char* kNetextPlistName = "com.orvalle.veyra.uix.plist";
inline constexpr const char* kLaunchAgentsDirectory = "/Library/LaunchAgents";

struct ConsoleUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

struct NetextUpgradeOptions {
    std::string unzipProgram = "/usr/bin/unzip";
    // PEM certificates the archive's detached signature ("veyra-status.zip.sig") must chain to, the
    // agent updater's; "<data directory>/TrustAnchors/updater-signing.pem" when empty.
    std::string signingCertificatesFile;
    // The console user; false when nobody is logged in at the console (or the account is unusable).
    std::function<bool(ConsoleUser&)> consoleUser;
    // Starts the application for the user (argument vector); the real start when empty.
    std::function<void(const std::vector<std::string>&)> start;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The argument vector that starts the application for the user: systemd's user manager of the user
// when it runs, else runuser.
std::vector<std::string> StatusApplicationStartCommand(const ConsoleUser& user, const std::string& executable,
                                                       bool userManagerRuns);

// 0 on success (also when no console user is found), -40 when the archive is refused, cannot be
// unpacked or the LaunchAgent file cannot be installed.
int UpgradeToNetextApplication(const NetextUpgradeOptions& options);

}  // namespace veyra::launcher
