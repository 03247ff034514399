#pragma once
// Machine facts from Linux: the machine UUID, os-release, the host name, /proc/PID/exe, the user
// database and Samba's configuration.
//
// The machine UUID must be the same for every program of the agent, but the DMI product UUID can
// only be read by root. So a root program reads it once (else the systemd machine id) and keeps it
// in "machine-uuid" in the data directory: owned by root, mode 0644, replaced atomically. Every
// program reads that file first (only when it is a regular file owned by root that no one else may
// write, holding a UUID), then the DMI product UUID, then the machine id.

#include <string>
#include <string_view>

#include "machine/MachineInfo.h"

namespace veyra::platform {

// The kept machine UUID's file name in the data directory.
inline constexpr const char* kKeptUuidFileName = "machine-uuid";

class LinuxMachineInfo final : public MachineInfo {
public:
    struct Files {
        std::string productUuid = "/sys/class/dmi/id/product_uuid";
        std::string machineId = "/etc/machine-id";
        std::string osRelease = "/etc/os-release";
        std::string sambaConfig = "/etc/samba/smb.conf";
        std::string procRoot = "/proc";
        // The kept machine UUID; empty: none is read or written.
        std::string keptUuid;
    };

    // The kept machine UUID is kKeptUuidFileName in the data directory (resolved at each use).
    LinuxMachineInfo() : m_keptUuidInDataDirectory(true) {}
    explicit LinuxMachineInfo(Files files) : m_files(std::move(files)) {}

    std::string PlatformUUID() override;
    std::optional<OsVersion> OperatingSystemVersion() override;
    // NAME (else ID, else "Linux") and VERSION_ID (else VERSION) of os-release.
    std::optional<OsDescription> OperatingSystemDescription() override;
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
    std::string KeptUuidPath() const;

    Files m_files;
    const bool m_keptUuidInDataDirectory = false;
};

}  // namespace veyra::platform
