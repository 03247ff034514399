#pragma once
// What the status window shows for the agent's state, apart from any window toolkit: the status text
// and box colour of each connection status, the connected time, the reconnect button, the version
// lines, the status-message icons and the update box.

#include <chrono>
#include <cstdint>
#include <string>

#include "ipc_us/sci/ConnectionStatus.h"
#include "status_us/StatusModels.h"

namespace veyra::status {

struct BoxColour {
    double red, green, blue, alpha;
    bool operator==(const BoxColour&) const = default;
};

inline constexpr BoxColour kRed{0.83, 0, 0, 1};
inline constexpr BoxColour kOrange{1.0, 0.43, 0, 1};
inline constexpr BoxColour kGreen{0, 0.78, 0.32, 1};
inline constexpr BoxColour kGrey{0.74, 0.74, 0.74, 1};

struct StatusLook {
    std::string text;
    BoxColour colour;
};

// The text and colour of a connection status. `connectedText` is the Connected state's text (the
// status rows' connected text).
StatusLook StatusLookFor(int64_t connectionStatus, const SettingsUsedByUI& settings, const std::string& connectedText);

// "HH:MM:SS" of a span in whole seconds (hours beyond 99 keep all their digits; a negative span is 0).
std::string ElapsedText(int64_t seconds);

// "Connected to Veyr for HH:MM:SS" since the connect time, or empty when the connect time is the epoch.
std::string ConnectedStatusText(std::chrono::system_clock::time_point connectTime,
                                std::chrono::system_clock::time_point now);

struct ReconnectButtonLook {
    std::string title;
    bool enabled;
    std::string tooltip;  // empty: none
    bool operator==(const ReconnectButtonLook&) const = default;
};

ReconnectButtonLook ReconnectButtonFor(bool connectedToAgent, bool currentlyDisabled, bool allowUsersToReconnect);

// "Version: 9.1.2 Build 345" of a dotted version of four parts, else "Version: N/A".
std::string VersionLine(const std::string& dottedVersion);
// "Please update to 9.2.0 Build 100"; a version not of four parts is shown as it is.
std::string UpdateInfoText(const std::string& updateVersion);
// "Installation ID:  " and the ID, or "N/A" when empty.
std::string InstallationIDLine(const std::string& installationID);

// The image of a status message's kind: "alert_octagon" (1), "alert_outline" (2), else empty.
std::string MessageIconName(int64_t type);

// The update box: hidden -> offered -> downloading -> validating, or failed.
enum class UpdateBoxState { eHidden, eOffered, eDownloading, eValidating, eFailed };

struct UpdateBoxLook {
    bool boxVisible = false;
    bool infoVisible = false;
    std::string infoText;
    bool buttonEnabled = false;
    bool downloadingVisible = false;
    bool spinning = false;
    std::string progressText;
};

class UpdateBox {
public:
    // The offer as the model tells it (when the window appears and when version information arrives).
    void Refresh(bool updateOffered, const std::string& updateVersion);
    // Starts a download; false (nothing happens) unless the box is offering an update.
    bool StartDownload();
    void DownloadSucceeded();
    void Failed(const std::string& errorDescription);

    UpdateBoxState State() const { return m_state; }
    UpdateBoxLook Look() const;

private:
    UpdateBoxState m_state = UpdateBoxState::eHidden;
    std::string m_infoText;
    std::string m_errorText;
};

}  // namespace veyra::status
