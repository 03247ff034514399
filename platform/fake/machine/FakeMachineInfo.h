/*
 * Declares a source of machine facts that a test fills through setters while the code under test
 * asks through the MachineInfo interface. One mutex guards both the facts and the call log, so the
 * two sides may run on different threads.
 */
#pragma once
// In-memory machine facts for tests. Every question asked is recorded as one line of text
// ("PlatformUUID", "ExecutablePath 42", "LookupUser alice", ...).

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "machine/MachineInfo.h"

namespace veyra::platform {

class FakeMachineInfo final : public MachineInfo {
public:
    std::string PlatformUUID() override;
    std::optional<OsVersion> OperatingSystemVersion() override;
    std::optional<OsDescription> OperatingSystemDescription() override;
    std::string ComputerName() override;
    int ExecutablePath(int pid, std::string& path) override;
    int LookupUser(const std::string& name, std::optional<UserAccount>& account) override;
    bool Workgroup(std::string& workgroup) override;

    void SetPlatformUUID(std::string uuid);
    void SetOsVersion(std::optional<OsVersion> version);
    void SetOsDescription(std::optional<OsDescription> description);
    void SetComputerName(std::string name);
    void SetExecutablePath(int pid, std::string path);  // other pids give ESRCH
    void SetUser(const std::string& name, UserAccount account);
    void SetUserLookupError(int error);  // non-zero: every lookup fails with it
    void SetWorkgroup(bool storeOpens, std::string workgroup);

    // Returns a copy taken under the lock, so later questions do not change it.
    std::vector<std::string> Calls() const;
    void ClearCalls();

private:
    // Call with m_mutex held.
    void Record(std::string line);

    // Mutable so that the const Calls can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::string m_uuid;
    std::optional<OsVersion> m_version;
    std::optional<OsDescription> m_description;
    std::string m_computerName;
    std::map<int, std::string> m_executables;
    std::map<std::string, UserAccount> m_users;
    int m_userLookupError = 0;
    // Open by default, so with nothing set Workgroup gives true and leaves its argument unchanged.
    bool m_storeOpens = true;
    std::string m_workgroup;
};

}  // namespace veyra::platform
