#pragma once
// The automatic proxy setting of a user's desktop session, the one the user's browsers follow:
// its mode ("none", "manual", "auto") and its PAC URL. Reads and writes act in the named user's
// own session, as that user.

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

namespace veyra::platform {

struct DesktopProxyState {
    std::string mode;           // "none", "manual" or "auto"
    std::string autoconfigUrl;  // the PAC URL (kept when the mode is not "auto")
    bool operator==(const DesktopProxyState&) const = default;
};

class DesktopProxySettings {
public:
    virtual ~DesktopProxySettings() = default;
    // False when the user has no desktop session or its setting cannot be read.
    virtual bool Read(const std::string& user, DesktopProxyState& state) = 0;
    // Sets the URL, then the mode.
    [[nodiscard]] virtual boost::system::error_code Write(const std::string& user, const DesktopProxyState& state) = 0;
};

// The process-wide desktop setting: the console user's GNOME session unless a test installed another.
std::shared_ptr<DesktopProxySettings> GetDesktopProxySettings();
void SetDesktopProxySettings(std::shared_ptr<DesktopProxySettings> settings);  // null restores the default

}  // namespace veyra::platform
