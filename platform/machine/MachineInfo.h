#pragma once
// Facts about the machine and its processes that come from the operating system: the hardware
// UUID, the system's version, the computer name, a process's executable and the user database.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace veyra::platform {

struct OsVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// The system's own name and version as people read them ("Debian GNU/Linux", "12").
struct OsDescription {
    std::string name;
    std::string version;
};

struct UserAccount {
    uint32_t uid = 0;
    std::string shell;
};

class MachineInfo {
public:
    virtual ~MachineInfo() = default;

    // The machine's hardware UUID as 36 characters: upper-case hexadecimal digits in groups of
    // 8, 4, 4, 4 and 12 separated by "-". Empty when the machine has none that can be read.
    virtual std::string PlatformUUID() = 0;

    // Version of the running system; nothing when it cannot be determined.
    virtual std::optional<OsVersion> OperatingSystemVersion() = 0;

    // The system's name and version for people (never a protocol value); nothing when unknown.
    virtual std::optional<OsDescription> OperatingSystemDescription() = 0;

    // The computer's name; empty when it has none.
    virtual std::string ComputerName() = 0;

    // Path of the file the process executes, as the kernel reports it (never taken from the
    // process's own environment). 0 on success, else an errno value and path unchanged.
    virtual int ExecutablePath(int pid, std::string& path) = 0;

    // Looks the user name up in the user database. 0 with account set when the user exists,
    // 0 with account empty when it does not, else an errno value.
    virtual int LookupUser(const std::string& name, std::optional<UserAccount>& account) = 0;

    // The NetBIOS workgroup. False when the source of the setting cannot be opened; true
    // otherwise, with workgroup set only when one is configured.
    virtual bool Workgroup(std::string& workgroup) = 0;
};

// Process-wide machine facts: the Linux implementation unless a test installed another.
std::shared_ptr<MachineInfo> GetMachineInfo();
void SetMachineInfo(std::shared_ptr<MachineInfo> info);  // null restores the Linux one

}  // namespace veyra::platform
