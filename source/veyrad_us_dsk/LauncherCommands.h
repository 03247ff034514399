#pragma once
// The launcher's option handlers. Each prints its short results on the console and returns the
// launcher's result when the run must stop there.

#include <optional>
#include <string>

namespace veyra::launcher {

// --updatestore: -40 when there is no store, the load error's value, or nothing (go on).
std::optional<int> UpdateStoreCommand();
// --customer with --au: 19 for an empty id, -40 for an unusable assigned user, the error's value
// when the identity could not be set; nothing (go on) otherwise, with customerSet telling whether
// the identity was set in this run.
std::optional<int> CustomerCommand(const std::string& customer, const std::string& assignedUser, bool& customerSet);
// --machine-config: never stops.
void MachineConfigCommand(const std::string& value, bool customerSet);
// --tamperprotection: the load error's value, or nothing (go on).
std::optional<int> TamperProtectionCommand(bool enable);

// --setpref and --delpref: -40, 0 (a device-tag list emptied), or nothing (go on).
std::optional<int> SetPreferencesCommand(const std::string& value);
std::optional<int> DeletePreferencesCommand(const std::string& value);
// Whether the key is one of the preferences that only their own commands may change (the
// configuration store and the uninstall token).
bool IsProtectedPreference(const std::string& key);
// Writes, commits and reads back one preference.
bool SetPreference(const std::string& key, const std::string& value);
// --settings: the printout.
void PrintCurrentSettings();
// --unobfuscate: the clear text of an obfuscated file of the data directory.
void PrintObfuscatedFile(const std::string& name);

}  // namespace veyra::launcher
