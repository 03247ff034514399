#include <gtest/gtest.h>

#include "PreferencesFixture.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/preferences_us/InMemoryPreferences.h"
#include "util/preferences_us/Preferences.h"

namespace veyra::util {
namespace {

// The whole text has to match, with case ignored: "enable" is true but "enabled" is not, and
// neither a cut-off word nor a surrounding space is forgiven. Text that matches nothing, the empty
// one included, is false.
TEST(StringToBool, OneRuleForEveryText) {
    const struct {
        const char* text;
        bool expected;
    } cases[] = {{"TRUE", true},   {"true", true},   {"Yes", true},      {"On", true},    {"y", true},
                 {"1", true},      {"T", true},      {"0", false},       {"no", false},   {"", false},
                 {" true", false}, {"true ", false}, {"tru", false},     {"yess", false}, {"false", false},
                 {"enable", true}, {"ENABLE", true}, {"enabled", false}, {"off", false}};
    for (const auto& c : cases) EXPECT_EQ(StringToBool(c.text), c.expected) << "\"" << c.text << "\"";
}

class InMemoryPreferencesTest : public ::testing::Test {
protected:
    void SetUp() override { Preferences::s_useInMemory = true; }
    void TearDown() override { Preferences::s_useInMemory = false; }
};

// The key given to Create selects the instance; the key passed to its methods afterwards plays no
// part, so a value set under "ignored" is found under "another app key".
TEST_F(InMemoryPreferencesTest, OneSharedInstancePerAppKey) {
    auto a = Preferences::Create("in-memory-test-a");
    auto again = Preferences::Create("in-memory-test-a");
    auto b = Preferences::Create("in-memory-test-b");
    EXPECT_EQ(a, again);
    EXPECT_NE(a, b);
    EXPECT_NE(dynamic_cast<InMemoryPreferences*>(a.get()), nullptr);
    ASSERT_TRUE(a->SetPref("ignored", "k", "v"));
    std::string value;
    EXPECT_TRUE(again->GetPref("another app key", "k", value));
    EXPECT_EQ(value, "v");
    EXPECT_FALSE(b->PrefExists("", "k"));
    EXPECT_TRUE(a->Commit("x"));
}

TEST_F(InMemoryPreferencesTest, ValuesAndRemoval) {
    InMemoryPreferences prefs;
    boost::shared_array<uint8_t> bytes(new uint8_t[2]{1, 2});
    // A null array with length 0 is a valid value: the entry exists and reads back with length 0,
    // which differs from an absent key.
    boost::shared_array<uint8_t> none;
    ASSERT_TRUE(prefs.SetPref("", "bytes", bytes, 2));
    ASSERT_TRUE(prefs.SetPref("", "empty", none, 0));
    ASSERT_TRUE(prefs.SetPref("", "n", uint32_t{0}));
    boost::shared_array<uint8_t> out;
    // Starts at a wrong value, so that the 2 and the 0 checked below must have been written by
    // GetPref.
    uint32_t length = 9;
    ASSERT_TRUE(prefs.GetPref("", "bytes", out, length));
    EXPECT_EQ(out.get(), bytes.get());  // kept, not copied
    EXPECT_EQ(length, 2u);
    ASSERT_TRUE(prefs.GetPref("", "empty", out, length));
    EXPECT_EQ(length, 0u);
    std::string text;
    EXPECT_FALSE(prefs.GetPref("", "bytes", text));
    // A number is kept as text, so it can be read as "0" but not as bytes.
    ASSERT_TRUE(prefs.GetPref("", "n", text));
    EXPECT_EQ(text, "0");
    EXPECT_FALSE(prefs.GetPref("", "n", out, length));
    EXPECT_TRUE(prefs.RemovePref("", "n"));
    EXPECT_FALSE(prefs.RemovePref("", "n"));
    EXPECT_FALSE(prefs.PrefExists("", "n"));
}

TEST_F(InMemoryPreferencesTest, ObfuscatedValues) {
    InMemoryPreferences prefs;
    const std::string uuid = "564D0E1B-8E2E-4A6F-9E47-2C1D5B3F7A90";
    // Preset to show that a failed read leaves the caller's text alone.
    std::string value = "kept";
    EXPECT_EQ(Preferences::GetObfuscatedPref(prefs, "", "BCH", uuid, value), MakeErrorCode(eNotFound));
    EXPECT_EQ(value, "kept");
    ASSERT_FALSE(Preferences::SetObfuscatedPref(prefs, "", "BCH", uuid, "0cc175b9c0f1b6a831c399e269772661"));
    std::string stored;
    ASSERT_TRUE(prefs.GetPref("", "BCH", stored));
    EXPECT_EQ(stored.find("0cc175b9"), std::string::npos);
    // Base64 turns each 3 bytes into 4 characters: 48 / 3 * 4 = 64, with no padding.
    EXPECT_EQ(stored.size(), 64u);  // 48 cipher bytes in Base64
    ASSERT_FALSE(Preferences::GetObfuscatedPref(prefs, "", "BCH", uuid, value));
    EXPECT_EQ(value, "0cc175b9c0f1b6a831c399e269772661");
    // Under another machine's key the text does not come back.
    EXPECT_TRUE(Preferences::GetObfuscatedPref(prefs, "", "BCH", "00000000-0000-0000-0000-000000000001", value));
    EXPECT_EQ(value, "0cc175b9c0f1b6a831c399e269772661");
    // The byte 0xff occurs in no valid UTF-8 text.
    EXPECT_EQ(Preferences::SetObfuscatedPref(prefs, "", "BCH", uuid, "bad\xff"), MakeErrorCode(eInvalidParameter));
    // Without a machine key nothing is stored: the value would be as good as in the clear.
    EXPECT_EQ(Preferences::SetObfuscatedPref(prefs, "", "UNT", "", "secret"), MakeErrorCode(eNotFound));
    EXPECT_FALSE(prefs.PrefExists("", "UNT"));
}

TEST_F(PreferencesFileTest, ObfuscatedValuesInTheFile) {
    const std::string uuid = "564D0E1B-8E2E-4A6F-9E47-2C1D5B3F7A90";
    auto prefs = Open();
    ASSERT_FALSE(Preferences::SetObfuscatedPref(*prefs, kVeyraAppKey, "UNT", uuid, "uninstall-token"));
    // Unlike the in-memory store, the file store refuses an app key other than the one it was
    // opened with.
    EXPECT_EQ(Preferences::SetObfuscatedPref(*prefs, "other", "UNT", uuid, "x"), MakeErrorCode(eTunnelInvalidState));
    ASSERT_TRUE(prefs->Commit(kVeyraAppKey));
    EXPECT_EQ(test::ReadFile(m_plist).find("uninstall-token"), std::string::npos);
    std::string value;
    // Read through a new instance, so the value comes from the file and not from what prefs still
    // holds.
    ASSERT_FALSE(Preferences::GetObfuscatedPref(*Open(), kVeyraAppKey, "UNT", uuid, value));
    EXPECT_EQ(value, "uninstall-token");
}

}  // namespace
}  // namespace veyra::util
