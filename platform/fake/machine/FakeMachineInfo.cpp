/*
 * Answers questions about the machine from values a test sets, and notes each question in a call
 * log. The question methods lock the mutex and log before they look at the stored value, so
 * questions that fail are logged too. Setters lock the same mutex but leave no line, which keeps
 * the log to what the tested code asked.
 */
#include "fake/machine/FakeMachineInfo.h"

#include <cerrno>

namespace veyra::platform {

// Takes no lock itself: callers already hold m_mutex, and locking a std::mutex twice on one thread
// is undefined behaviour.
void FakeMachineInfo::Record(std::string line) { m_calls.push_back(std::move(line)); }

std::string FakeMachineInfo::PlatformUUID() {
    std::lock_guard lock(m_mutex);
    Record("PlatformUUID");
    return m_uuid;
}

std::optional<OsVersion> FakeMachineInfo::OperatingSystemVersion() {
    std::lock_guard lock(m_mutex);
    Record("OperatingSystemVersion");
    return m_version;
}

std::optional<OsDescription> FakeMachineInfo::OperatingSystemDescription() {
    std::lock_guard lock(m_mutex);
    Record("OperatingSystemDescription");
    return m_description;
}

void FakeMachineInfo::SetOsDescription(std::optional<OsDescription> description) {
    std::lock_guard lock(m_mutex);
    m_description = std::move(description);
}

std::string FakeMachineInfo::ComputerName() {
    std::lock_guard lock(m_mutex);
    Record("ComputerName");
    return m_computerName;
}

int FakeMachineInfo::ExecutablePath(int pid, std::string& path) {
    std::lock_guard lock(m_mutex);
    Record("ExecutablePath " + std::to_string(pid));
    const auto it = m_executables.find(pid);
    // For an unknown pid the result is the errno value itself, and path keeps what the caller had
    // in it.
    if (it == m_executables.end()) return ESRCH;
    path = it->second;
    return 0;
}

int FakeMachineInfo::LookupUser(const std::string& name, std::optional<UserAccount>& account) {
    std::lock_guard lock(m_mutex);
    Record("LookupUser " + name);
    // Cleared first, so neither a failed lookup nor an unknown name leaves an old account behind.
    // An unknown name is no error: the result is 0 with an empty account.
    account.reset();
    if (m_userLookupError != 0) return m_userLookupError;
    const auto it = m_users.find(name);
    if (it != m_users.end()) account = it->second;
    return 0;
}

bool FakeMachineInfo::Workgroup(std::string& workgroup) {
    std::lock_guard lock(m_mutex);
    Record("Workgroup");
    if (!m_storeOpens) return false;
    // An open store without a workgroup still gives true and leaves the caller's string alone.
    if (!m_workgroup.empty()) workgroup = m_workgroup;
    return true;
}

void FakeMachineInfo::SetPlatformUUID(std::string uuid) {
    std::lock_guard lock(m_mutex);
    m_uuid = std::move(uuid);
}

void FakeMachineInfo::SetOsVersion(std::optional<OsVersion> version) {
    std::lock_guard lock(m_mutex);
    m_version = version;
}

void FakeMachineInfo::SetComputerName(std::string name) {
    std::lock_guard lock(m_mutex);
    m_computerName = std::move(name);
}

void FakeMachineInfo::SetExecutablePath(int pid, std::string path) {
    std::lock_guard lock(m_mutex);
    m_executables[pid] = std::move(path);
}

void FakeMachineInfo::SetUser(const std::string& name, UserAccount account) {
    std::lock_guard lock(m_mutex);
    m_users[name] = std::move(account);
}

void FakeMachineInfo::SetUserLookupError(int error) {
    std::lock_guard lock(m_mutex);
    m_userLookupError = error;
}

void FakeMachineInfo::SetWorkgroup(bool storeOpens, std::string workgroup) {
    std::lock_guard lock(m_mutex);
    m_storeOpens = storeOpens;
    m_workgroup = std::move(workgroup);
}

std::vector<std::string> FakeMachineInfo::Calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void FakeMachineInfo::ClearCalls() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

}  // namespace veyra::platform
