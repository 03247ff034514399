#pragma once
// Configuration values from the agent's preferences, for the keys orchestration uses, until the
// configuration coordinator's key table takes over: preference keys are read from
// "com.orvalle.veyra.plist" at each call, memory keys live in this object. Keys that tamper
// protection shields return their default while it is on; without a configuration store it counts
// as on.

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "veyra_us/orchestrator/ConfigAccess.h"

namespace veyra {

class PreferencesConfigAccess final : public ConfigAccess {
public:
    std::string GetConfigValue(const std::string& key, const std::string& defaultValue) override;
    bool RemoveConfig(const std::string& key) override;
    bool SetConfig(const std::string& key, const std::string& value) override;

    // Whether tamper protection shields the key (its value in the preferences is ignored while on).
    static bool IsProtectedKey(const std::string& key);

private:
    bool IsTamperProtectionOn();

    std::mutex m_mutex;
    std::map<std::string, std::string> m_memory;
    std::set<std::string> m_reportedKeys;
};

}  // namespace veyra
