// A damaged preferences file: the last good copy kept beside it is put back, or, where none exists,
// the agent says loudly that it runs on defaults.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "PreferencesFixture.h"
#include "util/preferences_us/PlistFile.h"

namespace veyra::util {
namespace {

const std::string kRecoveryApp = kVeyraAppKey;

class PreferencesRecoveryTest : public PreferencesFileTest {
protected:
    void Commit(const std::string& key, const std::string& value) {
        auto prefs = Open();
        ASSERT_TRUE(prefs->SetPref(kRecoveryApp, key, value));
        ASSERT_TRUE(prefs->Commit(kRecoveryApp));
    }
    void Damage(const std::string& contents) { std::ofstream(m_plist, std::ios::binary | std::ios::trunc) << contents; }
    std::string LastGood() const { return plistfile::LastGoodPath(m_plist); }
};

TEST_F(PreferencesRecoveryTest, EverySuccessfulSaveKeepsALastGoodCopy) {
    Commit("failOpen", "false");
    Commit("tolkhost", "tolk.corp.test");
    ASSERT_TRUE(std::filesystem::exists(LastGood()));
    EXPECT_EQ(test::ReadFile(LastGood()), test::ReadFile(m_plist));
    struct stat info {};
    ASSERT_EQ(::stat(LastGood().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(PreferencesRecoveryTest, DamagedFileIsReplacedByItsLastGoodCopy) {
    Commit("failOpen", "false");
    Commit("tolkhost", "tolk.corp.test");
    const std::string damaged[] = {"", "garbage", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>fail"};
    for (const std::string& bad : damaged) {
        SCOPED_TRACE(bad);
        m_trace.Sink().Clear();
        Damage(bad);
        // A fail-closed machine stays fail-closed: every reader sees the settings as they were.
        EXPECT_EQ(Text("failOpen"), "false");
        EXPECT_EQ(Text("tolkhost"), "tolk.corp.test");
        EXPECT_EQ(m_trace.Count("The last good preferences were restored"), 1u);
        // The file itself is whole again, for the other programs that read it.
        EXPECT_NE(test::ReadFile(m_plist).find("tolk.corp.test"), std::string::npos);
        // A change made after that goes onto the restored settings.
        Commit("x-connStatus", "Connected");
        EXPECT_EQ(Text("failOpen"), "false");
    }
}

TEST_F(PreferencesRecoveryTest, DamageFoundAtCommitAlsoRestoresTheLastGoodCopy) {
    Commit("failOpen", "false");
    auto prefs = Open();  // read while the file was still good
    Damage("garbage");
    ASSERT_TRUE(prefs->SetPref(kRecoveryApp, "x-connStatus", "Connecting"));
    ASSERT_TRUE(prefs->Commit(kRecoveryApp));
    EXPECT_EQ(Text("failOpen"), "false");
    EXPECT_EQ(Text("x-connStatus"), "Connecting");
}

TEST_F(PreferencesRecoveryTest, WithoutALastGoodCopyTheAgentSaysItRunsOnDefaults) {
    std::filesystem::create_directories(m_dataDir);
    Damage("garbage");
    EXPECT_EQ(Text("failOpen"), "<absent>");
    EXPECT_EQ(m_trace.Count("No last good copy exists: the agent runs on default settings"), 1u);
    EXPECT_EQ(RunningOnDefaultsNotice(), "Settings file damaged - running on default settings");
}

}  // namespace
}  // namespace veyra::util
