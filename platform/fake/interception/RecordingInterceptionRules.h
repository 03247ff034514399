#pragma once
// Records the interception state as readable lines ("table inet veyra_tproxy", "rule fwmark 0x1
// lookup 100", "route local default dev lo table 100"); a failure can be set for the next apply.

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
};

}  // namespace veyra::platform
