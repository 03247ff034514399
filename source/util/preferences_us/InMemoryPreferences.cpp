/*
 * Implements the preference operations on a single map held by the object, where each key has
 * either a text or a byte-array value. A getter succeeds only if the stored kind matches the one
 * asked for, while a setter replaces a value of either kind.
 */
#include "util/preferences_us/InMemoryPreferences.h"

namespace veyra::util {

bool InMemoryPreferences::PrefExists(const std::string&, const std::string& key) { return m_values.count(key) != 0; }

bool InMemoryPreferences::GetPref(const std::string&, const std::string& key, std::string& value) {
    const auto it = m_values.find(key);
    if (it == m_values.end()) return false;
    const auto* text = std::get_if<std::string>(&it->second);
    // A key holding bytes fails here although PrefExists reports it; value stays untouched.
    if (!text) return false;
    value = *text;
    return true;
}

bool InMemoryPreferences::SetPref(const std::string&, const std::string& key, const std::string& value) {
    m_values[key] = value;
    return true;
}

bool InMemoryPreferences::GetPref(const std::string&, const std::string& key, boost::shared_array<uint8_t>& value,
                                  uint32_t& length) {
    const auto it = m_values.find(key);
    if (it == m_values.end()) return false;
    const auto* bytes = std::get_if<Bytes>(&it->second);
    if (!bytes) return false;
    // The shared_array is shared, not cloned: changing its bytes afterwards also changes the
    // stored preference.
    value = bytes->first;
    length = bytes->second;
    return true;
}

bool InMemoryPreferences::SetPref(const std::string&, const std::string& key, const boost::shared_array<uint8_t>& value,
                                  uint32_t length) {
    m_values[key] = Bytes{value, length};
    return true;
}

bool InMemoryPreferences::RemovePref(const std::string&, const std::string& key) { return m_values.erase(key) != 0; }

bool InMemoryPreferences::Commit(const std::string&) { return true; }

}  // namespace veyra::util
