#pragma once
// Machine facts from Linux: the DMI product UUID (else the systemd machine id), os-release,
// the host name, /proc/PID/exe, the user database and Samba's configuration.

#include <string>
#include <string_view>

#include "machine/MachineInfo.h"

namespace veyra::platform {

class LinuxMachineInfo final : public MachineInfo {
public:
    struct Files {
        std::string productUuid = "/sys/class/dmi/id/product_uuid";
        std::string machineId = "/etc/machine-id";
        std::string osRelease = "/etc/os-release";
        std::string sambaConfig = "/etc/samba/smb.conf";
        std::string procRoot = "/proc";
    };

    LinuxMachineInfo() = default;
    explicit LinuxMachineInfo(Files files) : m_files(std::move(files)) {}

    std::string PlatformUUID() override;
    std::optional<OsVersion> OperatingSystemVersion() override;
    std::string ComputerName() override;
    int ExecutablePath(int pid, std::string& path) override;
    int LookupUser(const std::string& name, std::optional<UserAccount>& account) override;
    bool Workgroup(std::string& workgroup) override;

    // 32 hexadecimal digits (dashes and surrounding blanks allowed) in the canonical upper-case
    // 8-4-4-4-12 form; empty for anything else and for the all-zero and all-one values, which
    // firmware uses for "no UUID set".
    static std::string FormatPlatformUUID(std::string_view raw);
    // "12", "12.4" or "1.2.3" (quotes allowed) as a version; nothing when it does not start with
    // a number.
    static std::optional<OsVersion> ParseVersionId(std::string_view text);

private:
    Files m_files;
};

}  // namespace veyra::platform
