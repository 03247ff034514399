#pragma once
// The process table read from procfs: /proc/PID/status (effective uid), /proc/PID/stat (start
// time) and the /proc/PID/exe link (executable path).

#include <string>

#include "process/ProcessTable.h"

namespace veyra::platform {

class ProcfsProcessTable final : public ProcessTable {
public:
    // procRoot is the procfs mount point; tests may point it at a directory of their own.
    explicit ProcfsProcessTable(std::string procRoot = "/proc");

    [[nodiscard]] boost::system::error_code ListProcesses(std::vector<ProcessEntry>& entries) const override;
    [[nodiscard]] boost::system::error_code ReadProcess(std::uint32_t pid, ProcessEntry& entry) const override;
    [[nodiscard]] boost::system::error_code ReadExecutablePath(std::uint32_t pid, std::string& path) const override;

private:
    std::string m_procRoot;
};

}  // namespace veyra::platform
