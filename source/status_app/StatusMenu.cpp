/*
 * Works out what the status icon and menu show and what a click on the agent item leads to.
 * RefreshStatusMenu updates a menu state that the caller keeps between calls, while the other
 * functions derive their result from their arguments alone. Nothing here draws or sends anything.
 */
#include "status_app/StatusMenu.h"

#include <algorithm>

#include "text/AsciiText.h"

namespace veyra::statusapp {

std::string IconImageName(ConnStatusIcon icon, bool darkTheme) {
    // Doubles as the fallback for icon values the switch does not name. An open icon on a dark
    // theme gives "mb_dark_open".
    const char* kind = "disconnected";
    switch (icon) {
        case status::eIconConnected:
            kind = "connected";
            break;
        case status::eIconPassive:
            kind = "passive";
            break;
        case status::eIconOpen:
            kind = "open";
            break;
        case status::eIconDisconnected:
            break;
    }
    return std::string(darkTheme ? "mb_dark_" : "mb_light_") + kind;
}

// Matches "dark" anywhere in the name, so "Yaru-dark" counts as dark.
bool ThemeNameIsDark(const std::string& themeName) { return ascii::ContainsNoCase(themeName, "dark"); }

namespace {

// "true" shows the disabling title, "false" the enabling one, empty hides; other texts change nothing.
void ApplyModeText(const std::string& text, const char* disableTitle, const char* enableTitle, MenuItemState& item) {
    if (text.empty()) {
        item.hidden = true;
    } else if (text == "true") {
        item.hidden = false;
        item.title = disableTitle;
    } else if (text == "false") {
        item.hidden = false;
        item.title = enableTitle;
    }
}

}  // namespace

bool RefreshStatusMenu(const status::VeyraStatus& status, const status::SettingsUsedByUI& settings,
                       bool currentlyDisabled, StatusMenuState& menu) {
    const int64_t cs = status.connectionStatus;
    const ConnStatusIcon icon = status::IconKindFor(cs);
    // Compared before the new icon is stored, since the result tells the caller whether the icon
    // differs from the last refresh.
    const bool iconChanged = icon != menu.icon;
    menu.icon = icon;
    if (cs == 3) {
        // The item needs both a reported mode and the user's permission; without either it is
        // hidden whatever the text says.
        if (status.ZTNAActive.empty() || !settings.Allows(status::eAllowUserDisableZTNA))
            menu.ztna.hidden = true;
        else
            ApplyModeText(status.ZTNAActive, "Disable ZTNA", "Enable ZTNA", menu.ztna);
        ApplyModeText(status.acceleratedModeActive, "Disable Accelerated Mode", "Enable Accelerated Mode",
                      menu.acceleratedMode);
        // Must follow both item updates, because the separator is shown as long as at least one of
        // them is visible.
        menu.separatorHidden = menu.ztna.hidden && menu.acceleratedMode.hidden;
    } else {
        menu.acceleratedMode.hidden = true;
        menu.ztna.hidden = true;
        menu.separatorHidden = true;
    }
    menu.agent.hidden = !(settings.Allows(status::eAllowUserDisable) && cs != 6);
    // A hidden item keeps its old title, which is set again on the refresh that shows it.
    if (!menu.agent.hidden)
        menu.agent.title = currentlyDisabled ? "Enable Orvalle Veyr Agent" : "Disable Orvalle Veyr Agent";
    menu.agent.enabled = cs != 12;
    return iconChanged;
}

// Three outcomes: empty text gives no value, "true" gives true, and other text, such as "false",
// gives false.
std::optional<bool> ToggleForModeText(const std::string& activeText) {
    if (activeText.empty()) return std::nullopt;
    return activeText == "true";
}

AgentMenuDecision DecideAgentMenuAction(bool currentlyDisabled, const status::SettingsUsedByUI& settings) {
    AgentMenuDecision decision;
    if (currentlyDisabled) return decision;  // re-enabling never asks for a reason
    // An absent list is treated like an empty one, so both disable without a question.
    const auto reasons = settings.disableReasons.value_or(std::vector<std::string>{});
    if (reasons.empty()) {
        decision.disable = true;
        return decision;
    }
    decision.kind = AgentMenuDecision::eAskReason;
    decision.disable = true;
    // The configured reasons travel with the decision, so the caller can offer them without
    // reading the settings again.
    decision.reasons = reasons;
    return decision;
}

}  // namespace veyra::statusapp
