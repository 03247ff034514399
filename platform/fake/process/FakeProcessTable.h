#pragma once
// An in-memory process table for tests; records every request as a line ("list", "read 42",
// "exe 42").

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "process/ProcessTable.h"

namespace veyra::platform {

class FakeProcessTable final : public ProcessTable {
public:
    [[nodiscard]] boost::system::error_code ListProcesses(std::vector<ProcessEntry>& entries) const override;
    [[nodiscard]] boost::system::error_code ReadProcess(std::uint32_t pid, ProcessEntry& entry) const override;
    [[nodiscard]] boost::system::error_code ReadExecutablePath(std::uint32_t pid, std::string& path) const override;
    [[nodiscard]] boost::system::error_code ReadProcessAndPath(std::uint32_t pid, ProcessEntry& entry,
                                                               std::string& path,
                                                               boost::system::error_code& pathError) const override;

    // Adds or replaces a process; an empty path makes the path read fail with ENOENT.
    void AddProcess(std::uint32_t pid, std::uint32_t effectiveUid, std::uint64_t startTime, const std::string& path);
    // A running process whose details cannot be read: listed without them, and reads of it fail
    // with the error.
    void AddUnreadableProcess(std::uint32_t pid, boost::system::error_code error);
    void RemoveProcess(std::uint32_t pid);
    // The next `count` listings fail with this code.
    void FailListings(boost::system::error_code error, int count);
    std::vector<std::string> Requests() const;
    void ClearRequests();

private:
    [[nodiscard]] boost::system::error_code ReadProcessLocked(std::uint32_t pid, ProcessEntry& entry) const;
    [[nodiscard]] boost::system::error_code ReadExecutablePathLocked(std::uint32_t pid, std::string& path) const;

    struct Process {
        ProcessEntry entry;
        std::string path;
        boost::system::error_code readError;
    };
    mutable std::mutex m_mutex;
    std::map<std::uint32_t, Process> m_processes;
    boost::system::error_code m_listError;
    mutable int m_listFailures = 0;
    mutable std::vector<std::string> m_requests;
};

}  // namespace veyra::platform
