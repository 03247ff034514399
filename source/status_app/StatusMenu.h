#pragma once
// The status icon and the run-time items of the status menu as a function of the agent's last
// published status and settings, and what each menu action asks of the agent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "status_us/StatusHolder.h"
#include "status_us/StatusModels.h"

namespace veyra::statusapp {

using status::ConnStatusIcon;

// The image name of a kind in a theme ("mb_light_connected", "mb_dark_open", ...).
std::string IconImageName(ConnStatusIcon icon, bool darkTheme);
// Whether a desktop theme name is a dark one ("Adwaita-dark", "Yaru-Dark", ...).
bool ThemeNameIsDark(const std::string& themeName);

struct MenuItemState {
    bool hidden = true;
    bool enabled = true;
    std::string title;
};

// The menu as shown; the refresh changes it in place because some texts leave an item as it was.
struct StatusMenuState {
    ConnStatusIcon icon = status::eIconDisconnected;
    MenuItemState acceleratedMode;
    MenuItemState ztna;
    bool separatorHidden = true;
    MenuItemState agent{true, true, "Disable Orvalle Veyr Agent"};
};

// Brings the icon and the items up to date; returns whether the icon kind changed.
bool RefreshStatusMenu(const status::VeyraStatus& status, const status::SettingsUsedByUI& settings,
                       bool currentlyDisabled, StatusMenuState& menu);

// Accelerated-mode and ZTNA actions: the value to send ("disable" true/false), none when the agent
// offers no such mode. Decided by the status at the moment of the click, not by the item's title.
std::optional<bool> ToggleForModeText(const std::string& activeText);

struct AgentMenuDecision {
    enum Kind { eSendCommand, eAskReason } kind = eSendCommand;
    bool disable = false;              // eSendCommand
    std::vector<std::string> reasons;  // eAskReason
};
AgentMenuDecision DecideAgentMenuAction(bool currentlyDisabled, const status::SettingsUsedByUI& settings);

}  // namespace veyra::statusapp
