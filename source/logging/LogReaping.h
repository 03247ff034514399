#pragma once
// Removal of diagnostic and routing log files dated more than six days before the current UTC date.

#include <chrono>
#include <string>
#include <string_view>

namespace veyra::logging {

// The routing log's file-name prefix; the diagnostic log reaps it too.
inline constexpr std::string_view kRoutingLogPrefix = "veyr-agent-routing";

// True when the file name begins with the prefix (any case) and either is the prefix alone or carries,
// after the prefix and one separator character, a "%Y%m%d" date whose midnight plus six days lies before
// today's midnight. A date that cannot be read counts as the epoch.
bool IsOutdatedLogFileName(std::string_view fileName, std::string_view prefix, std::chrono::sys_days today);

// Removes every outdated file of the prefix from the directory; today is the UTC day of `now`.
// Errors are traced and the scan goes on.
void ReapOutdatedLogs(const std::string& directory, std::string_view prefix, std::chrono::system_clock::time_point now);

}  // namespace veyra::logging
