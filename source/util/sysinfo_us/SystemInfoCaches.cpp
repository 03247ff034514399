/*
 * Holds the one cache object, built on first use, that the lookup functions share. The reset takes
 * each mutex in turn, never two together, so it imposes no lock order.
 */
#include "util/sysinfo_us/SystemInfoCaches.h"

#include "util/sysinfo_us/SystemInfoTesting.h"

namespace veyra::util {

SystemInfoCaches& GetSystemInfoCaches() {
    static SystemInfoCaches caches;
    return caches;
}

void ResetSystemInfoCachesForTest() {
    SystemInfoCaches& caches = GetSystemInfoCaches();
    {
        std::lock_guard lock(caches.machineUuidMutex);
        caches.machineUuid.clear();
    }
    {
        std::lock_guard lock(caches.osVersionMutex);
        caches.osVersion.clear();
    }
    std::lock_guard lock(caches.ownPathMutex);
    caches.ownPath.clear();
}

}  // namespace veyra::util
