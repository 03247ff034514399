#pragma once
// The trace flag as the agent's programs set it at their start.

namespace veyra::util {

// Sets the process-wide trace flag when the preference "EnableTrace" reads as true (the start of the
// service and of the launcher tool); traces "prefs instantiation failed, unable to check
// EnableTrace" when the preferences cannot be made.
void SetTraceFlagFromPreferences();

}  // namespace veyra::util
