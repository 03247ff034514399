#pragma once
// The status and settings documents as the status application's interface code holds them: decoded
// whole or not at all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veyra::status {

struct StatusMessage {
    int64_t type = 0;     // "t"
    std::string message;  // "m"
};

struct VeyraStatus {
    int64_t connectionStatus = 12;                       // "cs"
    std::chrono::system_clock::time_point connectTime =  // "ct"
        std::chrono::system_clock::now();
    std::string acceleratedModeActive;                         // "ama": "true", "false" or empty
    std::optional<std::vector<StatusMessage>> messagesArray =  // "m": absent or null gives none
        std::vector<StatusMessage>{};
    std::string ZTNAActive;  // "ztna"
};

// Positions of the permission flags.
enum Permission : std::size_t { eAllowUserDisable = 0, eAllowUsersToReconnect = 1, eAllowUserDisableZTNA = 2 };

struct SettingsUsedByUI {
    std::vector<bool> permissions{false, true, true};         // "p"
    bool failOpen = false;                                    // "f"
    std::string disabledExpirationTime = "0";                 // "dx"
    std::optional<std::vector<std::string>> disableReasons =  // "dr"
        std::vector<std::string>{};
    bool samlUseSystemBrowser = false;  // "s"
    std::string autoSamlLoginUrl;       // "aslu"

    // A position the document did not carry is no permission.
    bool Allows(Permission position) const { return position < permissions.size() && permissions[position]; }
};

// Nothing when the document does not decode (no partial values).
std::optional<VeyraStatus> DecodeVeyraStatus(const std::string& document);
std::optional<SettingsUsedByUI> DecodeSettingsUsedByUI(const std::string& document);

// An RFC 3339 internet date-time ("2024-05-01T10:20:30Z", "...+02:00", fractional seconds allowed).
std::optional<std::chrono::system_clock::time_point> ParseInternetDateTime(const std::string& text);

}  // namespace veyra::status
