#pragma once
// Records the interception state as readable lines ("table inet veyra_tproxy", "rule fwmark 0x1
// lookup 100", "route local default dev lo table 100") and the kernel pass with its learned
// addresses, which expire as the kernel's would; a failure can be set for the next apply (a rule whose
// network is none fails it as well), after which fail-closed rules stay, or blocking ones take their
// place ("table inet veyra_tproxy blocking").

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "interception/InterceptionRules.h"

namespace veyra::platform {

class RecordingInterceptionRules final : public InterceptionRules {
public:
    [[nodiscard]] boost::system::error_code Apply(const InterceptionSettings& settings,
                                                  std::string& diagnostic) override;
    [[nodiscard]] boost::system::error_code Remove(const InterceptionSettings& settings) override;
    [[nodiscard]] std::optional<bool> InstalledFailClosed(const InterceptionSettings& settings) override;
    [[nodiscard]] boost::system::error_code Learn(const InterceptionSettings& settings,
                                                  const std::vector<LearnedAddress>& addresses) override;
    [[nodiscard]] boost::system::error_code Forget(const InterceptionSettings& settings, bool toProxy,
                                                   const std::string& address) override;
    [[nodiscard]] boost::system::error_code ForgetSome(const InterceptionSettings& settings,
                                                       const std::vector<LearnedAddress>& addresses) override;
    [[nodiscard]] std::optional<KernelPassListing> ListKernelPass(const InterceptionSettings& settings) override;
    // The kernel pass of the last apply as lines ("proxy 10.1.0.0/16", "pass 10.0.0.0/8", "tcp 1-79",
    // "udp 1-52", "learned pass"), then the live learned addresses ("learned 1.2.3.4 pass").
    std::vector<std::string> KernelPassLines();
    int LearnCount();

    void FailNextApply(boost::system::error_code error, std::string diagnostic);
    // The installed state, empty when nothing is installed.
    std::vector<std::string> State();
    // The include rules of the last apply, as "network/prefix port protocol".
    std::vector<std::string> LastRules();

private:
    std::mutex m_mutex;
    std::vector<std::string> m_state;
    std::vector<std::string> m_lastRules;
    boost::system::error_code m_fail;
    std::string m_failText;
    int m_applies = 0;
    bool m_failClosed = false;
    KernelPass m_kernelPass;
    std::map<std::pair<bool, std::string>, std::chrono::steady_clock::time_point> m_learned;
    int m_learns = 0;
    void DropExpiredLocked();
};

}  // namespace veyra::platform
