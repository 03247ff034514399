#pragma once
// The status application on the desktop: the tray icon and its menu (StatusNotifierItem), the
// agent's notifications, the four steering signals (and SIGUSR2, which describes the windows), the
// termination decision and the activation of the system service, on the GTK main loop.

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "status_app/AgentProviderClient.h"
#include "status_app/AppLifecycle.h"
#include "status_app/ExtensionActivation.h"
#include "status_app/NetworkPathMonitor.h"
#include "status_app/ProviderSupervisor.h"
#include "status_app/StatusMenu.h"
#include "status_app/UninstallPipe.h"
#include "status_app/WindowOpener.h"
#include "status_us/ModelEventBus.h"
#include "status_us/StatusHolder.h"
#include "status_us/VeyraModel.h"

typedef struct _AppIndicator AppIndicator;

namespace veyra::statusapp {

// Runs work on the GTK main loop after a delay; callable from any thread.
void ScheduleOnMainLoop(std::chrono::milliseconds delay, std::function<void()> work);

struct StatusApplicationOptions {
    std::string iconDirectory;
    std::string dataDirectory;  // the agent's data directory as resolved
    // The installed uninstaller (the program beside this one in the install's bin folder); the
    // "Uninstall..." item is shown only while an executable file is there.
    std::string uninstallerPath;
    std::shared_ptr<platform::SystemServiceActivation> service;
    std::shared_ptr<WindowOpener> windows;
    // The network path's changes (null: the process's rtnetlink notifications and route lookups).
    std::shared_ptr<util::NetworkChangeSignaler> networkChanges;
    std::shared_ptr<platform::DefaultRouteReader> routes;
};

class StatusApplication {
public:
    explicit StatusApplication(StatusApplicationOptions options);
    ~StatusApplication();
    // The launch sequence; then the GTK main loop runs until a termination is accepted.
    void Launch();
    int Run();

private:
    void BuildMenu();
    void RefreshMenu();
    void ApplyItem(GtkWidget* item, const MenuItemState& state);
    void SetIcon();
    void OnModelEvent(const std::string& name, const status::UserInfo& info);
    void ShowNotification(const std::string& title, const std::string& message, const std::string& url);
    void InstallSignals();
    void HandleSignal(int signal);
    // SIGUSR2: what the windows show, written to "veyra-status-windows.txt" in the user's runtime directory.
    void DescribeWindows();
    void RequestTerminate();
    void Quit();
    bool UninstallerPresent() const;
    void LaunchUninstaller();
    void OpenProgram(const std::string& path);
    void StartProviderSupervision();

    StatusApplicationOptions m_options;
    AppLog m_log;
    std::shared_ptr<status::GLibModelEventBus> m_bus;
    std::shared_ptr<status::VeyraModel> m_model;
    std::unique_ptr<status::StatusHolder> m_holder;
    std::unique_ptr<AppLifecycle> m_lifecycle;
    std::unique_ptr<ExtensionActivation> m_activation;
    std::unique_ptr<UninstallPipe> m_pipe;
    std::shared_ptr<AgentProviderClient> m_providers;
    std::unique_ptr<ProviderSupervisor> m_supervisor;
    std::unique_ptr<NetworkPathMonitor> m_pathMonitor;
    StatusMenuState m_menuState;
    bool m_darkTheme = false;
    bool m_quitting = false;

    AppIndicator* m_indicator = nullptr;
    GtkWidget* m_menu = nullptr;
    GtkWidget* m_openItem = nullptr;
    GtkWidget* m_amItem = nullptr;
    GtkWidget* m_ztnaItem = nullptr;
    GtkWidget* m_firstSeparator = nullptr;
    GtkWidget* m_agentItem = nullptr;
    GtkWidget* m_separator = nullptr;
    GtkWidget* m_uninstallItem = nullptr;
    GtkWidget* m_quitItem = nullptr;
    int m_signalPipe[2] = {-1, -1};
};

}  // namespace veyra::statusapp
