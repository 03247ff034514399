// The preferences file on a file system that fills up: a small tmpfs mounted by the test (needs
// root). Values other programs read, the connection status among them, stay current.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "PreferencesFixture.h"
#include "util/preferences_us/PlistFile.h"

namespace veyra::util {
namespace {

const std::string kApp = kVeyraAppKey;

class PreferencesFullDiskTest : public PreferencesFileTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "[needs root] to mount a tmpfs";
        PreferencesFileTest::SetUp();
        ASSERT_EQ(::mount("veyra-test", m_root.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                          "size=128k,mode=0700"),
                  0)
            << std::strerror(errno);
        m_mounted = true;
        std::filesystem::create_directories(m_dataDir);
    }
    void TearDown() override {
        if (m_mounted) ::umount2(m_root.Path().c_str(), MNT_DETACH);
        PreferencesFileTest::TearDown();
    }
    bool Commit(const std::string& key, const std::string& value) {
        auto prefs = Open();
        return prefs->SetPref(kApp, key, value) && prefs->Commit(kApp);
    }
    // Takes every free block of the file system.
    void Fill() {
        std::ofstream filler(m_root.Path() / "filler", std::ios::binary | std::ios::app);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    void Free() { std::filesystem::remove(m_root.Path() / "filler"); }

    bool m_mounted = false;
};

TEST_F(PreferencesFullDiskTest, StatusStaysCurrentAndTheFailedReplacementIsReportedOnce) {
    ASSERT_TRUE(Commit("failOpen", "false"));
    ASSERT_TRUE(Commit("x-connStatus", "Connecting"));
    Fill();

    for (const char* status : {"Connected", "Disabled by User", "Failure mode: closed with a longer name"}) {
        EXPECT_TRUE(Commit("x-connStatus", status)) << status;
        EXPECT_EQ(Text("x-connStatus"), status);
        EXPECT_EQ(Text("failOpen"), "false");
    }
    EXPECT_EQ(m_trace.Count("could not be replaced (No space left on device); it is rewritten in place"), 1u);

    // With room again the file is replaced as usual, and a later shortage is reported anew.
    Free();
    ASSERT_TRUE(Commit("x-connStatus", "Connected"));
    EXPECT_EQ(test::ReadFile(plistfile::LastGoodPath(m_plist)), test::ReadFile(m_plist));
    Fill();
    EXPECT_TRUE(Commit("x-connStatus", "Connecting"));
    EXPECT_EQ(Text("x-connStatus"), "Connecting");
    EXPECT_EQ(m_trace.Count("could not be replaced (No space left on device)"), 2u);
}

}  // namespace
}  // namespace veyra::util
