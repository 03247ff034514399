#pragma once
// How orchestration reads and writes configuration values: by key, with the caller's default, as the
// configuration coordinator resolves them (sources, precedence, tamper protection).

#include <string>

namespace veyra {

class ConfigAccess {
public:
    virtual ~ConfigAccess() = default;
    // The value of the key, or the default when it has none (or tamper protection shields it).
    virtual std::string GetConfigValue(const std::string& key, const std::string& defaultValue) = 0;
    // The value read as a boolean (util::StringToBool, the one rule of the agent); the default when
    // there is no value.
    virtual bool GetBoolConfig(const std::string& key, bool defaultValue);
    // Removes the key; true on success, also when it was absent.
    virtual bool RemoveConfig(const std::string& key) = 0;
    // Stores the value; true on success.
    virtual bool SetConfig(const std::string& key, const std::string& value) = 0;
    // Writes the configuration's state dump (its obfuscated file); false when this access has none.
    virtual bool WriteStateDump() { return false; }
};

// util::StringToBool: true for "true", "t", "yes", "y", "on", "1" and "enable" in any letter case.
bool ConfigTextToBool(const std::string& text);

}  // namespace veyra
