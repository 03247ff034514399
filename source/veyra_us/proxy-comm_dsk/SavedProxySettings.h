#pragma once
// The saved proxy settings ("apc.lic" in the data directory): per user, the automatic proxy
// setting the agent replaced with its own PAC URL, so that it can be put back when accelerated
// mode ends or, after the agent ended without doing so, at the next console-user change.
//
// The file is obfuscated JSON: {"settings":[{"username":..,"apcEnabled":..,"mpcEnabled":..,
// "pacUrl":..,"networkService":..,"desktopProxy":{"mode":..,"autoconfigUrl":..}}]}; the desktop
// object is present only when the user's desktop setting was read. It is written 0600 as a new
// file renamed over the old one. A file that is not a regular file of the agent's own user with
// no write permission for others, that does not decrypt, or that does not parse (or holds values
// the agent never saves) is set aside as "apc.lic.rejected" and acted on in no way.

#include <boost/system/error_code.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktopproxy/DesktopProxySettings.h"

namespace veyra {

class ProxyCommPeers;

struct SavedProxySettings {
    std::string username;
    bool apcEnabled = false;
    bool mpcEnabled = false;
    std::string pacUrl;
    std::string networkService;
    std::optional<platform::DesktopProxyState> desktop;
    bool operator==(const SavedProxySettings&) const = default;
};

inline constexpr const char* kAPCFileName = "apc.lic";

std::string GetAPCFilePath();

// The lock of every read, write and removal of the file, and of read-change-write sequences.
std::recursive_mutex& APCFileLock();

std::string SerializeSavedProxySettings(const std::vector<SavedProxySettings>& list);
// The parse error of the whole text: generic "bad message".
[[nodiscard]] boost::system::error_code ParseSavedProxySettings(const std::string& text,
                                                                std::vector<SavedProxySettings>& list);

// Reads the file. A missing file: generic "no such file". A file refused by its checks, one that
// does not decrypt (the reader's error) or that does not parse (the parse error) is set aside.
[[nodiscard]] boost::system::error_code ReadSavedProxySettings(const std::string& path,
                                                               std::vector<SavedProxySettings>& list);
// Replaces the file's content.
void WriteSavedProxySettings(const std::vector<SavedProxySettings>& list);
// An empty list removes the file; otherwise the list replaces its content.
void UpdateAPCFile(const std::vector<SavedProxySettings>& list);

// At a console-user change: puts back what is recorded for the console user (the file is left as
// it is). The second form takes the console user and the setters from the peers.
void RestoreAPCSettingsIfAppropriate_dsk();
void RestoreAPCSettingsIfAppropriate_dsk(ProxyCommPeers& peers);

}  // namespace veyra
