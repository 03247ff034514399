/*
 * Turns a process id into the location of its executable. The lowest step obtains a path and
 * resolves it on the file system into directory and file name, the next joins them again, and the
 * last does this for the calling process and keeps the text in the shared caches. Failures start
 * as errno-style numbers and are wrapped in a Boost error code on the way up.
 */
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "logging/TraceLog.h"
#include "machine/MachineInfo.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "util/sysinfo_us/SystemInfoCaches.h"

namespace veyra::util {

int GetFullNameForPID(int32_t pid, std::string& fileName, std::string& directory) {
    // The kernel's record of the executable; a process's own environment (PWD=) is never used,
    // since the process controls it.
    std::string execPath;
    const int rc = platform::GetMachineInfo()->ExecutablePath(pid, execPath);
    if (rc != 0) return rc;
    if (execPath.empty()) {
        VEYRA_TRACE(logging::eLogError, "Empty exec_path");
        return EINVAL;
    }
    std::error_code ec;
    std::filesystem::path path(execPath);
    if (!path.has_root_directory()) {
        path = std::filesystem::absolute(path, ec);
    }
    std::filesystem::path canonical;
    // Skipped after a failed absolute(), because this call would overwrite the error held in ec.
    // canonical() needs the file to exist and follows symbolic links, so a link and its target
    // give the same result.
    if (!ec) canonical = std::filesystem::canonical(path, ec);
    if (ec) {
        VEYRA_TRACE(logging::eLogError, "Received error %d (%s) resolving path %s", ec.value(), ec.message().c_str(),
                    execPath.c_str());
        return EINVAL;
    }
    fileName = canonical.filename().string();
    directory = canonical.parent_path().string();
    return 0;
}

boost::system::error_code GetFullPathForPID(int32_t pid, std::string& path) {
    std::string fileName;
    std::string directory;
    const int rc = GetFullNameForPID(pid, fileName, directory);
    if (rc != 0) return {rc, boost::system::system_category()};
    path = directory + "/" + fileName;
    return {};
}

boost::system::error_code GetPathForCurrentPID_dsk(std::string& path) {
    SystemInfoCaches& caches = GetSystemInfoCaches();
    std::lock_guard lock(caches.ownPathMutex);
    if (!caches.ownPath.empty()) {
        path = caches.ownPath;
        return {};
    }
    // Resolves straight into the cache while holding the mutex, so simultaneous first callers wait
    // for the lookup in progress. A failed lookup leaves the cache empty, and the next call tries
    // again.
    const boost::system::error_code ec = GetFullPathForPID(GetCurrentPID(), caches.ownPath);
    std::error_code existsError;
    if (!ec && std::filesystem::exists(caches.ownPath, existsError)) {
        path = caches.ownPath;
        return {};
    }
    VEYRA_TRACE(logging::eLogWarning, "Failed to get current path or doesn't exist");
    path = caches.ownPath;
    return ec;
}

}  // namespace veyra::util
