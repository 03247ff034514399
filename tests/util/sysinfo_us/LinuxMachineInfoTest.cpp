/*
 * Tests LinuxMachineInfo on files written to a temporary directory, so that most answers come from
 * known contents and not from the machine. For the UUID the tests fix an order: a kept file that
 * passes the checks on owner, mode and content, then the product UUID, then the machine id, then
 * an empty text. The tests of the kept file need root, and one of them asks through a forked child
 * that has given up its rights. The last test starts a real process and looks up its executable.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "linux/machine/LinuxMachineInfo.h"
#include "support/TestSupport.h"
#include "support/TraceCapture.h"

namespace veyra::platform {
namespace {

TEST(LinuxMachineInfo, FormatsUuidTexts) {
    // White space around the text is dropped and letters become upper case. A text of 32 digits
    // without dashes gets them after digits 8, 12, 16 and 20, so 3d1219c7c4c5... becomes
    // 3D1219C7-C4C5-....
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
    // File only names a path, while Write also creates the file, so the product UUID is missing at
    // first.
    files.productUuid = dir.File("product_uuid");
    files.machineId = dir.Write("machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    // Each check builds a new object, so an answer held by an earlier one cannot hide the changed
    // files.
    EXPECT_EQ(LinuxMachineInfo(files).PlatformUUID(), "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");  // no DMI file
    dir.Write("product_uuid", "00000000-0000-0000-0000-000000000000\n");
    EXPECT_EQ(LinuxMachineInfo(files).PlatformUUID(), "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");  // DMI unset
    dir.Write("product_uuid", "4c4c4544-0042-3510-8052-b4c04f4c4d32\n");
    EXPECT_EQ(LinuxMachineInfo(files).PlatformUUID(), "4C4C4544-0042-3510-8052-B4C04F4C4D32");
    files.productUuid = dir.File("missing");
    files.machineId = dir.File("missing-too");
    EXPECT_EQ(LinuxMachineInfo(files).PlatformUUID(), "");
}

// Runs PlatformUUID in a child that has become the unprivileged user "nobody"; the child's answer
// comes back through a pipe.
std::string PlatformUuidAsNobody(const LinuxMachineInfo::Files& files) {
    int fds[2];
    // The failure texts in angle brackets can never equal a UUID, so the caller's comparison
    // reports them.
    if (::pipe(fds) != 0) return "<pipe failed>";
    // Giving up root cannot be undone, so a child does it and the test itself stays root for its
    // later steps.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The order matters: once setuid has succeeded, the process may no longer change its
        // groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const std::string uuid = LinuxMachineInfo(files).PlatformUUID();
        // A UUID has 36 characters, so one write puts it into the empty pipe whole. Leaving by
        // _exit keeps the child from running the exit handlers and flushing the output buffers it
        // copied from the parent.
        const bool sent = ::write(fds[1], uuid.data(), uuid.size()) == static_cast<ssize_t>(uuid.size());
        ::_exit(sent ? 0 : 3);
    }
    ::close(fds[1]);
    // The parent has just closed its own write end. With that still open, read would wait for ever
    // instead of returning 0 once the child is gone.
    std::string answer;
    char buffer[128];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
    return answer;
}

TEST(LinuxMachineInfo, EveryProgramGetsTheUuidThatRootKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] to write the kept UUID and to become another user";
    test::TempDir dir;
    // The other user has to pass through this directory to reach the machine id and later the kept
    // file.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    LinuxMachineInfo::Files files;
    files.productUuid = dir.Write("product_uuid", "4c4c4544-0042-3510-8052-b4c04f4c4d32\n");
    ASSERT_EQ(::chmod(files.productUuid.c_str(), 0400), 0);  // as in sysfs: root only
    files.machineId = dir.Write("machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    ASSERT_EQ(::chmod(files.machineId.c_str(), 0444), 0);
    files.keptUuid = dir.File("machine-uuid");
    const std::string product = "4C4C4544-0042-3510-8052-B4C04F4C4D32";
    const std::string machineId = "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4";

    // Until a root program has kept it, an unprivileged program can only fall back to the machine id.
    EXPECT_EQ(PlatformUuidAsNobody(files), machineId);
    // The unprivileged call leaves nothing behind, so the root call below still finds no kept file
    // and goes to the product UUID.
    EXPECT_FALSE(std::filesystem::exists(files.keptUuid));

    EXPECT_EQ(LinuxMachineInfo(files).PlatformUUID(), product);  // the root writer
    struct stat info {};
    // lstat does not follow links, so a link at this path would fail the check for a regular file.
    ASSERT_EQ(::lstat(files.keptUuid.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, 0u);
    // Everyone may read the kept file, but only its owner, root, may write it.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(test::ReadFile(files.keptUuid), product + "\n");
    EXPECT_EQ(PlatformUuidAsNobody(files), product);

    // The kept file is read first, by root too: it stays the key even if the hardware answer changes.
    ::chmod(files.productUuid.c_str(), 0600);
    test::WriteFile(files.productUuid, "564D0E1B-8E2E-4A6F-9E47-2C1D5B3F7A90\n");
    EXPECT_EQ(LinuxMachineInfo(files).PlatformUUID(), product);
    std::filesystem::remove(files.productUuid);
    EXPECT_EQ(LinuxMachineInfo(files).PlatformUUID(), product);
    EXPECT_EQ(PlatformUuidAsNobody(files), product);
}

TEST(LinuxMachineInfo, KeptUuidThatRootDidNotWriteIsIgnored) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] to own and hand over files";
    test::TempDir dir;
    LinuxMachineInfo::Files files;
    files.productUuid = dir.Write("product_uuid", "4c4c4544-0042-3510-8052-b4c04f4c4d32\n");
    files.machineId = dir.File("missing");
    files.keptUuid = dir.File("machine-uuid");
    const std::string product = "4C4C4544-0042-3510-8052-B4C04F4C4D32";
    // A well-formed UUID, so it can only be turned down for the file's owner, its mode or its
    // being a link, not for its text.
    const std::string planted = "11111111-2222-3333-4444-555555555555\n";
    // Removing the file first means that owner and mode of the previous one play no part. A
    // failing ASSERT leaves only this lambda: it is reported, but the test goes on.
    const auto plant = [&](uid_t owner, mode_t mode) {
        std::filesystem::remove(files.keptUuid);
        test::WriteFile(files.keptUuid, planted);
        ASSERT_EQ(::chown(files.keptUuid.c_str(), owner, 0), 0);
        ASSERT_EQ(::chmod(files.keptUuid.c_str(), mode), 0);
    };
    plant(65534, 0644);  // another user's file
    EXPECT_EQ(LinuxMachineInfo(files).PlatformUUID(), product);
    EXPECT_EQ(test::ReadFile(files.keptUuid), product + "\n");  // root replaced it
    plant(0, 0666);                                             // anyone may have written it
    EXPECT_EQ(LinuxMachineInfo(files).PlatformUUID(), product);
    // A link in its place is not followed, and replaced by a file.
    std::filesystem::remove(files.keptUuid);
    const std::string elsewhere = dir.Write("elsewhere", planted);
    std::filesystem::create_symlink(elsewhere, files.keptUuid);
    EXPECT_EQ(LinuxMachineInfo(files).PlatformUUID(), product);
    // Had root written through the link, the target would now hold the product UUID.
    EXPECT_EQ(test::ReadFile(elsewhere), planted);
    EXPECT_FALSE(std::filesystem::is_symlink(files.keptUuid));
    // Garbage in a root-owned file: the hardware answer, kept anew.
    plant(0, 0644);
    // Owner and mode are in order this time, which leaves the text as the only reason to refuse
    // the file.
    test::WriteFile(files.keptUuid, "not a uuid\n");
    EXPECT_EQ(LinuxMachineInfo(files).PlatformUUID(), product);
    EXPECT_EQ(test::ReadFile(files.keptUuid), product + "\n");
}

TEST(LinuxMachineInfo, OsVersionFromOsRelease) {
    // Double quotes, single quotes and no quotes are all accepted, and missing parts count as 0:
    // 22.04 gives 22, 4, 0. Without VERSION_ID, or with one that is not a number, there is no
    // version.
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
        // ASSERT ends the test when only one side has a value, so the empty expected value is not
        // read below.
        ASSERT_EQ(version.has_value(), c.expected.has_value()) << c.contents;
        if (version) {
            EXPECT_EQ(version->major, c.expected->major);
            EXPECT_EQ(version->minor, c.expected->minor);
            EXPECT_EQ(version->patch, c.expected->patch);
        }
    }
}

TEST(LinuxMachineInfo, SystemDescriptionFromOsRelease) {
    // NAME is preferred to ID, and VERSION_ID to VERSION. The alpine case has neither of the
    // preferred keys, so ID and VERSION are used, and the escaped quotes inside VERSION come out
    // as plain quotes. An empty file gives no description.
    const struct {
        const char* contents;
        std::optional<std::pair<std::string, std::string>> expected;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
         "VERSION=\"12 (bookworm)\"\nID=debian\n",
         std::pair<std::string, std::string>{"Debian GNU/Linux", "12"}},
        {"NAME='Arch Linux'\nID=arch\n", std::pair<std::string, std::string>{"Arch Linux", ""}},
        {"ID=alpine\nVERSION=\"3.19 \\\"edge\\\"\"\n", std::pair<std::string, std::string>{"alpine", "3.19 \"edge\""}},
        {"", std::nullopt},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        LinuxMachineInfo::Files files;
        files.osRelease = dir.Write("os-release", c.contents);
        const auto description = LinuxMachineInfo(files).OperatingSystemDescription();
        ASSERT_EQ(description.has_value(), c.expected.has_value()) << c.contents;
        if (description) {
            EXPECT_EQ(description->name, c.expected->first);
            EXPECT_EQ(description->version, c.expected->second);
        }
    }
}

TEST(LinuxMachineInfo, WorkgroupFromSambaGlobalSection) {
    test::TempDir dir;
    LinuxMachineInfo::Files files;
    files.sambaConfig = dir.File("smb.conf");
    std::string workgroup;
    // A missing configuration counts as success with an empty workgroup, not as a failure.
    EXPECT_TRUE(LinuxMachineInfo(files).Workgroup(workgroup));  // no Samba configuration
    EXPECT_EQ(workgroup, "");
    // One workgroup line counts here: the first stands in another section and the second is
    // commented out. Section name and key match in any letter case, and the blanks around name,
    // key and value are dropped.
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
        // execve takes pointers to non-const text, hence the casts. Five seconds of sleep outlast
        // the polling below, which normally ends much sooner.
        char* const argv[] = {const_cast<char*>("./sleep"), const_cast<char*>("5"), nullptr};
        char* const envp[] = {const_cast<char*>("PWD=/nonexistent/elsewhere"), nullptr};
        ::execve("./sleep", argv, envp);
        ::_exit(127);
    }
    LinuxMachineInfo info;
    std::string path;
    // The child shows its new image once execve has completed.
    for (int i = 0; i < 500; ++i) {
        // Before execve completes, the child still runs the test program, so the call succeeds
        // with that path. The loop waits for the new one for up to 500 rounds of 2 ms, about one
        // second.
        ASSERT_EQ(info.ExecutablePath(child, path), 0);
        if (path.find("sleep") != std::string::npos) break;
        ::usleep(2000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The kernel reports the resolved file, and /bin is a link to /usr/bin on many systems, so the
    // expected path is resolved too.
    EXPECT_EQ(path, std::filesystem::canonical("/bin/sleep").string());
}

}  // namespace
}  // namespace veyra::platform
