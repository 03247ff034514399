/*
 * Keeps one shared record per pid and tells a reused pid from its former process by the start
 * time. A new record is built from one read of the process table, which gives the start time, path
 * and effective uid; the uid then leads to a user record that is found in or added to the user
 * map. Adding detects reuse at once, while the purge compares the whole map with a fresh process
 * listing. Pids replaced between two purges are remembered, so that the next purge still reports
 * them.
 */
#include "util/processinfo_us/ProcessInfo.h"

#include <mutex>
#include <optional>

#include "logging/TraceLog.h"
#include "users/UserDatabase.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::util {

namespace {

// The comparison covers value and category, so ESRCH matches only as a system error.
bool IsNoSuchProcess(const boost::system::error_code& error) {
    return error == boost::system::error_code(ESRCH, boost::system::system_category());
}

// Runs under the process map lock.
std::shared_ptr<ProcessInfoBase_dsk> CreateRecord(std::uint32_t pid, std::uint16_t port, UserInfoMap& userMap,
                                                  boost::system::error_code& error) {
    // Pid 0 needs no table read, and its default user record is made without the user map; the
    // caller's port is dropped in favour of 0.
    if (pid == 0) {
        VEYRA_TRACE(logging::eLogNotice, "Creating default process info");
        return ProcessInfoBase_dsk::CreateDefault(error);
    }
    VEYRA_TRACE(logging::eLogNotice, "Creating process info for pid:%d, port:%d", static_cast<int>(pid),
                static_cast<int>(port));
    return ProcessInfoBase_dsk::Create_dsk(pid, port, userMap, error);
}

}  // namespace

// The record's own fields are const, so threads that share a record can read them without the
// map's lock.
ProcessInfoBase_dsk::ProcessInfoBase_dsk(std::uint32_t pid, std::string path, std::uint16_t port,
                                         std::shared_ptr<UserInfo> user, std::uint64_t startTime)
    : m_pid(pid), m_path(std::move(path)), m_port(port), m_user(std::move(user)), m_startTime(startTime) {}

std::shared_ptr<ProcessInfoBase_dsk> ProcessInfoBase_dsk::CreateDefault(boost::system::error_code& error) {
    error = {};
    return std::make_shared<ProcessInfoBase_dsk>(0, std::string(), 0, CreateDefaultUserInfo(), 0);
}

std::shared_ptr<ProcessInfoBase_dsk> ProcessInfoBase_dsk::Create_dsk(std::uint32_t pid, std::uint16_t port,
                                                                     UserInfoMap& userMap,
                                                                     boost::system::error_code& error) {
    const auto table = platform::GetProcessTable();
    platform::ProcessEntry entry;
    // The path is read with the other details, of the same process: a pid given again meanwhile
    // never lends its new process's path to this record.
    std::string path;
    boost::system::error_code pathError;
    if (const auto ec = table->ReadProcessAndPath(pid, entry, path, pathError)) {
        // ESRCH is the ordinary case of a process that has already exited, so only other errors
        // are traced with their value. The caller gets eNotFound either way.
        if (!IsNoSuchProcess(ec)) {
            VEYRA_TRACE(logging::eLogError, "sysctl error(%d): %s", ec.value(), ec.message().c_str());
        }
        VEYRA_TRACE(logging::eLogError, "Could not find info for process %d", static_cast<int>(pid));
        error = MakeErrorCode(eNotFound);
        return nullptr;
    }

    // The effective uid decides the owner: a setuid-root program started by uid 1000 is recorded
    // under uid 0.
    std::shared_ptr<UserInfo> owner = UserInfoForUid(userMap, entry.effectiveUid);

    // An unreadable path does not fail the creation; the record is made with an empty path.
    if (pathError) {
        VEYRA_TRACE(logging::eLogWarning, "Failed to get path for pid:%u", pid);
        path.clear();
    }
    error = {};
    return std::make_shared<ProcessInfoBase_dsk>(pid, std::move(path), port, std::move(owner), entry.startTime);
}

std::shared_ptr<UserInfo> UserInfoForUid(UserInfoMap& userMap, std::uint32_t uid) {
    std::string userName;
    std::optional<platform::PasswdEntry> account;
    // A failed lookup and an unknown uid both leave the name empty, which skips the search below
    // and goes straight to adding a record.
    if (!platform::GetUserDatabase()->LookupUid(uid, account) && account) {
        userName = account->name;
        if (userName.empty()) VEYRA_TRACE(logging::eLogWarning, "Username was empty");
    }
    std::shared_ptr<UserInfo> owner;
    if (!userName.empty()) {
        boost::system::error_code findError;
        owner = FindUserInfo(userMap, userName, findError);
    }
    if (!owner) {
        // Interactivity is worked out only when a record is added; a user record already in the
        // map is returned as it stands.
        const bool interactive = IsUserInteractive(userName);
        boost::system::error_code addError;
        owner = AddUserInfo(userMap, std::string(), userName, userName, interactive, addError);
        VEYRA_TRACE(logging::eLogNotice, "Added user: %s", userName.c_str());
    }
    return owner;
}

