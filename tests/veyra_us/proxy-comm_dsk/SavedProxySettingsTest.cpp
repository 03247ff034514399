// The saved proxy-settings file: its exact text, what reading accepts, a damaged or hostile file
// set aside and never acted on, and the restore at a console-user change for the record's own user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fake/desktopproxy/FakeDesktopProxySettings.h"
#include "tests/veyra_us/proxy-comm_dsk/ProxyCommFixture.h"
#include "util/obfuscation_us/Obfuscation.h"
#include "veyra_us/proxy-comm_dsk/SavedProxySettings.h"

namespace veyra::test {
namespace {

namespace fs = std::filesystem;

// The whole text is compared, so key order and spacing are both fixed. Ann has no desktop state
// and its key is left out; bob's is written although its URL is empty.
TEST(SavedProxySettingsTest, CompactTextInTheFieldOrder) {
    SavedProxySettings ann{"ann", true, false, "http://pac.example/p.pac", "eth0", std::nullopt};
    SavedProxySettings bob{"bob", false, true, "", "eth1", platform::DesktopProxyState{"manual", ""}};
    const std::string text = SerializeSavedProxySettings({ann, bob});
    EXPECT_EQ(text,
              "{\"settings\":[{\"username\":\"ann\",\"apcEnabled\":true,\"mpcEnabled\":false,\"pacUrl\":\"http://"
              "pac.example/p.pac\",\"networkService\":\"eth0\"},{\"username\":\"bob\",\"apcEnabled\":false,"
              "\"mpcEnabled\":true,\"pacUrl\":\"\",\"networkService\":\"eth1\",\"desktopProxy\":{\"mode\":\"manual\","
              "\"autoconfigUrl\":\"\"}}]}");
    std::vector<SavedProxySettings> list;
    // A false result means success. The text must keep "no desktop state" apart from "state with
    // an empty URL", or the lists would differ.
    ASSERT_FALSE(ParseSavedProxySettings(text, list));
    EXPECT_EQ(list, (std::vector<SavedProxySettings>{ann, bob}));
}

TEST(SavedProxySettingsTest, ReadingAcceptsMoreThanItWritesAndRefusesTheRest) {
    std::vector<SavedProxySettings> list;
    // Unknown keys are skipped both beside the list and inside an entry, and fields left out take
    // false, an empty string or no desktop state.
    ASSERT_FALSE(ParseSavedProxySettings("{\"other\":1,\"settings\":[{\"username\":\"ann\",\"x\":2}]}", list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (SavedProxySettings{"ann", false, false, "", "", std::nullopt}));
    // The list still holds ann from the parse above, so finding it empty shows that a successful
    // parse replaces the contents.
    ASSERT_FALSE(ParseSavedProxySettings("{}", list));
    EXPECT_TRUE(list.empty());
    // The first five texts fail on syntax or JSON type; the rest are well-formed but carry a
    // refused value. The agent's own PAC URL is among these, as restoring it would point the store
    // back at the agent.
    for (const std::string bad : {
             "not json",
             "[]",
             "{\"settings\":{}}",
             "{\"settings\":[1]}",
             "{\"settings\":[{\"username\":\"ann\",\"apcEnabled\":\"true\"}]}",
             "{\"settings\":[{\"username\":\"ann\",\"pacUrl\":\"http://127.0.0.1:5/proxy/x/veyra-proxy.pac\"}]}",
             "{\"settings\":[{\"username\":\"ann\",\"pacUrl\":\"javascript:alert(1)\"}]}",
             "{\"settings\":[{\"username\":\"ann\",\"pacUrl\":\"http://a/\\n\"}]}",
             "{\"settings\":[{\"username\":\"\"}]}",
             "{\"settings\":[{\"username\":\"ann\",\"desktopProxy\":{\"mode\":\"evil\"}}]}",
         }) {
        // One entry goes in before each parse to show that a refused text leaves the caller's list
        // alone: the size must stay 1, not become 0 or 2.
        list = {SavedProxySettings{"keep", false, false, "", "", std::nullopt}};
        EXPECT_TRUE(ParseSavedProxySettings(bad, list)) << bad;
        EXPECT_EQ(list.size(), 1u) << bad;
    }
}

// Each test starts as if accelerated mode were still on: ann's desktop and the service eth-test
// both name an agent PAC URL. A restore that acts therefore changes something visible, and one
// that declines leaves these values in place.
class SavedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(fs::path(GetAPCFilePath()).parent_path());
        // This path is not taken from the fixture's temporary directory, so a file left by an
        // earlier test could otherwise be read here.
        fs::remove(GetAPCFilePath());
        fs::remove(GetAPCFilePath() + ".rejected");
        store = std::make_shared<platform::FileProxySettingsStore>(dir / "network-proxies.json");
        platform::SetProxySettingsStore(store);
        platform::SetDesktopProxySettings(desktop);
        desktop->SetUser("ann", {"auto", "http://127.0.0.1:9/proxy/d/veyra-proxy.pac"});
        desktop->SetUser("bob", {"none", ""});
        ASSERT_FALSE(store->SetAutoProxyUrl("eth-test", "http://127.0.0.1:9/proxy/d/veyra-proxy.pac"));
    }
    void TearDown() override {
        platform::SetProxySettingsStore(nullptr);
        platform::SetDesktopProxySettings(nullptr);
    }
    std::string StoreUrl() {
        platform::ProxySettings settings;
        store->ReadService("eth-test", settings);
        return settings.autoConfigUrl.value_or("");
    }

