/*
 * Checks how the agent's status, the settings and the disabled flag turn into the tray menu, and
 * what a click on an item should do. Status and Settings build the inputs, RefreshStatusMenu
 * writes them into a StatusMenuState, and the tests read the items back. The refresh works on an
 * existing state and can keep an item from the previous call, so the order of refreshes on one
 * menu matters. The decision functions for clicks are tested directly, without a menu.
 */
#include <gtest/gtest.h>

#include "status_app/StatusMenu.h"

namespace veyra::statusapp {
namespace {

// The mode texts default to empty, which hides the accelerated mode item in the table below.
status::VeyraStatus Status(int64_t cs, std::string am = "", std::string ztna = "") {
    status::VeyraStatus s;
    s.connectionStatus = cs;
    s.acceleratedModeActive = std::move(am);
    s.ZTNAActive = std::move(ztna);
    return s;
}

// The reasons are always assigned, so by default the settings hold an empty list rather than no
// list.
status::SettingsUsedByUI Settings(std::vector<bool> permissions, std::vector<std::string> reasons = {}) {
    status::SettingsUsedByUI s;
    s.permissions = std::move(permissions);
    s.disableReasons = std::move(reasons);
    return s;
}

TEST(StatusMenuIcon, ImageNamesAndThemes) {
    EXPECT_EQ(IconImageName(status::eIconOpen, true), "mb_dark_open");
    EXPECT_EQ(IconImageName(status::eIconConnected, false), "mb_light_connected");
    EXPECT_EQ(IconImageName(status::eIconDisconnected, false), "mb_light_disconnected");
    // The theme test ignores case: both -dark and -DARK count as dark.
    EXPECT_TRUE(ThemeNameIsDark("Adwaita-dark"));
    EXPECT_TRUE(ThemeNameIsDark("Yaru-DARK"));
    EXPECT_FALSE(ThemeNameIsDark("Adwaita"));
}

// One table row: inputs first, then the expected menu. The permissions are, in order, disabling
// the agent, reconnecting and disabling ZTNA. An expected title is compared only when its item is
// visible, so hidden items carry an empty one.
struct MenuCase {
    const char* name;
    int64_t cs;
    const char* am;
    const char* ztna;
    std::vector<bool> permissions;
    bool disabled;
    // expected
    bool amHidden;
    const char* amTitle;
    bool ztnaHidden;
    const char* ztnaTitle;
    bool separatorHidden;
    bool agentHidden;
    const char* agentTitle;
    bool agentEnabled;
};

// In these rows the separator is hidden exactly when both mode items are. The first permission
// controls the agent item and the third the ZTNA item, while accelerated mode follows its text
// alone: with an empty permission list its item still shows, but the other two do not. Status 6
// hides the agent item even though the permission is given, and status 12 shows it greyed out.
TEST(StatusMenuItems, FollowStatusAndPermissions) {
    const MenuCase cases[] = {
        {"connected, all offered",
         3,
         "true",
         "true",
         {true, true, true},
         false,
         false,
         "Disable Accelerated Mode",
         false,
         "Disable ZTNA",
         false,
         false,
         "Disable Orvalle Veyr Agent",
         true},
        {"connected, ZTNA not permitted",
         3,
         "",
         "true",
         {true, true, false},
         false,
         true,
         "",
         true,
         "",
         true,
         false,
         "Disable Orvalle Veyr Agent",
         true},
        {"connected, enabling titles",
         3,
         "false",
         "false",
         {false, true, true},
         false,
         false,
         "Enable Accelerated Mode",
         false,
         "Enable ZTNA",
         false,
         true,
         "Disable Orvalle Veyr Agent",
         true},
        {"connecting hides the modes",
         2,
         "true",
         "true",
         {true, true, true},
         false,
         true,
         "",
         true,
         "",
         true,
         false,
         "Disable Orvalle Veyr Agent",
         true},
        {"disabled by administrator",
         6,
         "",
         "",
         {true, true, true},
         false,
         true,
         "",
         true,
         "",
         true,
         true,
         "Disable Orvalle Veyr Agent",
         true},
        {"not fully loaded",
         12,
         "",
         "",
         {true, true, true},
         false,
         true,
         "",
         true,
         "",
         true,
         false,
         "Disable Orvalle Veyr Agent",
         false},
        {"disabled by user",
         10,
         "",
         "",
         {true, true, true},
         true,
         true,
         "",
         true,
         "",
         true,
         false,
         "Enable Orvalle Veyr Agent",
         true},
        {"short permission list",
         3,
         "true",
         "true",
         {},
         false,
         false,
         "Disable Accelerated Mode",
         true,
         "",
         false,
         true,
         "Disable Orvalle Veyr Agent",
         true},
    };
    for (const auto& c : cases) {
        // A fresh menu per row, because a refresh may leave an item untouched and a shared menu
        // would carry values from one row to the next.
        StatusMenuState menu;
        RefreshStatusMenu(Status(c.cs, c.am, c.ztna), Settings(c.permissions), c.disabled, menu);
        EXPECT_EQ(menu.acceleratedMode.hidden, c.amHidden) << c.name;
        if (!c.amHidden) {
            EXPECT_EQ(menu.acceleratedMode.title, c.amTitle) << c.name;
        }
        EXPECT_EQ(menu.ztna.hidden, c.ztnaHidden) << c.name;
        if (!c.ztnaHidden) {
            EXPECT_EQ(menu.ztna.title, c.ztnaTitle) << c.name;
        }
        EXPECT_EQ(menu.separatorHidden, c.separatorHidden) << c.name;
        EXPECT_EQ(menu.agent.hidden, c.agentHidden) << c.name;
        if (!c.agentHidden) {
            EXPECT_EQ(menu.agent.title, c.agentTitle) << c.name;
        }
        EXPECT_EQ(menu.agent.enabled, c.agentEnabled) << c.name;
        // Compared with IconKindFor itself, so this checks that the refresh uses that mapping, not
        // that the mapping is right.
        EXPECT_EQ(menu.icon, status::IconKindFor(c.cs)) << c.name;
    }
}

TEST(StatusMenuItems, AnUnknownModeTextLeavesTheItemAsItWas) {
    StatusMenuState menu;
    const auto settings = Settings({true, true, true});
    EXPECT_TRUE(RefreshStatusMenu(Status(3, "true"), settings, false, menu));
    // The false result reports the unreadable text. The visible item and its Disable title are
    // still those of the refresh before.
    EXPECT_FALSE(RefreshStatusMenu(Status(3, "maybe"), settings, false, menu));
    EXPECT_FALSE(menu.acceleratedMode.hidden);
    EXPECT_EQ(menu.acceleratedMode.title, "Disable Accelerated Mode");
    // ...and a click then turns it back on.
    EXPECT_EQ(ToggleForModeText("maybe"), std::optional<bool>(false));
    // The value means disable: true for an active mode, false for one to be switched on. Empty
    // text gives no value, so there is nothing to toggle.
    EXPECT_EQ(ToggleForModeText("true"), std::optional<bool>(true));
    EXPECT_EQ(ToggleForModeText(""), std::nullopt);
}

// A disabled agent is enabled at once, even with a reason configured. An enabled one is disabled
// at once if the reason list is empty; otherwise the decision carries the list, in its configured
// order, for the user to choose from.
TEST(StatusMenuActions, AgentItemReenablesDisablesOrAsksForAReason) {
    auto d = DecideAgentMenuAction(true, Settings({true, true, true}, {"Travel"}));
    EXPECT_EQ(d.kind, AgentMenuDecision::eSendCommand);
    EXPECT_FALSE(d.disable);
    d = DecideAgentMenuAction(false, Settings({true, true, true}));
    EXPECT_EQ(d.kind, AgentMenuDecision::eSendCommand);
    EXPECT_TRUE(d.disable);
    d = DecideAgentMenuAction(false, Settings({true, true, true}, {"Travel", "Meeting"}));
    EXPECT_EQ(d.kind, AgentMenuDecision::eAskReason);
    EXPECT_EQ(d.reasons, (std::vector<std::string>{"Travel", "Meeting"}));
}

}  // namespace
}  // namespace veyra::statusapp
