#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/TestSupport.h"
#include "support/TraceCapture.h"
#include "linux/machine/LinuxMachineInfo.h"

namespace veyra::platform {
namespace {

TEST(LinuxMachineInfo, FormatsUuidTexts) {
    const struct {
        const char* raw;
        const char* expected;
    } cases[] = {
        {"4c4c4544-0042-3510-8052-b4c04f4c4d32\n", "4C4C4544-0042-3510-8052-B4C04F4C4D32"},
        {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
        {"  564D0E1B-8E2E-4A6F-9E47-2C1D5B3F7A90  ", "564D0E1B-8E2E-4A6F-9E47-2C1D5B3F7A90"},
        {"00000000-0000-0000-0000-000000000000", ""},  // firmware without a UUID
        {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", ""},
        {"3d1219c7c4c5404aaa1f6d2a48adfd", ""},      // too short
        {"3d1219c7c4c5404aaa1f6d2a48adfda4aa", ""},  // too long
        {"3d1219c7c4c5404aaa1f6d2a48adfdag", ""},    // not hexadecimal
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(LinuxMachineInfo::FormatPlatformUUID(c.raw), c.expected) << c.raw;
}

TEST(LinuxMachineInfo, ProductUuidFirstThenMachineId) {
    test::TempDir dir;
    LinuxMachineInfo::Files files;
    files.productUuid = dir.File("product_uuid");
    files.machineId = dir.Write("machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    EXPECT_EQ(LinuxMachineInfo(files).PlatformUUID(), "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");  // no DMI file
    dir.Write("product_uuid", "00000000-0000-0000-0000-000000000000\n");
    EXPECT_EQ(LinuxMachineInfo(files).PlatformUUID(), "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");  // DMI unset
    dir.Write("product_uuid", "4c4c4544-0042-3510-8052-b4c04f4c4d32\n");
    EXPECT_EQ(LinuxMachineInfo(files).PlatformUUID(), "4C4C4544-0042-3510-8052-B4C04F4C4D32");
    files.productUuid = dir.File("missing");
    files.machineId = dir.File("missing-too");
    EXPECT_EQ(LinuxMachineInfo(files).PlatformUUID(), "");
}

TEST(LinuxMachineInfo, OsVersionFromOsRelease) {
    const struct {
        const char* contents;
        std::optional<OsVersion> expected;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", OsVersion{12, 0, 0}},
        {"VERSION_ID=22.04\n", OsVersion{22, 4, 0}},
        {"VERSION_ID='3.19.1'\n", OsVersion{3, 19, 1}},
        {"NAME=Arch\n", std::nullopt},
        {"VERSION_ID=rolling\n", std::nullopt},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        LinuxMachineInfo::Files files;
        files.osRelease = dir.Write("os-release", c.contents);
        const auto version = LinuxMachineInfo(files).OperatingSystemVersion();
        ASSERT_EQ(version.has_value(), c.expected.has_value()) << c.contents;
        if (version) {
            EXPECT_EQ(version->major, c.expected->major);
            EXPECT_EQ(version->minor, c.expected->minor);
            EXPECT_EQ(version->patch, c.expected->patch);
        }
    }
}

TEST(LinuxMachineInfo, WorkgroupFromSambaGlobalSection) {
    test::TempDir dir;
    LinuxMachineInfo::Files files;
    files.sambaConfig = dir.File("smb.conf");
    std::string workgroup;
    EXPECT_TRUE(LinuxMachineInfo(files).Workgroup(workgroup));  // no Samba configuration
    EXPECT_EQ(workgroup, "");
    dir.Write("smb.conf",
              "# comment\n[homes]\n workgroup = WRONG\n[ Global ]\n ; workgroup = COMMENTED\n   WorkGroup = "
              "ORVALLE  \n[printers]\n");
    EXPECT_TRUE(LinuxMachineInfo(files).Workgroup(workgroup));
    EXPECT_EQ(workgroup, "ORVALLE");
}

TEST(LinuxMachineInfo, ExecutablePathOfAnotherProcessComesFromTheKernel) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A relative start path and a misleading working-directory variable: neither may matter.
        ::chdir("/bin");
        char* const argv[] = {const_cast<char*>("./sleep"), const_cast<char*>("5"), nullptr};
        char* const envp[] = {const_cast<char*>("PWD=/nonexistent/elsewhere"), nullptr};
        ::execve("./sleep", argv, envp);
        ::_exit(127);
    }
    LinuxMachineInfo info;
    std::string path;
    // The child shows its new image once execve has completed.
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(info.ExecutablePath(child, path), 0);
        if (path.find("sleep") != std::string::npos) break;
        ::usleep(2000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(path, std::filesystem::canonical("/bin/sleep").string());
}

}  // namespace
}  // namespace veyra::platform