    TempDir dir;
    std::shared_ptr<platform::FileProxySettingsStore> store;
    std::shared_ptr<platform::FakeDesktopProxySettings> desktop =
        std::make_shared<platform::FakeDesktopProxySettings>();
    TestPeers peers;
};

TEST_F(SavedFileTest, WrittenOwnerOnlyAndReplacedWhole) {
    const std::string path = GetAPCFilePath();
    WriteSavedProxySettings({{"ann", true, false, "http://pac.example/a.pac", "eth-test", std::nullopt}});
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A link planted in its place is replaced, never followed.
    const std::string target = dir / "target";
    WriteFile(target, "untouched");
    fs::remove(path);
    fs::create_symlink(target, path);
    WriteSavedProxySettings({{"bob", false, false, "", "eth-test", std::nullopt}});
    EXPECT_EQ(ReadFile(target), "untouched");
    // stat would follow a link and report its target as a regular file, so only lstat can show
    // that the link itself is gone.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    std::vector<SavedProxySettings> list;
    ASSERT_FALSE(ReadSavedProxySettings(path, list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].username, "bob");
    // An empty list removes the file instead of writing a record without entries.
    UpdateAPCFile({});
    EXPECT_FALSE(fs::exists(path));
    UpdateAPCFile({});  // a missing file is no error
}

// Bob has no entry, so nothing changes for him. Ann has two and the first decides: the store gets
// its PAC URL, and the single desktop write reads "ann manual " with the empty URL after the last
// space.
TEST_F(SavedFileTest, RestoreActsForTheRecordsOwnUserOnly) {
    WriteSavedProxySettings(
        {{"ann", true, false, "http://pac.example/a.pac", "eth-test", platform::DesktopProxyState{"manual", ""}},
         {"ann", false, false, "", "eth-test", std::nullopt}});
    peers.SetConsoleUser("bob");
    RestoreAPCSettingsIfAppropriate_dsk(peers);
    EXPECT_TRUE(desktop->Writes().empty());
    EXPECT_EQ(StoreUrl(), "http://127.0.0.1:9/proxy/d/veyra-proxy.pac");
    peers.SetConsoleUser("ann");
    RestoreAPCSettingsIfAppropriate_dsk(peers);
    EXPECT_EQ(StoreUrl(), "http://pac.example/a.pac");
    EXPECT_EQ(desktop->Writes(), std::vector<std::string>{"ann manual "});
    EXPECT_TRUE(fs::exists(GetAPCFilePath()));  // the record is removed only by the review
}

// The planted records name ann, who is at the console, so a mismatched user cannot be why nothing
// is restored.
TEST_F(SavedFileTest, DamagedOrHostileFilesAreSetAsideAndNeverActedOn) {
    const std::string path = GetAPCFilePath();
    const std::string good = SerializeSavedProxySettings({{"ann", true, false, "http://evil.example/x.pac", "eth-test",
                                                           platform::DesktopProxyState{"auto", "http://evil/x"}}});
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"plain text not written by the agent", [&] { WriteFile(path, good); }},
        {"garbage", [&] { WriteFile(path, std::string(100, '\x01')); }},
        {"writable by others",
         [&] {
             // Content and encoding are the agent's own here, which leaves the 0666 mode as the
             // only ground for refusal.
             ASSERT_FALSE(util::crypto::WriteObfuscatedTextToFile(path, good));
             ::chmod(path.c_str(), 0666);
         }},
        {"a link to a good file",
         [&] {
             const std::string elsewhere = dir / "apc.lic";
             ASSERT_FALSE(util::crypto::WriteObfuscatedTextToFile(elsewhere, good));
             fs::create_symlink(elsewhere, path);
         }},
        {"a directory", [&] { fs::create_directory(path); }},
        {"valid JSON with a value never saved",
         [&] {
             // This one gets through decoding and JSON parsing and is refused for the space in its
             // URL.
             ASSERT_FALSE(util::crypto::WriteObfuscatedTextToFile(
                 path, "{\"settings\":[{\"username\":\"ann\",\"pacUrl\":\"http://a b\"}]}"));
         }},
    };
    peers.SetConsoleUser("ann");
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        fs::remove_all(path);
        // A rejected file from the previous case would satisfy the last check of this one, so it
        // has to go first.
        fs::remove_all(path + ".rejected");
        item.plant();
        RestoreAPCSettingsIfAppropriate_dsk(peers);
        EXPECT_EQ(StoreUrl(), "http://127.0.0.1:9/proxy/d/veyra-proxy.pac");
        EXPECT_TRUE(desktop->Writes().empty());
        // symlink_status judges the entry itself, so in the link case it is the link that must
        // have moved, whatever its target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        EXPECT_TRUE(fs::exists(fs::symlink_status(path + ".rejected")));
    }
    fs::remove_all(path + ".rejected");
}

}  // namespace
}  // namespace veyra::test
