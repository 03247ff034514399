#pragma once
// The process-wide caches of the system-information functions (internal to this library).

#include <mutex>
#include <string>

namespace veyra::util {

struct SystemInfoCaches {
    std::mutex machineUuidMutex;
    std::string machineUuid;
    std::mutex osVersionMutex;
    std::string osVersion;
    std::mutex ownPathMutex;
    std::string ownPath;
};

SystemInfoCaches& GetSystemInfoCaches();

}  // namespace veyra::util
