#pragma once
// veyrad, the run-once tool of installers and administrators: preferences, customer identity,
// configuration store, tamper protection, authentication-connector notices, the status
// application's upgrade, and the speed test (handed over whole when the first argument is
// "--speedtest"). Everything but the speed test and the agent's own logon notice needs root.

#include <functional>
#include <memory>
#include <string>

#include "veyrad_us_dsk/AgentSignal.h"
#include "veyrad_us_dsk/NetextUpgrade.h"

namespace veyra {
class ACComm_dsk;
}

namespace veyra::launcher {

// The launcher's own results; the process exit status is their low 8 bits (255, 254, 216).
inline constexpr int kParseError = -1;
inline constexpr int kNotRoot = -2;
inline constexpr int kCommandFailed = -40;

struct LauncherEnvironment {
    // The speed-test tool's entry, given the unchanged command line.
    std::function<int(int, char**)> speedTest;
    // Whether the process's real user is root; getuid() == 0 when empty.
    std::function<bool()> isRoot;
    // Sends SIGUSR2 to the running agent service; SignalAgentService when empty.
    std::function<int()> signalAgent;
    // Makes the authentication-connector comm for the host; ACComm_dsk::Create without
    // configuration when empty.
    std::function<std::shared_ptr<ACComm_dsk>(const std::string&)> createACComm;
    NetextUpgradeOptions upgrade;
};

// The program's entry: the result, whose low 8 bits are the exit status.
int LaunchVeyra(int argc, char** argv, const LauncherEnvironment& environment);

}  // namespace veyra::launcher
