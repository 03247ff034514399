#pragma once
// The agent's own implementations of the in-tunnel services' ports that stand on this machine:
// the diagnostic log, the coordinator's scheduler, the root-owned preferences and the process
// start of the speed-test tool.

#include <memory>
#include <string>

#include "veyra_us/openvpn-comm/in-tunnel/InTunnelPorts.h"

namespace veyra::util {
class Preferences;
template <typename Unit>
class SchedulerT;
}  // namespace veyra::util

namespace veyra::openvpn {

// The process-wide diagnostic log; lines are dropped while it is not initialised.
std::shared_ptr<DiagnosticLines> MakeDiagnosticLogLines();

// Tasks on the agent's scheduler, tracked weakly by it.
std::shared_ptr<ServiceScheduler> MakeServiceScheduler(
    std::weak_ptr<util::SchedulerT<std::chrono::milliseconds>> scheduler);

// Values of the preferences file honoured only while that file belongs to root and no one else may
// write it; every value handed out is logged (trace, and once to the diagnostic log).
class RootOwnedPreferences final : public RootOnlyPreferences {
public:
    RootOwnedPreferences(std::shared_ptr<util::Preferences> preferences, std::string plistPath,
                         std::shared_ptr<DiagnosticLines> diagnostics);
    std::string GetString(const std::string& key) override;

private:
    std::shared_ptr<util::Preferences> m_preferences;
    std::string m_plistPath;
    std::shared_ptr<DiagnosticLines> m_diagnostics;
};

// Starts the program with posix_spawn (no shell), the environment of the agent plus the given
// variables, and waits for it; the exit status (or -1 when it could not start). It inherits the
// standard descriptors only.
std::shared_ptr<ProgramLauncher> MakeProgramLauncher();

}  // namespace veyra::openvpn
