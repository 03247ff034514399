#pragma once
// The status application's main window (GTK 3): a list of three pages (status, support, about) beside
// a stack of those pages. The status page shows the connection status on a coloured box, the status
// messages, the reconnect button, an authenticating spinner and the update box; the support page the
// diagnostic log with a find bar; the about page the version, installation ID and legal notices.
// The window is made once and hidden when closed, so its notification observers stay valid.

#include <functional>
#include <memory>
#include <string>

#include "status_us/ModelEventBus.h"
#include "status_us/StatusModels.h"
#include "status_windows/StatusRows.h"

typedef struct _GtkWidget GtkWidget;

namespace veyra::status {

// What the window reads and calls; the program gives the model's facade and its decoded documents.
struct StatusWindowSource {
    std::function<int64_t()> connectionStatus;
    std::function<bool()> connectedToAgent;
    std::function<bool()> currentlyDisabled;
    std::function<bool()> updateOffered;
    std::function<std::string()> updateVersion;
    std::function<void()> downloadUpdater;
    std::function<std::string()> updaterErrorDescription;
    std::function<std::string()> dottedVersion;
    std::function<std::string()> installationID;
    std::function<ExtensionState()> extension;
    std::function<std::string()> appDataDirectory;
    std::function<VeyraStatus()> currentStatus;
    std::function<SettingsUsedByUI()> currentSettings;
    std::function<void()> reconnectOrEnable;    // enable when disabled, else reconnect
    std::function<void()> openDiagnosticsHelp;  // the product's diagnostics help page
};

// The source made of the process's model facade, with the program's decoded documents and actions.
StatusWindowSource ModelStatusWindowSource(std::function<VeyraStatus()> currentStatus,
                                           std::function<SettingsUsedByUI()> currentSettings,
                                           std::function<void()> reconnectOrEnable,
                                           std::function<void()> openDiagnosticsHelp);

class VeyraModel;
// The same, made of a model of the program's own (not the process's shared one).
StatusWindowSource ModelStatusWindowSource(std::shared_ptr<VeyraModel> model, std::string appDataDirectory,
                                           std::function<VeyraStatus()> currentStatus,
                                           std::function<SettingsUsedByUI()> currentSettings,
                                           std::function<void()> reconnectOrEnable,
                                           std::function<void()> openDiagnosticsHelp);

class StatusWindow {
public:
    // Made hidden; observes the model's notifications on `bus` for its lifetime.
    static std::shared_ptr<StatusWindow> Create(StatusWindowSource source, std::shared_ptr<ModelEventBus> bus);
    virtual ~StatusWindow() = default;

    // Shows the window (on the page last chosen) and brings it to the front.
    virtual void Present() = 0;
    // 0 status, 1 support, 2 about.
    virtual void SelectPage(int page) = 0;
    virtual GtkWidget* Widget() = 0;
    // The texts and states the window shows, as "name=value" lines (for tests and diagnostics).
    virtual std::string Describe() = 0;
};

}  // namespace veyra::status
