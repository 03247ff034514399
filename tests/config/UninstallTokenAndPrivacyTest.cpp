/*
 * Exercises the uninstall token and the reporting privacy level against a real preference file.
 * The token test stores a hash and a salt, reads the raw plist to see that neither appears in
 * plain text, reads both back through the coordinator and then deletes them. The privacy test
 * pushes setting texts in as configuration, reads the level each one gives, and checks the
 * suppression of single values separately, with the level passed in.
 */
#include <gtest/gtest.h>

#include "ConfigTestFixture.h"
#include "config/UninstallTokenAndPrivacy.h"

namespace veyra::config {
namespace {

using test::ConfigTestBase;

class UninstallTokenAndPrivacyTest : public ConfigTestBase {};

TEST_F(UninstallTokenAndPrivacyTest, TokenIsStoredObfuscatedAndRemoved) {
    EXPECT_FALSE(UninstallTokenExists());
    ASSERT_TRUE(SetUninstallToken("hash-text-1", "salt-text-1"));
    EXPECT_TRUE(UninstallTokenExists());
    const std::string file = veyra::test::ReadFile(m_plist);
    EXPECT_NE(file.find("<key>wdvut</key>"), std::string::npos);
    EXPECT_NE(file.find("<key>wdvuts</key>"), std::string::npos);
    EXPECT_EQ(file.find("hash-text-1"), std::string::npos);
    EXPECT_EQ(file.find("salt-text-1"), std::string::npos);
    auto coordinator = ConfigCoordinator::GetInstance();
    std::string value;
    // The result converts to false on success, so ASSERT_FALSE is the success check here.
    ASSERT_FALSE(coordinator->GetObfuscatedConfig("wdvut", test::kTestMachineUuid, value));
    EXPECT_EQ(value, "hash-text-1");
    ASSERT_FALSE(coordinator->GetObfuscatedConfig("wdvuts", test::kTestMachineUuid, value));
    EXPECT_EQ(value, "salt-text-1");
    EXPECT_TRUE(DeleteUninstallToken());
    EXPECT_FALSE(UninstallTokenExists());
    // The salt has a key of its own, so its removal is checked apart from the token's.
    EXPECT_FALSE(HasPreference("wdvuts"));
}

TEST_F(UninstallTokenAndPrivacyTest, PrivacyLevels) {
    // Case is ignored but spaces are not trimmed: "none" gives NONE while " NONE" gives ALL.
    // Missing, empty and unmatched texts also end at ALL, the strictest level.
    const struct {
        const char* text;  // null: no setting at all
        ReportingPrivacySetting level;
    } cases[] = {{nullptr, ALL},
                 {"none", NONE},
                 {" NONE", ALL},
                 {"users_and_groups", USERS_AND_GROUPS},
                 {"USERS_GROUPS_CLIENT_IPS", USERS_GROUPS_CLIENT_IPS},
                 {"ALL", ALL},
                 {"NONE ", ALL},
                 {"", ALL}};
    auto coordinator = ConfigCoordinator::GetInstance();
    for (const auto& c : cases) {
        coordinator->SetConfigsFromTolk(c.text ? std::map<std::string, std::string>{{"privacySetting", c.text}}
                                               : std::map<std::string, std::string>{},
                                        false);
        EXPECT_EQ(GetReportingPrivacySetting(), c.level) << (c.text ? c.text : "(none)");
    }
    EXPECT_FALSE(IsReportingAllowed(ALL));
    EXPECT_TRUE(IsReportingAllowed(USERS_AND_GROUPS));
    EXPECT_TRUE(IsReportingAllowed(NONE));

    // Kinds: user name, device name, client address, city, and one the core never passes.
    const int kinds[] = {ePrivacyUserName, 1, ePrivacyDeviceName, ePrivacyClientAddress, ePrivacyCity, 7};
    // Column i of suppressed belongs to kinds[i]. Kind 7 is hidden at ALL but passes at
    // USERS_GROUPS_CLIENT_IPS.
    const struct {
        ReportingPrivacySetting level;
        bool suppressed[6];
    } table[] = {{ALL, {true, true, true, true, true, true}},
                 {USERS_AND_GROUPS, {true, true, true, false, false, false}},
                 {USERS_GROUPS_CLIENT_IPS, {true, true, true, true, true, false}},
                 {NONE, {false, false, false, false, false, false}}};
    for (const auto& row : table) {
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(ApplyPrivacySetting(kinds[i], "alice", row.level), row.suppressed[i] ? "Suppressed" : "alice")
                << row.level << " kind " << kinds[i];
        }
    }
}

}  // namespace
}  // namespace veyra::config
