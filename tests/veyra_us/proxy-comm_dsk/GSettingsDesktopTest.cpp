// The desktop's GNOME proxy setting through gsettings in a private session (a private D-Bus
// session bus and GSettings' keyfile backend in a folder of the test, never the machine's own
// settings): reading and writing, values that need quoting, the write as another user, and the
// proxy comm switching the session to the local PAC URL and back exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "linux/desktopproxy/GSettingsDesktopProxy.h"
#include "tests/veyra_us/proxy-comm_dsk/ProxyCommFixture.h"
#include "util/crypto_us/Hashing.h"
#include "veyra_us/proxy-comm_dsk/SavedProxySettings.h"

namespace veyra::test {
namespace {

namespace fs = std::filesystem;
using platform::DesktopProxyState;

// Without the schema gsettings has no org.gnome.system.proxy keys to work on, so the tool alone is
// not enough for these tests.
bool GSettingsAvailable() {
    return fs::exists("/usr/bin/gsettings") &&
           fs::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml");
}

// A session of the given account whose settings live in the folder.
platform::DesktopSessionLocator PrivateSession(const std::string& home, uint32_t uid, uint32_t gid) {
    // The lambda keeps its own copies of the folder and ids, so the locator stays usable after
    // this call returns. Only "ann" has a session; any other name gives nullopt, which the tests
    // use as the case of a user without a desktop session.
    return [home, uid, gid](const std::string& user) -> std::optional<platform::DesktopSession> {
        if (user != "ann") return std::nullopt;
        platform::DesktopSession session;
        session.uid = uid;
        session.gid = gid;
        // The keyfile backend stores settings in a plain file below XDG_CONFIG_HOME, so pointing
        // that variable and HOME into the test's folder keeps the real user's settings out of both
        // reads and writes.
        session.environment = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "GSETTINGS_BACKEND=keyfile",
                               "PATH=/usr/bin:/bin"};
        // The session's environment is listed in full here, so the bus address of the test process
        // has to be passed on explicitly. If the process has none, the entry is left out rather
        // than set empty.
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            session.environment.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
        return session;
    };
}

class GSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test calls gsettings where
        // it is not installed.
        if (!GSettingsAvailable())
            GTEST_SKIP() << "[needs package] libglib2.0-bin and gsettings-desktop-schemas (gsettings, the "
                            "org.gnome.system.proxy schema)";
    }
    // GoogleTest builds a new fixture object for each test, so each one starts with an empty
    // settings folder.
    TempDir home;
};

TEST_F(GSettingsTest, ReadsAndWritesTheSessionsSettingWithQuotedValues) {
    platform::GSettingsDesktopProxy desktop(PrivateSession(home.Path().string(), ::geteuid(), ::getegid()));
    DesktopProxyState state;
    ASSERT_TRUE(desktop.Read("ann", state));
    // Nothing has been written to the new folder yet, so this answer comes from the schema's
    // defaults.
    EXPECT_EQ(state, (DesktopProxyState{"none", ""}));
    EXPECT_FALSE(desktop.Read("nobody-here", state));
    // The first URL holds a single quote, double quotes and a backslash, so it survives only if
    // writing and parsing agree on quoting. The second value must clear the URL left by the first,
    // and the third must keep a URL although the mode is "none".
    for (const DesktopProxyState& value : {DesktopProxyState{"auto", "http://pac.example/it's \"a\" \\ pac.pac"},
                                           DesktopProxyState{"manual", ""}, DesktopProxyState{"none", "http://x/y"}}) {
        // Write reports failure with a value that tests as true, so ASSERT_FALSE means the write
        // succeeded.
        ASSERT_FALSE(desktop.Write("ann", value));
        ASSERT_TRUE(desktop.Read("ann", state));
        EXPECT_EQ(state, value);
    }
    // The file's presence shows that the writes went to the keyfile backend in the test's folder
    // and not to another settings store.
    EXPECT_TRUE(fs::exists(home.Path() / "config/glib-2.0/settings/keyfile"));
    EXPECT_TRUE(desktop.Write("nobody-here", {"none", ""}));
}

