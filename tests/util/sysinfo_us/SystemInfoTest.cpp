/*
 * Tests the SystemInfo functions, mostly over a fake machine whose answers each test sets. The
 * fixture installs the fake and clears the caches around every test, and its trace capture lets
 * tests count the messages written on failure. Caching is shown by changing the fake's answer
 * after the first call and counting how often the fake was asked. The tests without the fixture
 * cover text conversion, UUID generation, the data directory and this process's path on the real
 * machine.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <utf8.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "fake/machine/FakeMachineInfo.h"
#include "fake/paths/FixedRootPathResolver.h"
#include "support/TestSupport.h"
#include "support/TraceCapture.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "util/sysinfo_us/SystemInfoTesting.h"

namespace veyra::util {
namespace {

class SystemInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetMachineInfo(m_fake);
        ResetSystemInfoCachesForTest();
    }
    void TearDown() override {
        // The caches outlive the fake, so they are cleared as well; otherwise its answers would
        // turn up in later tests.
        platform::SetMachineInfo(nullptr);
        ResetSystemInfoCachesForTest();
    }
    // Entries are compared whole, so a question with an argument has to be named with it, as in
    // "ExecutablePath 42".
    std::size_t CallsOf(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& call : m_fake->Calls()) n += call == name;
        return n;
    }

    // Each test gets its own fixture object and with it a new fake, so the list of calls starts
    // empty.
    std::shared_ptr<platform::FakeMachineInfo> m_fake = std::make_shared<platform::FakeMachineInfo>();
    test::TraceCapture m_trace;
};

TEST_F(SystemInfoTest, MachineUuidIsReadOnceEvenByConcurrentFirstCalls) {
    m_fake->SetPlatformUUID("564D0E1B-8E2E-4A6F-9E47-2C1D5B3F7A90");
    std::vector<std::thread> threads;
    // All eight places exist before the first thread starts and each thread writes only its own,
    // so no lock is needed.
    std::vector<std::string> seen(8);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = GetMachineUUID(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, "564D0E1B-8E2E-4A6F-9E47-2C1D5B3F7A90");
    m_fake->SetPlatformUUID("00000000-1111-2222-3333-444444444444");
    EXPECT_EQ(GetMachineUUID(), "564D0E1B-8E2E-4A6F-9E47-2C1D5B3F7A90");  // never changes in a process
    EXPECT_EQ(CallsOf("PlatformUUID"), 1u);
}

TEST_F(SystemInfoTest, MissingMachineUuidIsNotCached) {
    // An empty answer is traced and not stored, so the second call asks the machine again and
    // finds the UUID set meanwhile.
    EXPECT_EQ(GetMachineUUID(), "");
    EXPECT_EQ(m_trace.Count("Unable to read the machine's platform UUID"), 1u);
    m_fake->SetPlatformUUID("564D0E1B-8E2E-4A6F-9E47-2C1D5B3F7A90");
    EXPECT_EQ(GetMachineUUID(), "564D0E1B-8E2E-4A6F-9E47-2C1D5B3F7A90");
    EXPECT_EQ(CallsOf("PlatformUUID"), 2u);
}

TEST_F(SystemInfoTest, OsVersionIsFormattedAndCached) {
    std::string version;
    m_fake->SetOsVersion(platform::OsVersion{14, 5, 0});
    // A false result means success here, as with an error code.
    EXPECT_FALSE(GetOSVersion(version));
    EXPECT_EQ(version, "14.5.0");
    // The cache was filled by the call above, so the threads must not see this newer version.
    m_fake->SetOsVersion(platform::OsVersion{15, 0, 1});
    std::vector<std::thread> threads;
    std::vector<std::string> seen(4);
    for (int i = 0; i < 4; ++i) threads.emplace_back([&seen, i] { (void)GetOSVersion(seen[i]); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, "14.5.0");
    EXPECT_EQ(CallsOf("OperatingSystemVersion"), 1u);

    // Without this the cached 14.5.0 would hide that the version is now missing, which gives 0.0.0
    // and still no error.
    ResetSystemInfoCachesForTest();
    m_fake->SetOsVersion(std::nullopt);
    EXPECT_FALSE(GetOSVersion(version));
    EXPECT_EQ(version, "0.0.0");
}

TEST_F(SystemInfoTest, FixedAnswers) {
    std::string text;
    EXPECT_EQ(GetPlatform(), 1);
    EXPECT_FALSE(GetOSName(text));
    EXPECT_EQ(text, "macOS");
    // The function returns its own argument by reference, not a copy.
    EXPECT_EQ(&GetHostsFilePath(text), &text);
    EXPECT_EQ(text, "/etc/hosts");
    EXPECT_FALSE(GetProcessorArchitectureName(text));
#if defined(__x86_64__)
    EXPECT_EQ(text, "x86_64");
#endif
    // The numbers 0 to 3 have names; values outside that range, here 4 and -1, print as an empty
    // text.
    const struct {
        int value;
        const char* name;
    } names[] = {{0, "x86_64"}, {1, "arm64"}, {2, "i386"}, {3, "unknown"}, {4, ""}, {-1, ""}};
    for (const auto& n : names) {
        std::ostringstream out;
        out << static_cast<ProcessorArchitecture>(n.value);
        EXPECT_EQ(out.str(), n.name);
    }
    EXPECT_EQ(GetCurrentPID(), ::getpid());
}

TEST_F(SystemInfoTest, ComputerNameFallsBackToUnknown) {
    std::string name;
    EXPECT_FALSE(GetComputerName(name));
    EXPECT_EQ(name, "unknown");
    m_fake->SetComputerName("büro-mac");
    EXPECT_FALSE(GetComputerName(name));
    EXPECT_EQ(name, "büro-mac");
    // The byte 0xff never occurs in UTF-8. Such a name is not an error and does not become
    // "unknown": the caller's text just stays as it was.
    m_fake->SetComputerName("bad\xff");
    name = "earlier";
    EXPECT_FALSE(GetComputerName(name));
    EXPECT_EQ(name, "earlier");
}

TEST_F(SystemInfoTest, UidForUserNameRefusesFalseShells) {
    m_fake->SetUser("alice", {501, "/bin/zsh"});
    m_fake->SetUser("svc", {502, "/usr/bin/false"});
    m_fake->SetUser("shout", {503, "/BIN/FALSE"});
    // Here true means success. A shell named false bars the user, whatever its directory or letter
    // case. The uid starts as 77, so finding 77 afterwards shows that a refusal leaves it alone.
    const struct {
        const char* name;
        bool ok;
        uint32_t uid;
    } cases[] = {{"alice", true, 501}, {"svc", false, 77}, {"shout", false, 77}, {"nobody-here", false, 77}};
    for (const auto& c : cases) {
        uint32_t uid = 77;
        EXPECT_EQ(GetUIDForUserName_osx(c.name, uid), c.ok) << c.name;
        EXPECT_EQ(uid, c.uid) << c.name;
    }
    // EIO is 5 on Linux, which is the number in the traced text.
    m_fake->SetUserLookupError(EIO);
    uint32_t uid = 0;
    EXPECT_FALSE(GetUIDForUserName_osx("alice", uid));
    EXPECT_EQ(m_trace.Count("Failed to acquire user info: system:5"), 1u);
}

TEST_F(SystemInfoTest, MachineDomain) {
    std::string workgroup;
    // Having no workgroup is a success with an empty text. Only a false answer from the machine
    // makes the call fail and write a trace.
    EXPECT_TRUE(GetMachineDomain_osx(workgroup));
    EXPECT_EQ(workgroup, "");
    m_fake->SetWorkgroup(true, "ORVALLE");
    EXPECT_TRUE(GetMachineDomain_osx(workgroup));
    EXPECT_EQ(workgroup, "ORVALLE");
    m_fake->SetWorkgroup(false, "");
    EXPECT_FALSE(GetMachineDomain_osx(workgroup));
    EXPECT_EQ(m_trace.Count("SCDynamicStoreCreate failed"), 1u);
}

TEST_F(SystemInfoTest, FullPathForPidIsCanonical) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.Path() / "real/bin");
    dir.Write("real/bin/tool", "#!/bin/sh\n");
    std::filesystem::create_directory_symlink(dir.Path() / "real", dir.Path() / "link");
    // The path goes through a link and holds both ".." and ".", so link/bin/../bin/./tool has to
    // come out as real/bin/tool.
    m_fake->SetExecutablePath(100, (dir.Path() / "link/bin/../bin/./tool").string());
    // The temporary directory may itself lie behind a link, so the expected path is resolved as
    // well.
    const std::string canonicalDir = std::filesystem::canonical(dir.Path() / "real/bin").string();

    std::string name, directory;
    EXPECT_EQ(GetFullNameForPID(100, name, directory), 0);
    EXPECT_EQ(name, "tool");
    EXPECT_EQ(directory, canonicalDir);
    std::string path;
    EXPECT_FALSE(GetFullPathForPID(100, path));
    // The directory comes without a slash at its end, so one is added to join it with the name.
    EXPECT_EQ(path, canonicalDir + "/tool");
}

TEST_F(SystemInfoTest, FullPathForPidFailures) {
    test::TempDir dir;
    m_fake->SetExecutablePath(1, "");
    m_fake->SetExecutablePath(2, dir.File("gone"));
    std::string path = "kept";
    // An empty path and a path to a missing file both give EINVAL, and only the trace tells them
    // apart. For an unknown process the system's own error is passed on. In all three cases the
    // caller's text stays.
    auto ec = GetFullPathForPID(1, path);
    EXPECT_EQ(ec.value(), EINVAL);
    EXPECT_EQ(m_trace.Count("Empty exec_path"), 1u);
    ec = GetFullPathForPID(2, path);
    EXPECT_EQ(ec.value(), EINVAL);
    EXPECT_EQ(m_trace.Count("resolving path " + dir.File("gone")), 1u);
    ec = GetFullPathForPID(3, path);  // the process cannot be looked at
    EXPECT_EQ(ec, boost::system::error_code(ESRCH, boost::system::system_category()));
    EXPECT_EQ(path, "kept");
}

TEST_F(SystemInfoTest, OwnPathIsCachedAsFirstFilled) {
    test::TempDir dir;
    const std::string exe = dir.Write("agent", "x");
    m_fake->SetExecutablePath(::getpid(), exe);
    std::string path;
    EXPECT_FALSE(GetPathForCurrentPID_dsk(path));
    EXPECT_EQ(path, std::filesystem::canonical(exe).string());
    std::filesystem::remove(exe);
    path.clear();
    EXPECT_FALSE(GetPathForCurrentPID_dsk(path));  // a filled cache is not tested again
    // The file is gone and can no longer be resolved, so the expected path is built from its
    // directory.
    EXPECT_EQ(path, std::filesystem::canonical(dir.Path()).string() + "/agent");
    EXPECT_EQ(CallsOf("ExecutablePath " + std::to_string(::getpid())), 1u);
}

TEST_F(SystemInfoTest, OwnPathFailureIsReported) {
    std::string path = "x";
    // The fake knows no path for this process. Unlike GetFullPathForPID, this function empties the
    // caller's text on failure.
    EXPECT_TRUE(GetPathForCurrentPID_dsk(path));
    EXPECT_EQ(path, "");
    EXPECT_EQ(m_trace.Count("Failed to get current path or doesn't exist"), 1u);
}

TEST(SystemInfoLinux, OwnPathOnThisMachine) {
    // No fake is installed here, so a path cached earlier must go before the real machine is
    // asked, and the real path must go again afterwards.
    ResetSystemInfoCachesForTest();
    std::string path;
    EXPECT_FALSE(GetPathForCurrentPID_dsk(path));
    EXPECT_EQ(path, std::filesystem::canonical("/proc/self/exe").string());
    std::string other;
    EXPECT_FALSE(GetFullPathForPID(::getppid(), other));
    EXPECT_FALSE(other.empty());
    ResetSystemInfoCachesForTest();
}

TEST(SystemInfoText, ToLowerCase) {
    // Letters outside ASCII are converted too, while ß is already lower case and stays.
    EXPECT_EQ(ToLowerCase("ÄBC Straße ÉCOLE ΑΒΓ"), "äbc straße école αβγ");
    EXPECT_EQ(ToLowerCase("MixedCase123"), "mixedcase123");
    // 0xc3 starts a two-byte character whose second byte is missing. One such error empties the
    // whole result, not just the bad part.
    EXPECT_EQ(ToLowerCase("bad\xc3"), "");
    EXPECT_EQ(ToLowerCase(""), "");
}

TEST(SystemInfoText, GenerateUuidIsRandomVersionFour) {
    // 8-4-4-4-12 lower-case hexadecimal digits, version 4, RFC 4122 variant.
    auto wellFormed = [](const std::string& uuid) {
        // The version digit stands at 14 and the variant digit at 19. The variant's top bits are
        // 10, so that digit runs from binary 1000 to 1011: 8, 9, a or b. Testing the length first
        // keeps both indexes in range.
        if (uuid.size() != 36 || uuid[14] != '4' || std::string("89ab").find(uuid[19]) == std::string::npos)
            return false;
        for (std::size_t i = 0; i < uuid.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            // This one comparison refuses both a missing dash and a dash in the wrong place.
            if (dash != (uuid[i] == '-')) return false;
            if (!dash && std::string("0123456789abcdef").find(uuid[i]) == std::string::npos) return false;
        }
        return true;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string uuid = GenerateUUID();
        EXPECT_TRUE(wellFormed(uuid)) << uuid;
        seen.insert(uuid);
    }
    // Version four leaves 122 random bits, so a repeat among 50 points to a broken generator and
    // not to chance.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(SystemInfoText, Utf8ToWString) {
    // The four characters take 1, 2, 3 and 4 bytes in UTF-8. The last fits into one wchar_t
    // because that type has 32 bits on Linux.
    EXPECT_EQ(Utf8ToWString("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), std::wstring(L"a\u00e9\u20ac\U0001F600"));
    EXPECT_EQ(Utf8ToWString(""), L"");
    // 0xff cannot stand anywhere in UTF-8, whereas e2 82 is a valid start of a three-byte
    // character that ends too early, hence the two exception types.
    EXPECT_THROW(Utf8ToWString("a\xff"), utf8::invalid_utf8);
    EXPECT_THROW(Utf8ToWString("a\xe2\x82"), utf8::not_enough_room);
}

TEST(SystemInfoPaths, DataDirectoryIsUnderTheRoot) {
    platform::SetPathResolver(std::make_shared<platform::FixedRootPathResolver>("/tmp/veyra-root"));
    EXPECT_EQ(GetApplicationDataDirectory(), "/tmp/veyra-root/Library/Application Support/Orvalle Veyr Agent");
    // Later tests in this process would otherwise get paths under this root.
    platform::SetPathResolver(nullptr);
}

}  // namespace
}  // namespace veyra::util
