#pragma once
// Preferences kept only in memory (tests, tools): one map per app key, never written anywhere.
// The app key argument of the operations is not looked at.

#include <unordered_map>
#include <utility>
#include <variant>

#include "util/preferences_us/Preferences.h"

namespace veyra::util {

class InMemoryPreferences final : public Preferences {
public:
    bool PrefExists(const std::string& appKey, const std::string& key) override;
    bool GetPref(const std::string& appKey, const std::string& key, std::string& value) override;
    bool SetPref(const std::string& appKey, const std::string& key, const std::string& value) override;
    bool GetPref(const std::string& appKey, const std::string& key, boost::shared_array<uint8_t>& value,
                 uint32_t& length) override;
    bool SetPref(const std::string& appKey, const std::string& key, const boost::shared_array<uint8_t>& value,
                 uint32_t length) override;
    using Preferences::GetPref;
    using Preferences::SetPref;
    bool RemovePref(const std::string& appKey, const std::string& key) override;
    bool Commit(const std::string& appKey) override;

private:
    using Bytes = std::pair<boost::shared_array<uint8_t>, uint32_t>;
    std::unordered_map<std::string, std::variant<std::string, Bytes>> m_values;
};

}  // namespace veyra::util
