/*
 * Turns the agent's state into the words, colours and button states of the status window, without
 * touching a widget. The free functions keep no state: the same input gives the same text.
 * UpdateBox is the exception, a small state machine moved on by the model's offer, the user's
 * click and the updater's events. Look turns its current state into what the box shows, so a
 * caller changes the state first and then applies a fresh Look.
 */
#include "status_windows/StatusPresentation.h"

#include <boost/algorithm/string/split.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace veyra::status {
namespace {

// Shared by the failure states: the first goes with red and blocked access, the second with orange
// and open access.
const char* const kNotPermitted = "Unable to connect to Veyr; internet access is not permitted";
const char* const kPermitted = "Unable to connect to Veyr; internet access is permitted";

// Neighbouring dots are not merged, so "9..2.345" still gives four parts, the second empty. An
// empty text gives one empty part, which fails the callers' test for four.
std::vector<std::string> DotParts(const std::string& text) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, text, [](char c) { return c == '.'; });
    return parts;
}

}  // namespace

// The status is a plain number, so a value without a case of its own ends in the default, red
// error text.
StatusLook StatusLookFor(int64_t connectionStatus, const SettingsUsedByUI& settings, const std::string& connectedText) {
    switch (connectionStatus) {
        case eNotConnected:
        case eFailureModeClosed:
            return {kNotPermitted, kRed};
        case eInitializing:
            return {"Starting Up...", kOrange};
        case eConnecting:
            return {"Connecting to Orvalle Veyr Cloud...", kOrange};
        case eConnected:
            return {connectedText, kGreen};
        case ePassive:
            return {"Local network already protected by Veyr", kGrey};
        case eNoNetworkConnection:
            return {"No network connection", kGrey};
        case eDisabledByAdministrator:
            return {"Disabled by administrator until " + settings.disabledExpirationTime, kGrey};
        case ePassiveDueToFailure:
            return {"Invalid configuration, Internet access allowed by administrator", kGrey};
        case eFailureModeOpen:
            return {kPermitted, kOrange};
        case eDisabledByUserStatus:
            return {"Disabled by user", kGrey};
        // Here the colour depends on a setting: failOpen true gives the permitted text in orange,
        // false the not-permitted text in red.
        case eTunnelFailed:
            return settings.failOpen ? StatusLook{kPermitted, kOrange} : StatusLook{kNotPermitted, kRed};
        case eNotFullyLoaded:
            return {"Veyr Agent is not fully loaded", kRed};
        case eConfigurationCorrupted:
            return {"Invalid configuration, Internet access blocked", kRed};
        case eAccessDenied:
            return {"Veyr connection denied by administrator, Internet access blocked", kRed};
        case eAccessDeniedTolk:
            return {"Invalid or expired customer, Internet access blocked", kRed};
        case eAuthenticating:
            return {"Waiting for User Authentication", kOrange};
        default:
            return {"Error retrieving status", kRed};
    }
}

// Hours are not wrapped into days: 90061 seconds gives 25 hours, 1501 % 60 = 1 minute and 1
// second, so "25:01:01".
std::string ElapsedText(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

std::string ConnectedStatusText(std::chrono::system_clock::time_point connectTime,
                                std::chrono::system_clock::time_point now) {
    if (connectTime.time_since_epoch().count() == 0) return {};
    // Both are nanoseconds since 1970 in 64 bits; for a connect time centuries away their difference
    // does not fit, and is then taken in whole seconds.
    std::chrono::system_clock::rep difference = 0;
    // The usual path drops the fraction of the difference: from 10.9 s to 12.1 s is 1.2 s, shown
    // as 1. The overflow path floors both times first, so it can differ by a second. A clock set
    // back gives a negative span, which ElapsedText shows as zero.
    const int64_t elapsed =
        __builtin_sub_overflow(now.time_since_epoch().count(), connectTime.time_since_epoch().count(), &difference)
            ? std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count() -
                  std::chrono::floor<std::chrono::seconds>(connectTime).time_since_epoch().count()
            : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration(difference)).count();
    return "Connected to Veyr for " + ElapsedText(elapsed);
}

// The order of the tests matters: a lost agent connection disables the button whatever the rest
// says, and a disabled agent offers "Enable" even to users who may not reconnect.
ReconnectButtonLook ReconnectButtonFor(bool connectedToAgent, bool currentlyDisabled, bool allowUsersToReconnect) {
    if (!connectedToAgent) return {"Reconnect", false, ""};
    if (currentlyDisabled) return {"Enable", true, ""};
    if (allowUsersToReconnect) return {"Reconnect", true, "Reset connection to the Veyr Cloud"};
    return {"Reconnect", false, "In order to reconnect, please contact your system administrator"};
}

std::string VersionLine(const std::string& dottedVersion) {
    const auto parts = DotParts(dottedVersion);
    if (parts.size() != 4) return "Version: N/A";
    return "Version: " + parts[0] + "." + parts[1] + "." + parts[2] + " Build " + parts[3];
}

std::string UpdateInfoText(const std::string& updateVersion) {
    const auto parts = DotParts(updateVersion);
    if (parts.size() != 4) return "Please update to " + updateVersion;
    return "Please update to " + parts[0] + "." + parts[1] + "." + parts[2] + " Build " + parts[3];
}

std::string InstallationIDLine(const std::string& installationID) {
    return "Installation ID:  " + (installationID.empty() ? std::string("N/A") : installationID);
}

std::string MessageIconName(int64_t type) {
    if (type == 1) return "alert_octagon";
    if (type == 2) return "alert_outline";
    return {};
}

// An offer changes the state only from hidden, so a repeated one does not interrupt a download or
// wipe out an error. After a failure, the box returns to offered by way of hidden: first a call
// without an offer, then one with it.
void UpdateBox::Refresh(bool updateOffered, const std::string& updateVersion) {
    if (!updateOffered) {
        m_state = UpdateBoxState::eHidden;
        return;
    }
    m_infoText = UpdateInfoText(updateVersion);
    if (m_state == UpdateBoxState::eHidden) m_state = UpdateBoxState::eOffered;
}

// The state check also makes a second click harmless: the first has already left eOffered.
bool UpdateBox::StartDownload() {
    if (m_state != UpdateBoxState::eOffered) return false;
    m_state = UpdateBoxState::eDownloading;
    return true;
}

void UpdateBox::DownloadSucceeded() {
    if (m_state == UpdateBoxState::eDownloading) m_state = UpdateBoxState::eValidating;
}

// Accepted from any visible state, but a hidden box stays hidden.
void UpdateBox::Failed(const std::string& errorDescription) {
    if (m_state == UpdateBoxState::eHidden) return;
    m_errorText = errorDescription;
    m_state = UpdateBoxState::eFailed;
}

// The braces fill UpdateBoxLook by position, so its field order must match. A failure reuses the
// info text for the error and leaves the button disabled.
UpdateBoxLook UpdateBox::Look() const {
    UpdateBoxLook look;
    switch (m_state) {
        case UpdateBoxState::eHidden:
            break;
        case UpdateBoxState::eOffered:
            look = {true, true, m_infoText, true, false, false, ""};
            break;
        case UpdateBoxState::eDownloading:
            look = {true, false, m_infoText, false, true, true, "Downloading..."};
            break;
        case UpdateBoxState::eValidating:
            look = {true, false, m_infoText, false, true, true, "Download succeeded, validating..."};
            break;
        case UpdateBoxState::eFailed:
            look = {true, true, m_errorText, false, false, false, ""};
            break;
    }
    return look;
}

}  // namespace veyra::status
