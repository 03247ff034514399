#pragma once
// Version comparison of the status application: is the version the agent announces newer than the
// running one?

#include <string>

namespace veyra {

// True when latest is newer than current (message then holds the newer-version text); false when it
// is not, or when a version cannot be read (message then names the unreadable one). The first three
// dot-separated fields are compared as unsigned 32-bit numbers.
bool NewerVersionAvailable(const std::string& current, const std::string& latest, std::string& message);

}  // namespace veyra
