#pragma once
// Internal to the configuration library: opening the agent's preferences and writing the
// configuration's diagnostic-log lines.

#include <cstdint>
#include <memory>
#include <string>

namespace veyra::util {
class Preferences;
}

namespace veyra::config::detail {

// The agent's preferences ("com.orvalle.veyra.plist"), or null when none can be made (the
// reason is traced).
std::shared_ptr<util::Preferences> CreateAgentPreferences();

// Reads one text preference of the agent's preferences for the coordinator's readers. The file is
// loaded once and again only when it may have changed: when changes (the coordinator's change count)
// moved, or when the file is another one, of another size or changed at another time (written by
// another program). usable is false when no preferences can be made (as CreateAgentPreferences);
// the result tells whether the key was found.
bool ReadAgentPreference(const std::string& key, std::string& value, uint64_t changes, bool& usable);
// For tests: how often the file was loaded for ReadAgentPreference.
uint64_t AgentPreferenceLoadsForTest();

// One diagnostic-log line; skipped silently when there is no diagnostic log. With writeToFile
// false the line is only traced.
void DiagnosticLog(bool writeToFile, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Percent-encodes everything but the unreserved characters, so that a token holding "&", "#" or
// "=" stays one query value.
std::string UrlEncode(const std::string& text);

}  // namespace veyra::config::detail
