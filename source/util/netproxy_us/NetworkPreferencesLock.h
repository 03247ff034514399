#pragma once

#include <mutex>

namespace veyra::util {

// The process's lock over the network preferences: the segment and service lookups and the
// proxy changes take it for the length of one call.
std::mutex& NetworkPreferencesLock();

}  // namespace veyra::util
