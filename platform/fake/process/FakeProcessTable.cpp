/*
 * Keeps processes in a map by pid and answers listings and reads from it, with errors a test can
 * plant per process or for a number of listings. The public reads take the mutex and leave the
 * work to the Locked helpers, which log the request first, so failed requests are recorded too.
 */
#include "fake/process/FakeProcessTable.h"

#include <cerrno>

namespace veyra::platform {

boost::system::error_code FakeProcessTable::ListProcesses(std::vector<ProcessEntry>& entries) const {
    std::lock_guard lock(m_mutex);
    m_requests.push_back("list");
    // Counts down planted failures: after FailListings(error, 2) two listings return the error
    // with entries untouched, and the third succeeds.
    if (m_listFailures > 0) {
        --m_listFailures;
        return m_listError;
    }
    // Appends without clearing entries first; the map yields them in ascending pid order.
    for (const auto& [pid, process] : m_processes) entries.push_back(process.entry);
    return {};
}

boost::system::error_code FakeProcessTable::ReadProcess(std::uint32_t pid, ProcessEntry& entry) const {
    std::lock_guard lock(m_mutex);
    return ReadProcessLocked(pid, entry);
}

boost::system::error_code FakeProcessTable::ReadExecutablePath(std::uint32_t pid, std::string& path) const {
    std::lock_guard lock(m_mutex);
    return ReadExecutablePathLocked(pid, path);
}

boost::system::error_code FakeProcessTable::ReadProcessAndPath(std::uint32_t pid, ProcessEntry& entry,
                                                               std::string& path,
                                                               boost::system::error_code& pathError) const {
    // Both from one state of the table, as the kernel's table reads both from one process.
    std::lock_guard lock(m_mutex);
    // The mutex is not recursive, so this must use the helpers, not the public reads. On an error
    // here no "exe" line is logged, and path and pathError keep their old values.
    if (auto error = ReadProcessLocked(pid, entry)) return error;
    // A failed path read is reported only through pathError; the call itself still succeeds.
    pathError = ReadExecutablePathLocked(pid, path);
    return {};
}

boost::system::error_code FakeProcessTable::ReadProcessLocked(std::uint32_t pid, ProcessEntry& entry) const {
    m_requests.push_back("read " + std::to_string(pid));
    const auto it = m_processes.find(pid);
    if (it == m_processes.end()) return boost::system::error_code(ESRCH, boost::system::system_category());
    if (it->second.readError) return it->second.readError;
    entry = it->second.entry;
    return {};
}

boost::system::error_code FakeProcessTable::ReadExecutablePathLocked(std::uint32_t pid, std::string& path) const {
    m_requests.push_back("exe " + std::to_string(pid));
    const auto it = m_processes.find(pid);
    // An unknown pid gives ENOENT here but ESRCH in ReadProcessLocked. Processes from
    // AddUnreadableProcess have an empty path, so they end here too.
    if (it == m_processes.end() || it->second.path.empty()) {
        return boost::system::error_code(ENOENT, boost::system::system_category());
    }
    path = it->second.path;
    return {};
}

void FakeProcessTable::AddProcess(std::uint32_t pid, std::uint32_t effectiveUid, std::uint64_t startTime,
                                  const std::string& path) {
    std::lock_guard lock(m_mutex);
    // The empty last member means no read error, so re-adding an unreadable pid makes it readable.
    m_processes[pid] = Process{ProcessEntry{pid, effectiveUid, startTime, true}, path, {}};
}

void FakeProcessTable::AddUnreadableProcess(std::uint32_t pid, boost::system::error_code error) {
    std::lock_guard lock(m_mutex);
    ProcessEntry entry;
    entry.pid = pid;
    entry.detailsKnown = false;
    m_processes[pid] = Process{entry, std::string(), error};
}

void FakeProcessTable::RemoveProcess(std::uint32_t pid) {
    std::lock_guard lock(m_mutex);
    m_processes.erase(pid);
}

void FakeProcessTable::FailListings(boost::system::error_code error, int count) {
    std::lock_guard lock(m_mutex);
    m_listError = error;
    m_listFailures = count;
}

std::vector<std::string> FakeProcessTable::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void FakeProcessTable::ClearRequests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

}  // namespace veyra::platform
