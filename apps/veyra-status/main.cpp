// veyra-status: the agent's tray icon and menu in a desktop user's session.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "StatusApplication.h"
#include "SystemdServiceActivation.h"
#include "logging/TraceLog.h"
#include "paths/PathResolver.h"

namespace {

// The windows are built by the window library; until it is wired, each request is traced.
class TracedWindows final : public veyra::statusapp::WindowOpener {
public:
    void OpenStatusWindow() override { Note("status window"); }
    void OpenAuthWindow() override { Note("authentication window"); }
    void CloseAuthWindow() override { Note("close authentication window"); }
    void ShowDisableReasons(const std::vector<std::string>&) override { Note("disable reasons window"); }

private:
    static void Note(const char* what) { VEYRA_TRACE(veyra::logging::eLogInfo, "window requested: %s", what); }
};

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "veyra-status: no display\n");
        return 1;
    }
    veyra::statusapp::StatusApplicationOptions options;
    const char* icons = std::getenv("VEYRA_STATUS_ICONS");
    options.iconDirectory = icons && *icons ? icons : VEYRA_STATUS_ICON_DIR;
    if (!g_file_test(options.iconDirectory.c_str(), G_FILE_TEST_IS_DIR))
        options.iconDirectory = VEYRA_STATUS_SOURCE_ICON_DIR;
    options.dataDirectory = veyra::platform::DataDirectory();
    options.service = veyra::statusapp::CreateSystemdServiceActivation("veyra-sysext.service");
    options.windows = std::make_shared<TracedWindows>();
    veyra::statusapp::StatusApplication app(std::move(options));
    app.Launch();
    return app.Run();
}
