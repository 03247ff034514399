#pragma once
// The process-wide configuration hub. For now it serialises the agent's obfuscated preference
// values: reads under its registry lock held shared, writes and commits under it held exclusively.

#include <boost/system/error_code.hpp>
#include <shared_mutex>
#include <string>

namespace veyra::config {

class ConfigCoordinator {
public:
    ConfigCoordinator() = default;
    ConfigCoordinator(const ConfigCoordinator&) = delete;
    ConfigCoordinator& operator=(const ConfigCoordinator&) = delete;

    // Reads the preference and reverses its obfuscation with the key material (the machine UUID).
    // No preferences: generic code 6. Absent key: ApplicationError 14. Other errors are those of
    // the obfuscation.
    [[nodiscard]] boost::system::error_code GetObfuscatedConfig(const std::string& key,
                                                                const std::string& obfuscationKey, std::string& value);

    // Obfuscates the value, stores it under key and commits. A key that is not a preference key:
    // generic code 22. No preferences: generic code 6. A failed commit: generic code 100. Traces
    // name the key only, never the value.
    [[nodiscard]] boost::system::error_code SetObfuscatedConfig(const std::string& key,
                                                                const std::string& obfuscationKey,
                                                                const std::string& value);

    // True when the key is a configuration key kept in the preferences; otherwise traces why.
    static bool VerifyThatConfigIsFromRegistry(const std::string& key);

private:
    std::shared_mutex m_registryMutex;
};

}  // namespace veyra::config