TEST_F(GSettingsTest, WritesAsTheSessionsUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] to change to another user";
    const std::string userHome = home / "nobody";
    fs::create_directories(userHome);
    // The account with id 65534 must own its home to create the config folders there, and the
    // folder above needs mode 0755 so that this account can pass through it.
    ASSERT_EQ(::chown(userHome.c_str(), 65534, 65534), 0);
    ::chmod(home.Path().c_str(), 0755);
    platform::GSettingsDesktopProxy desktop(PrivateSession(userHome, 65534, 65534));
    ASSERT_FALSE(desktop.Write("ann", {"auto", "http://pac.example/n.pac"}));
    struct stat info {};
    ASSERT_EQ(::stat((userHome + "/config/glib-2.0/settings/keyfile").c_str(), &info), 0);
    // A write carried out as root would leave the file with owner 0, so the owner tells which user
    // really ran it.
    EXPECT_EQ(info.st_uid, 65534u);
    DesktopProxyState state;
    ASSERT_TRUE(desktop.Read("ann", state));
    EXPECT_EQ(state.autoconfigUrl, "http://pac.example/n.pac");
}

TEST(GVariantTextTest, QuotingAndParsing) {
    // Inside single quotes both the quote and the backslash need a backslash before them: a'b\c
    // becomes 'a\'b\\c'.
    EXPECT_EQ(platform::GVariantStringText("a'b\\c"), "'a\\'b\\\\c'");
    EXPECT_EQ(platform::ParseGVariantString("'auto'\n"), "auto");
    // GVariant text uses double quotes when the string itself holds a single quote, so the parser
    // must accept both forms. The line end that gsettings prints after the value is not part of
    // it.
    EXPECT_EQ(platform::ParseGVariantString("\"it's\"\n"), "it's");
    EXPECT_EQ(platform::ParseGVariantString("'a\\'b'"), "a'b");
    // Text without quotes is not a GVariant string and is refused instead of being taken as it
    // stands.
    EXPECT_FALSE(platform::ParseGVariantString("auto"));
    EXPECT_FALSE(platform::ParseGVariantString(""));
}

TEST_F(GSettingsTest, ProxyCommSwitchesThePrivateSessionAndBackExactly) {
    TempDir dir;
    auto store = std::make_shared<platform::FileProxySettingsStore>(dir / "network-proxies.json");
    platform::SetProxySettingsStore(store);
    auto desktop = std::make_shared<platform::GSettingsDesktopProxy>(
        PrivateSession(home.Path().string(), ::geteuid(), ::getegid()));
    platform::SetDesktopProxySettings(desktop);
    // The folder has to exist before the proxy comm starts, and a file left there by an earlier
    // run must not influence this one.
    fs::create_directories(fs::path(GetAPCFilePath()).parent_path());
    fs::remove(GetAPCFilePath());
    auto peers = std::make_shared<TestPeers>();
    auto tunnel = std::make_shared<TestTunnel>();
    // The states include "none" with a URL still stored: restoring the mode alone would pass for
    // the others without a URL but lose this one's address.
    for (const DesktopProxyState& before : {DesktopProxyState{"none", ""}, DesktopProxyState{"manual", ""},
                                            DesktopProxyState{"auto", "http://pac.example/corp.pac"},
                                            DesktopProxyState{"none", "http://pac.example/old.pac"}}) {
        SCOPED_TRACE(before.mode + " " + before.autoconfigUrl);
        ASSERT_FALSE(desktop->Write("ann", before));
        auto proxy = std::static_pointer_cast<ProxyCommImpl_dsk>(ProxyComm_dsk::CreateInstance(peers->pool, peers));
        proxy->SetUpstreamAddress("127.0.0.2");
        proxy->Start(nullptr, 5, tunnel);
        // Start returns before the proxy is necessarily up, so the desktop setting is only
        // compared once IsRunning says so.
        ASSERT_TRUE(WaitUntil([&] { return proxy->IsRunning(); })) << proxy->GetLastErrorMessage();
        std::string digest;
        // The expected PAC URL is built from the port and the SHA-256 of the six bytes "etag-1",
        // so the port can only be filled in after the start.
        ASSERT_FALSE(util::crypto::GetSHA256ForBuffer({'e', 't', 'a', 'g', '-', '1'}, digest));
        DesktopProxyState now;
        ASSERT_TRUE(desktop->Read("ann", now));
        EXPECT_EQ(now, (DesktopProxyState{"auto", LocalPacUrl(proxy->LocalProxyPort(), digest)}));
        // The setting is read right after Stop with no waiting, so the earlier state must be back
        // by the time Stop(true) returns.
        proxy->Stop(true);
        ASSERT_TRUE(desktop->Read("ann", now));
        EXPECT_EQ(now, before);
    }
    peers->etagHandler.reset();
    peers->pool->Stop();
    // Both settings objects are shared by the whole process and work on folders that vanish with
    // this test, so they are taken out before the next test can use them.
    platform::SetProxySettingsStore(nullptr);
    platform::SetDesktopProxySettings(nullptr);
}

}  // namespace
}  // namespace veyra::test
