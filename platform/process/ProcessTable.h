#pragma once
// The kernel's table of running processes: id, effective owner, start time and executable path.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veyra::platform {

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint32_t effectiveUid = 0;
    // When the process started, in the kernel's clock ticks since boot. A pid that the kernel gave
    // to a new process has a different start time.
    std::uint64_t startTime = 0;
    // False for a process that exists but whose details could not be read or parsed (access
    // refused, an unexpected layout): effectiveUid and startTime are then unknown (0).
    bool detailsKnown = true;
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // Every process running now (appended to the list), also those whose details cannot be read;
    // only a process that no longer exists is left out. Errors are errno values of the system category.
    [[nodiscard]] virtual boost::system::error_code ListProcesses(std::vector<ProcessEntry>& entries) const = 0;
    // One process; ESRCH (system category) when no process has the pid, another error when its
    // details cannot be read.
    [[nodiscard]] virtual boost::system::error_code ReadProcess(std::uint32_t pid, ProcessEntry& entry) const = 0;
    // The start time of the process that has the pid now, with ReadProcess's errors. A process's
    // start time never changes, so a table may answer it for a process it knows still runs
    // without reading the process again.
    [[nodiscard]] virtual boost::system::error_code ReadStartTime(std::uint32_t pid, std::uint64_t& startTime) const {
        ProcessEntry entry;
        if (auto error = ReadProcess(pid, entry)) return error;
        startTime = entry.startTime;
        return {};
    }
    // The canonical path of the file the process executes, as the kernel knows it. It never comes
    // from anything the process itself controls (its arguments or environment).
    [[nodiscard]] virtual boost::system::error_code ReadExecutablePath(std::uint32_t pid, std::string& path) const = 0;
    // ReadProcess, and ReadExecutablePath of the same process (its answer in pathError; path is
    // set only without one): a table that tells a pid given again from its process reads both
    // from the one process, so that a new process never lends its path to an earlier one's record.
    [[nodiscard]] virtual boost::system::error_code ReadProcessAndPath(std::uint32_t pid, ProcessEntry& entry,
                                                                       std::string& path,
                                                                       boost::system::error_code& pathError) const {
        if (auto error = ReadProcess(pid, entry)) return error;
        pathError = ReadExecutablePath(pid, path);
        return {};
    }
};

// Process-wide process table: the kernel's unless a test installed another.
std::shared_ptr<const ProcessTable> GetProcessTable();
void SetProcessTable(std::shared_ptr<const ProcessTable> table);  // null restores the kernel's

}  // namespace veyra::platform
