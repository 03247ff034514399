// veyra-status: the agent's tray icon and menu in a desktop user's session.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "DesktopWindows.h"
#include "StatusApplication.h"
#include "SystemdServiceActivation.h"
#include "paths/PathResolver.h"
#include "util/preferences_us/Preferences.h"

namespace {

// The service's pod host, as the agent's settings name it ("podHost"), else the service's own.
std::string PodHost() {
    // Stays empty when no preferences object can be made or the key is absent, and an empty host
    // falls through to the built-in one below.
    std::string host;
    if (auto preferences = veyra::util::Preferences::Create(veyra::util::kVeyraAppKey))
        preferences->GetPref(veyra::util::kVeyraAppKey, "podHost", host);
    const bool plain = !host.empty() && host.find_first_of("/?#@ \t\r\n") == std::string::npos;
    return plain ? host : "pod.veyr-gateway.net";
}

std::shared_ptr<veyra::statusapp::WindowOpener> MakeWindows(const std::string& dataDirectory) {
    veyra::statusapp::DesktopWindowsOptions options;
    options.dataDirectory = dataDirectory;
    options.authUrl = "http://" + PodHost() + "/api/v1/check_auth";
    options.diagnosticsHelpUrl =
        "https://help.veyr-gateway.net/bin/"
        "gethidpage?ux-context-string=veyra-macdiags&appid=veyr&language=&format=rendered";
    // GLib owns the returned string; the copy made here must not be followed by a g_free.
    const std::string config = g_get_user_config_dir();
    options.signIn.scriptPath = dataDirectory + "/saml.js";
    options.signIn.developerToolsPreference = dataDirectory + "/signin-devtools";
    options.signIn.certificateDirectory = config + "/veyra-status/certificates";
    // The "sql:" prefix makes NSS open the folder as its SQLite-format database.
    options.signIn.nssDatabase = "sql:" + std::string(g_get_home_dir()) + "/.pki/nssdb";
    options.signIn.defaultsPath = config + "/veyra-status/defaults";
    return std::make_shared<veyra::statusapp::DesktopWindows>(std::move(options));
}

// The uninstaller where the install puts it: relative to this program's own folder (the install's
// bin folder), whatever prefix the tree was installed under.
std::string UninstallerPath() {
    // With the error code, a failed read does not throw; the caller gets an empty path instead.
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || self.empty()) return {};
    // Normalizing works on the text alone, without touching the disk: "/opt/x/bin" joined with
    // "../lib/u" becomes "/opt/x/lib/u".
    return (self.parent_path() / VEYRA_STATUS_UNINSTALLER_FROM_BINDIR).lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
    // Unlike gtk_init, this returns false without a display, so the program can end with its own
    // message.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "veyra-status: no display\n");
        return 1;
    }
    veyra::statusapp::StatusApplicationOptions options;
    const char* icons = std::getenv("VEYRA_STATUS_ICONS");
    options.iconDirectory = icons && *icons ? icons : VEYRA_STATUS_ICON_DIR;
    // Also replaces a folder named by the environment when it is no directory.
    if (!g_file_test(options.iconDirectory.c_str(), G_FILE_TEST_IS_DIR))
        options.iconDirectory = VEYRA_STATUS_SOURCE_ICON_DIR;
    options.dataDirectory = veyra::platform::DataDirectory();
    options.uninstallerPath = UninstallerPath();
    options.service = veyra::statusapp::CreateSystemdServiceActivation("veyra-sysext.service");
    // Reads the data directory set above, and must come before the options are moved into the
    // application.
    options.windows = MakeWindows(options.dataDirectory);
    veyra::statusapp::StatusApplication app(std::move(options));
    app.Launch();
    return app.Run();
}
