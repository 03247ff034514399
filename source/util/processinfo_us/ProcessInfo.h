#pragma once
// One record per process id whose flows the agent sees: its executable path, the port of the first
// flow and its owner's user record; kept in a locked map and purged when the process ends.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "process/ProcessTable.h"
#include "util/userinfo_us/UserInfo.h"

namespace veyra::util {

class ProcessInfoBase_dsk {
public:
    ProcessInfoBase_dsk(std::uint32_t pid, std::string path, std::uint16_t port, std::shared_ptr<UserInfo> user,
                        std::uint64_t startTime);
    ProcessInfoBase_dsk(const ProcessInfoBase_dsk&) = delete;
    ProcessInfoBase_dsk& operator=(const ProcessInfoBase_dsk&) = delete;

    std::uint32_t GetPid() const { return m_pid; }
    // Canonical executable path; empty when it could not be read.
    const std::string& GetPath() const { return m_path; }
    // Local port of the flow for which the record was made.
    std::uint16_t GetPort() const { return m_port; }
    const std::shared_ptr<UserInfo>& GetUser() const { return m_user; }
    // The process's start time (kernel clock ticks since boot); tells a reused pid from the process
    // the record was made for. 0 for the default record.
    std::uint64_t GetStartTime() const { return m_startTime; }

    // A new record of a running process; null with eNotFound when the process cannot be found.
    static std::shared_ptr<ProcessInfoBase_dsk> Create_dsk(std::uint32_t pid, std::uint16_t port, UserInfoMap& userMap,
                                                           boost::system::error_code& error);
    // The default record: pid 0, no path, port 0, a new default user record.
    static std::shared_ptr<ProcessInfoBase_dsk> CreateDefault(boost::system::error_code& error);

private:
    const std::uint32_t m_pid;
    const std::string m_path;
    const std::uint16_t m_port;
    const std::shared_ptr<UserInfo> m_user;
    const std::uint64_t m_startTime;
};

// Records by pid. Every operation below holds m_lock exclusively for its whole duration; record
// creation (and with it the user map's lock) runs under it: process map lock first, user map second.
struct ProcessInfoMap {
    std::shared_mutex m_lock;
    std::unordered_map<std::uint32_t, std::shared_ptr<ProcessInfoBase_dsk>> m_pidMap;
    // Pids whose record was replaced because the pid was reused; the next purge reports them as
    // removed (their old process ended) while the new record stays.
    std::set<std::uint32_t> m_replacedPids;
};

// The user record of a uid's account, found in or added to the map (an account the user database
// does not know gives the record with the empty name, which is not interactive).
std::shared_ptr<UserInfo> UserInfoForUid(UserInfoMap& userMap, std::uint32_t uid);

// Finds or creates the record of a pid. A record whose pid now belongs to another process (a
// different start time) is replaced by a new one.
std::shared_ptr<ProcessInfoBase_dsk> AddProcInfo_dsk(ProcessInfoMap& processMap, std::uint32_t pid, std::uint16_t port,
                                                     UserInfoMap& userMap, boost::system::error_code& error);

// The record of a pid, or null with eNotFound.
std::shared_ptr<ProcessInfoBase_dsk> FindProcInfo(ProcessInfoMap& processMap, std::uint32_t pid,
                                                  boost::system::error_code& error);

// Sets `path` to the recorded path of the pid; leaves it unchanged when the pid has no record.
void GetProcPath(ProcessInfoMap& processMap, std::uint32_t pid, std::string& path);

// Removes the records of processes that have ended (or whose pid now belongs to another process)
// and adds their pids to `removed`. The default record (pid 0) is never removed.
void Cleanup_dsk(ProcessInfoMap& processMap, std::set<std::uint32_t>& removed);

// Whether a user can log in interactively: not root, known to the user database, and with a
// login shell that is neither a false shell nor nologin.
bool IsUserInteractive(const std::string& userName);

// The process table (appended to `entries`); errno values in the system category.
[[nodiscard]] boost::system::error_code GetBSDProcessList(std::vector<platform::ProcessEntry>& entries);

// The pids of all running processes (added to `pids`).
[[nodiscard]] boost::system::error_code GetRunningProcessIds(std::set<std::uint32_t>& pids);

}  // namespace veyra::util
