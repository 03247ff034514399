#pragma once
// The desktop's automatic proxy setting in GNOME's "org.gnome.system.proxy" schema, changed in the
// user's own session: the gsettings program is started by argument vector (never a shell), as
// that user, with the session's bus and runtime directory and nothing else of the agent's
// environment. The session is found through logind: a user with an active or online login and a
// session bus socket the user owns.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktopproxy/DesktopProxySettings.h"

namespace veyra::platform {

struct DesktopSession {
    uint32_t uid = 0;
    uint32_t gid = 0;
    // "NAME=value" entries: HOME, USER, the session bus address, the runtime directory and, in
    // tests, the settings backend.
    std::vector<std::string> environment;
};

// Finds the desktop session of a user; nullopt when the user has none.
using DesktopSessionLocator = std::function<std::optional<DesktopSession>(const std::string& user)>;
DesktopSessionLocator LogindSessionLocator();

// A value written as GVariant text: a quoted string with its quotes and backslashes escaped.
std::string GVariantStringText(const std::string& value);
// The string of a GVariant text as gsettings prints it ('...' or "..."); nullopt when it is none.
std::optional<std::string> ParseGVariantString(const std::string& text);

class GSettingsDesktopProxy final : public DesktopProxySettings {
public:
    explicit GSettingsDesktopProxy(DesktopSessionLocator locator = LogindSessionLocator(),
                                   std::string program = "/usr/bin/gsettings",
                                   std::chrono::milliseconds timeLimit = std::chrono::seconds(5));

    bool Read(const std::string& user, DesktopProxyState& state) override;
    boost::system::error_code Write(const std::string& user, const DesktopProxyState& state) override;

private:
    // Runs the program with the arguments in the session; its standard output in `output`.
    boost::system::error_code Run(const DesktopSession& session, const std::vector<std::string>& arguments,
                                  std::string& output) const;

    DesktopSessionLocator m_locator;
    std::string m_program;
    std::chrono::milliseconds m_timeLimit;
};

}  // namespace veyra::platform
