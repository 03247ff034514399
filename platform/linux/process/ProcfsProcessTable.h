#pragma once
// The process table read from procfs: /proc/PID/stat (start time), the owner of the /proc/PID
// directory (the effective uid; /proc/PID/status, which the kernel makes at a cost, only for another
// procfs tree) and the /proc/PID/exe link (executable path). Start times of recently asked processes are
// kept with a pidfd of each: while the pidfd does not report the process's exit, the pid is still
// that process's (a pid is given again only after its process ended and was reaped), so the next
// question about its start time costs one poll instead of two procfs files. A process read once
// (a new program's first flow: its record, then its start time for each decision) has its start
// time kept from that read.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "process/ProcessTable.h"

namespace veyra::platform {

class ProcfsProcessTable final : public ProcessTable {
public:
    // procRoot is the procfs mount point; tests may point it at a directory of their own.
    // Processes whose start time is kept (each with a pidfd, so a descriptor of this process).
    static constexpr std::size_t kKeptStartTimes = 128;

    explicit ProcfsProcessTable(std::string procRoot = "/proc");
    ~ProcfsProcessTable() override;
    ProcfsProcessTable(const ProcfsProcessTable&) = delete;
    ProcfsProcessTable& operator=(const ProcfsProcessTable&) = delete;

    [[nodiscard]] boost::system::error_code ListProcesses(std::vector<ProcessEntry>& entries) const override;
    // Keeps the start time read (as ReadStartTime does).
    [[nodiscard]] boost::system::error_code ReadProcess(std::uint32_t pid, ProcessEntry& entry) const override;
    [[nodiscard]] boost::system::error_code ReadExecutablePath(std::uint32_t pid, std::string& path) const override;
    // ReadProcess (keeping the start time as it does) with the executable link read beside the
    // other files, in the same window of the process's pidfd or through the same open directory.
    [[nodiscard]] boost::system::error_code ReadProcessAndPath(std::uint32_t pid, ProcessEntry& entry,
                                                               std::string& path,
                                                               boost::system::error_code& pathError) const override;
    // Kept only for the system's own procfs (/proc), whose pids the pidfds name.
    [[nodiscard]] boost::system::error_code ReadStartTime(std::uint32_t pid, std::uint64_t& startTime) const override;
    // How many times /proc/PID/stat was read for one process (ReadProcess, and the start times
    // not answered from what was kept).
    std::uint64_t StartTimesRead() const;
    // How many times a process's status file was read (only in another procfs tree than /proc).
    std::uint64_t StatusesRead() const;

    // Read ahead (when the process executed its program, before its first flow): its details and
    // executable, read as ReadProcessAndPath reads them, for the next ReadProcessAndPath of that
    // pid while the process runs (at most kPrefetched processes, kPrefetchedPerUser of one user:
    // that user's oldest let go first, then the oldest of all). Forget: the
    // process executed another program or changed its user since (ForgetAll: any may have). Before
    // a read is answered from them, settle (when set) is called: it tells of every such change
    // made so far. Only for the system's own procfs (/proc).
    static constexpr std::size_t kPrefetched = 64;
    static constexpr std::size_t kPrefetchedPerUser = 16;
    void Prefetch(std::uint32_t pid) const;
    void Forget(std::uint32_t pid) const;
    void ForgetAll() const;
    void SetSettle(std::function<void()> settle) const;
    // Told of each read answered from what was read ahead (the process's effective uid).
    void SetUsed(std::function<void(std::uint32_t uid)> used) const;
    // How many reads were answered from what was read ahead.
    std::uint64_t PrefetchesUsed() const;

private:
    struct StartTimes;
    // The executable link as well where path is given (its answer in pathError).
    struct PathRead {
        std::string* path = nullptr;
        boost::system::error_code* error = nullptr;
    };
    boost::system::error_code ReadProcessFiles(std::uint32_t pid, ProcessEntry& entry, PathRead exe) const;
    // The answer from what was read ahead of that process, while it runs (false: none).
    bool AnswerAhead(std::uint32_t pid, ProcessEntry& entry, PathRead exe) const;
    // The process's stat file and effective uid, nothing kept (a listing reads every process).
    boost::system::error_code ReadFiles(std::uint32_t pid, ProcessEntry& entry, PathRead exe) const;
    // The same of the system's procfs, by the files' names in its open directory, for a process
    // whose pidfd the caller took before and looks at after.
    boost::system::error_code ReadNamedFiles(int procDir, std::uint32_t pid, ProcessEntry& entry, PathRead exe) const;
    std::string m_procRoot;
    std::unique_ptr<StartTimes> m_startTimes;
};

}  // namespace veyra::platform
