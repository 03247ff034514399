/*
 * Runs the in-tunnel adapters against the real system instead of fakes. One test changes the owner
 * and mode of a real file and watches when preferences are handed out; the others start real child
 * processes and check what arrives and what is returned.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/ChildProcesses.h"
#include "util/preferences_us/Preferences.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelAdapters.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelFakes.h"

namespace veyra::openvpn {
namespace {

// The value itself sits in an in-memory store. The file only supplies the owner and mode that
// decide whether the value may be used.
TEST(AdaptersTest, IdentityOverridesOnlyFromARootOwnedFileAndLogged) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] to own the file";
    const std::string path =
        (std::filesystem::temp_directory_path() / ("intunnel-prefs-" + std::to_string(::getpid()))).string();
    { std::ofstream(path) << "x"; }
    util::Preferences::s_useInMemory = true;
    auto preferences = util::Preferences::Create(util::kVeyraAppKey);
    ASSERT_TRUE(preferences);
    ASSERT_TRUE(preferences->SetPref(util::kVeyraAppKey, "whoamiResponse", "e30="));
    auto diagnostics = std::make_shared<fakes::RecordingDiagnostics>();
    RootOwnedPreferences root(preferences, path, diagnostics);

    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(root.GetString("whoamiResponse"), "e30=");
    EXPECT_EQ(diagnostics->Lines(), std::vector<std::string>{"Using whoamiResponse from the root-owned preferences"});
    // Once others can write the file the value is withheld. The same object answered a moment ago,
    // so the check is made at each read.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(root.GetString("whoamiResponse"), "");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // The mode is back to 0600 first, so the foreign owner alone causes the refusal.
    ASSERT_EQ(::chown(path.c_str(), 65534, 0), 0);
    EXPECT_EQ(root.GetString("whoamiResponse"), "");
    EXPECT_EQ(RootOwnedPreferences(preferences, "", diagnostics).GetString("whoamiResponse"), "");
    std::filesystem::remove(path);
}

// After the script text, sh takes the next argument as $0 and the one after it as $1, which is how
// the text with shell characters comes back.
TEST(AdaptersTest, LauncherPassesTheArgumentVectorAndEnvironmentWithoutAShell) {
    const std::string out =
        (std::filesystem::temp_directory_path() / ("intunnel-launch-" + std::to_string(::getpid()))).string();
    auto launcher = MakeProgramLauncher();
    // The argument with shell characters arrives as one argument, unexpanded.
    EXPECT_EQ(
        launcher->RunAndWait({"/bin/sh", "-c", "printf '%s|%s' \"$SPEEDTEST_TOKEN\" \"$1\" > " + out, "sh", "$(id);x"},
                             {{"SPEEDTEST_TOKEN", "tok en"}}),
        0);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "tok en|$(id);x");
    std::filesystem::remove(out);
    // A program that cannot be started gives -1.
    EXPECT_EQ(launcher->RunAndWait({"/nonexistent/veyrad", "--speedtest"}, {}), -1);
}

// A child whose end cannot be waited for (the kernel reaped it) is a failure, never a success.
TEST(AdaptersTest, LaunchWhoseStatusIsUnknownIsAFailure) {
    int status = 0;
    {
        // While child signals are ignored the kernel discards the exit status, so waiting for the
        // child finds nothing.
        const veyra::test::IgnoredChildSignal ignored;
        ASSERT_TRUE(ignored.Set());
        status = MakeProgramLauncher()->RunAndWait({"/bin/false"}, {});
    }
    EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace veyra::openvpn