std::shared_ptr<ProcessInfoBase_dsk> AddProcInfo_dsk(ProcessInfoMap& processMap, std::uint32_t pid, std::uint16_t port,
                                                     UserInfoMap& userMap, boost::system::error_code& error) {
    // Held from the search to the insertion, so two threads that bring the same new pid cannot
    // both create a record.
    std::unique_lock lock(processMap.m_lock);
    if (const auto it = processMap.m_pidMap.find(pid); it != processMap.m_pidMap.end()) {
        const auto& record = it->second;
        std::uint64_t startTime = 0;
        // Reuse needs proof: when the start time cannot be read, the existing record is kept. With
        // a recorded start of 500 and a current one of 900 the record is replaced; with 500 again
        // it is returned, still carrying the port of its first flow.
        const bool reused = pid != 0 && !platform::GetProcessTable()->ReadStartTime(pid, startTime) &&
                            startTime != record->GetStartTime();
        if (!reused) {
            VEYRA_TRACE(logging::eLogNotice, "Process %s found for PID: %d", record->GetPath().c_str(),
                        static_cast<int>(pid));
            error = {};
            return record;
        }
        // The pid now belongs to a process started after the record was made: it must not inherit
        // the old process's path and owner.
        VEYRA_TRACE(logging::eLogNotice, "Process %s for PID: %u has ended and its pid was reused",
                    record->GetPath().c_str(), pid);
        // Has to come after the trace, because `record` refers into the element erased here.
        processMap.m_pidMap.erase(it);
        processMap.m_replacedPids.insert(pid);
    }

    auto record = CreateRecord(pid, port, userMap, error);
    // The error is already set by the creation. Nothing is stored for the pid, so a later call
    // tries again; a replaced pid stays noted for the next purge.
    if (!record) return nullptr;
    VEYRA_TRACE(logging::eLogNotice, "Process %s entry created for PID: %u user: %s", record->GetPath().c_str(), pid,
                record->GetUser()->GetName().c_str());
    processMap.m_pidMap[pid] = record;
    error = {};
    return record;
}

std::shared_ptr<ProcessInfoBase_dsk> FindProcInfo(ProcessInfoMap& processMap, std::uint32_t pid,
                                                  boost::system::error_code& error) {
    std::unique_lock lock(processMap.m_lock);
    if (const auto it = processMap.m_pidMap.find(pid); it != processMap.m_pidMap.end()) {
        error = {};
        // The caller shares ownership, so the record stays valid even if a purge then erases it
        // from the map.
        return it->second;
    }
    error = MakeErrorCode(eNotFound);
    return nullptr;
}

void GetProcPath(ProcessInfoMap& processMap, std::uint32_t pid, std::string& path) {
    boost::system::error_code error;
    const auto record = FindProcInfo(processMap, pid, error);
    if (!record) {
        VEYRA_TRACE(logging::eLogNotice, "pid(%u) not found in process info map", pid);
        return;
    }
    // A record without a readable path sets `path` to empty, unlike a missing record, which leaves
    // the caller's value.
    path = record->GetPath();
}

boost::system::error_code GetBSDProcessList(std::vector<platform::ProcessEntry>& entries) {
    const auto table = platform::GetProcessTable();
    // At most five reads: ENOMEM on attempts 1 to 4 repeats the loop, on attempt 5 it is returned
    // like any other error. `listed` is new on each pass, so a failed read adds nothing to
    // `entries`.
    for (int attempt = 1;; ++attempt) {
        std::vector<platform::ProcessEntry> listed;
        const auto ec = table->ListProcesses(listed);
        // The table grew while it was read: try again, a few times.
        if (ec == boost::system::error_code(ENOMEM, boost::system::system_category()) && attempt < 5) continue;
        if (ec) {
            VEYRA_TRACE(logging::eLogError, "sysctl failed: %d, %s", ec.value(), ec.message().c_str());
            return ec;
        }
        entries.insert(entries.end(), listed.begin(), listed.end());
        return {};
    }
}

boost::system::error_code GetRunningProcessIds(std::set<std::uint32_t>& pids) {
    std::vector<platform::ProcessEntry> entries;
    const auto ec = GetBSDProcessList(entries);
    if (!ec) {
        // Reached only with a complete listing; on failure `pids` stays as passed in, so callers
        // must look at the error before they take a pid's absence as its end.
        for (const auto& entry : entries) pids.insert(entry.pid);
    }
    return ec;
}

void Cleanup_dsk(ProcessInfoMap& processMap, std::set<std::uint32_t>& removed) {
    std::vector<platform::ProcessEntry> entries;
    // Without a listing every record would look ended, so nothing is removed, and the replaced
    // pids wait for the next purge.
    if (GetBSDProcessList(entries)) return;
    std::unordered_map<std::uint32_t, const platform::ProcessEntry*> running;
    // The map points into `entries`, which must not change from here on.
    for (const auto& entry : entries) running.emplace(entry.pid, &entry);

    std::unique_lock lock(processMap.m_lock);
    // Collected first and erased afterwards, since erasing inside the range loop would invalidate
    // its iterator.
    std::set<std::uint32_t> ended;
    for (const auto& [pid, record] : processMap.m_pidMap) {
        if (pid == 0) continue;  // the kernel's; always running
        const auto it = running.find(pid);
        if (it == running.end()) {
            ended.insert(pid);
            continue;
        }
        // A process whose details cannot be read now still runs; its start time is unknown, so
        // only a later listing can tell whether the pid was reused.
        const platform::ProcessEntry& entry = *it->second;
        if (entry.detailsKnown && entry.startTime != record->GetStartTime()) ended.insert(pid);
    }
    for (const auto pid : ended) {
        processMap.m_pidMap.erase(pid);
        VEYRA_TRACE(logging::eLogInfo, "%u removed from m_pidMap", pid);
    }
    removed.insert(ended.begin(), ended.end());
    // The processes whose pid was taken over ended too; their pids keep their new records.
    removed.insert(processMap.m_replacedPids.begin(), processMap.m_replacedPids.end());
    // Cleared under the same lock, so each replacement is reported by one purge only.
    processMap.m_replacedPids.clear();
}

}  // namespace veyra::util
