/*
 * Keeps string settings in a map behind the ConfigAccess interface, next to a list of the changes
 * made through that interface. Tests seed values with Put, which leaves no entry, so Changes()
 * shows only what was set or removed through SetConfig and RemoveConfig, in call order. One mutex
 * guards the map and the list, and results are returned as copies that stay valid after it is
 * released.
 */
#pragma once
// Configuration values held in memory for the tests of the orchestrator and the components it
// hands its configuration to; every change is recorded.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "veyra_us/orchestrator/ConfigAccess.h"

namespace veyra::test {

class MemoryConfig final : public ConfigAccess {
public:
    std::string GetConfigValue(const std::string& key, const std::string& defaultValue) override {
        std::lock_guard lock(m_mutex);
        const auto it = m_values.find(key);
        return it == m_values.end() ? defaultValue : it->second;
    }
    bool RemoveConfig(const std::string& key) override {
        std::lock_guard lock(m_mutex);
        m_changes.push_back("remove " + key);
        m_values.erase(key);
        // The entry is erased and recorded whatever is answered, even for a key that was not
        // there.
        return removable;
    }
    bool SetConfig(const std::string& key, const std::string& value) override {
        std::lock_guard lock(m_mutex);
        m_changes.push_back("set " + key + "=" + value);
        m_values[key] = value;
        return true;
    }
    void Put(const std::string& key, const std::string& value) {
        std::lock_guard lock(m_mutex);
        m_values[key] = value;
    }
    bool Has(const std::string& key) {
        std::lock_guard lock(m_mutex);
        return m_values.count(key) != 0;
    }
    std::vector<std::string> Changes() {
        std::lock_guard lock(m_mutex);
        return m_changes;
    }
    // What RemoveConfig answers.
    bool removable = true;

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_values;
    std::vector<std::string> m_changes;
};

}  // namespace veyra::test
