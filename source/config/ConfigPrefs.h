#pragma once
// Internal to the configuration library: opening the agent's preferences and writing the
// configuration's diagnostic-log lines.

#include <memory>
#include <string>

namespace veyra::util {
class Preferences;
}

namespace veyra::config::detail {

// The agent's preferences ("com.orvalle.veyra.plist"), or null when none can be made (the
// reason is traced).
std::shared_ptr<util::Preferences> CreateAgentPreferences();

// One diagnostic-log line; skipped silently when there is no diagnostic log. With writeToFile
// false the line is only traced.
void DiagnosticLog(bool writeToFile, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Percent-encodes everything but the unreserved characters, so that a token holding "&", "#" or
// "=" stays one query value.
std::string UrlEncode(const std::string& text);

}  // namespace veyra::config::detail
