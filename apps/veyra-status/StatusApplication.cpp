/*
 * Runs the tray application on the GTK main loop, turning model events into menu, window and
 * notification updates and steering the agent's providers. Launch wires the parts together and
 * must come before Run, because the hooks, the signal dispatch and the event observer use objects
 * it creates in a fixed order. Model events enter through OnModelEvent, which has the holder parse
 * new data before the menu and windows read it. Unix signals travel through a pipe to
 * HandleSignal, and an accepted termination ends in Quit, which releases the loop. Callbacks hold
 * a plain pointer to the application, so it has to outlive the loop.
 */
#include "StatusApplication.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "logging/TraceLog.h"
#include "netlink/DefaultRouteReader.h"
#include "status_app/LinkPolicy.h"
#include "util/netchange_us/NetworkChangeSignaler.h"

namespace veyra::statusapp {
namespace {

using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;

// Write end of the signal pipe, or -1 while there is none; global because a signal handler gets no
// user data.
int g_signalWrite = -1;

// Only async-signal-safe calls are allowed here, so the handler just passes the signal number on
// as one byte. errno is restored because the interrupted code may be about to read it.
void NoteSignal(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // The pipe is non-blocking, so a full one drops the byte instead of hanging the handler.
    if (g_signalWrite >= 0) (void)!::write(g_signalWrite, &byte, 1);
    errno = saved;
}

// Opens an http or https address with the desktop's default handler, by argument vector.
bool OpenLink(const std::string& url) {
    if (!IsOpenableLink(url)) return false;
    // No shell parses the address, so characters such as & or ; have no special meaning.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
    return g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
}

// Items appear in the order of the calls. Each is shown at once because GTK widgets start hidden.
GtkWidget* AddItem(GtkWidget* menu, const char* title, void (*activate)(GtkMenuItem*, gpointer), gpointer data) {
    GtkWidget* item = gtk_menu_item_new_with_label(title);
    if (activate) g_signal_connect(item, "activate", G_CALLBACK(activate), data);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
    return item;
}

}  // namespace

// The work moves to the heap because the timer outlives this call. GLib runs the destroy notifier
// once, whether the timer fired or was removed first, so the callback itself must not delete it.
void ScheduleOnMainLoop(std::chrono::milliseconds delay, std::function<void()> work) {
    auto* held = new std::function<void()>(std::move(work));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

StatusApplication::StatusApplication(StatusApplicationOptions options)
    : m_options(std::move(options)), m_log(TraceAppLog()) {}

StatusApplication::~StatusApplication() {
    // Cleared before the pipe closes: the handlers stay installed, and a late signal would
    // otherwise write to a closed or reused descriptor.
    g_signalWrite = -1;
    for (int fd : m_signalPipe)
        if (fd >= 0) ::close(fd);
}

// The order matters: the model and holder come before the windows and menu that read them, the
// lifecycle before the signals that call it, and the supervision before the activation whose
// onLoaded hook uses it.
void StatusApplication::Launch() {
    constexpr const char* kFn = "applicationDidFinishLaunching(_:)";
    m_log(eLogInfo, kFn, "Starting applicationDidFinishLaunching");
    if (!notify_init("Orvalle Veyr Agent"))
        m_log(eLogError, kFn, "Error while requesting authorization: no notification service");

    m_bus = status::GLibModelEventBus::Create(nullptr);
    status::VeyraModelEnvironment environment;
    environment.bus = m_bus;
    environment.dataDirectory = m_options.dataDirectory;
    m_model = status::VeyraModel::Create(environment);
    m_holder = std::make_unique<status::StatusHolder>(m_model);
    m_options.windows->Attach({m_bus, m_model, [this] { return m_holder->CurrentStatus(); },
                               [this] { return m_holder->CurrentSettings(); }, m_log});

    LifecycleHooks hooks;
    hooks.log = m_log;
    hooks.allowExtensionUnload = [this] { return m_model->ShouldAllowExtensionUnload(); };
    // Put off to an idle callback, so that RequestTerminate enters the lifecycle from the main
    // loop and not from inside the lifecycle call that raised this hook.
    hooks.requestTerminate = [this] {
        g_idle_add(
            [](gpointer self) -> gboolean {
                static_cast<StatusApplication*>(self)->RequestTerminate();
                return G_SOURCE_REMOVE;
            },
            this);
    };
    hooks.closeAuthWindow = [this] { m_options.windows->CloseAuthWindow(); };
    // Both objects are made later, in StartProviderSupervision, so either may still be absent
    // here.
    hooks.stopObservers = [this] {
        if (m_supervisor) m_supervisor->StopObserving();
        if (m_pathMonitor) m_pathMonitor->Cancel();
    };
    hooks.stopTunnels = [this](std::function<void()> done) { m_supervisor->StopBoth(std::move(done)); };
    hooks.replyTerminateLater = [this] { Quit(); };
    m_pipe = std::make_unique<UninstallPipe>(m_options.dataDirectory, ::getuid(), 0, std::chrono::seconds(10));
    hooks.uninstallRequestIsReal = [this] { return m_pipe->IsRealRequest(); };
    hooks.submitDeactivation = [this] {
        m_options.service->Deactivate([this](bool ok, bool notFound, const std::string& error) {
            if (ok)
                m_lifecycle->OnDeactivationFinished();
            else
                m_lifecycle->OnDeactivationFailed(notFound, error);
        });
        return true;
    };
    hooks.writeUninstallAnswer = [this](const std::string& line) { return SendUninstallStatus(*m_pipe, line, m_log); };
    m_lifecycle = std::make_unique<AppLifecycle>(std::move(hooks));

    BuildMenu();
    GtkSettings* settings = gtk_settings_get_default();
    // The unary plus turns the lambda into a plain function pointer, usable for both signals and
    // for the direct call below.
    auto themeChanged = +[](GObject*, GParamSpec*, gpointer self) {
        auto* app = static_cast<StatusApplication*>(self);
        gchar* theme = nullptr;
        gboolean preferDark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-theme-name", &theme, "gtk-application-prefer-dark-theme",
                     &preferDark, nullptr);
        app->m_darkTheme = preferDark || (theme && ThemeNameIsDark(theme));
        g_free(theme);
        app->SetIcon();
    };
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(themeChanged), this);
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(themeChanged), this);
    // The signals report later changes only; this call picks up the theme in force at launch, once
    // BuildMenu has made the indicator.
    themeChanged(nullptr, nullptr, this);

    // Added after the menu exists, since the handler refreshes its items. The providers and
    // supervisor are not made yet, which is why OnModelEvent checks for them.
    m_bus->AddObserver("*",
                       [this](const std::string& name, const status::UserInfo& info) { OnModelEvent(name, info); });
    InstallSignals();
    // Checked once at launch. Destroying the widgets takes them out of the menu, and the pointers
    // are cleared because they no longer lead to live items.
    if (!UninstallerPresent()) {
        gtk_widget_destroy(m_uninstallItem);
        gtk_widget_destroy(m_separator);
        m_uninstallItem = m_separator = nullptr;
    }

    StartProviderSupervision();

    ExtensionActivation::Hooks activation;
    activation.log = m_log;
    activation.schedule = ScheduleOnMainLoop;
    activation.setLoadState = [this](int state, const std::string& text) { m_model->SetNetextLoadState(state, text); };
    activation.onLoaded = [this] {
        m_supervisor->LoadPrefsAndStartVPN();
        // The path monitor starts with the first observation of the tunnel, with its handler kept.
        if (!m_pathMonitor->HasHandler())
            m_pathMonitor->SetHandler([this](bool satisfied) { m_supervisor->OnNetworkPath(satisfied); });
        m_pathMonitor->Start();
    };
    m_activation = std::make_unique<ExtensionActivation>(m_options.service, std::move(activation));
    m_activation->LoadExtension();
}

// The client reports provider states to the supervisor, which steers the providers through that
// client. The path monitor is only made here; it starts when the extension has loaded.
void StatusApplication::StartProviderSupervision() {
    // The agent's providers: their states from the agent and the service manager, their start through
    // the service manager, their stop asked of the agent (which checks who may).
    AgentProviderClient::Ports ports;
    ports.control = [this](const std::string& action, AgentProviderClient::ControlReply done) {
        m_model->SendProviderControl(action, std::move(done));
    };
    ports.service = m_options.service;
    ports.schedule = ScheduleOnMainLoop;
    ports.log = m_log;
    // Each report carries both states, but only what differs from the last report is passed on.
    // Both start as disconnected, so a first report with a changed tunnel and a disconnected proxy
    // reaches OnTunnelStatus alone, and one with both disconnected reaches neither.
    m_providers = AgentProviderClient::Create(
        ports, [this, tunnel = ProviderStatus::disconnected, proxy = ProviderStatus::disconnected](
                   ProviderStatus newTunnel, ProviderStatus newProxy) mutable {
            const bool tunnelChanged = newTunnel != tunnel, proxyChanged = newProxy != proxy;
            tunnel = newTunnel;
            proxy = newProxy;
            if (proxyChanged) m_supervisor->OnProxyStatus(newProxy);
            if (tunnelChanged) m_supervisor->OnTunnelStatus(newTunnel);
        });
    m_supervisor =
        std::make_unique<ProviderSupervisor>(m_providers, ScheduleOnMainLoop, m_log, ProviderSupervisor::Limits{});
    NetworkPathMonitor::Ports pathPorts;
    pathPorts.signaler = m_options.networkChanges ? m_options.networkChanges : util::NetworkChangeSignaler::Create();
    pathPorts.routes = m_options.routes ? m_options.routes : platform::CreateDefaultRouteReader();
    pathPorts.post = ScheduleOnMainLoop;
    pathPorts.log = m_log;
    m_pathMonitor = std::make_unique<NetworkPathMonitor>(std::move(pathPorts));
    // Registered last because a state can arrive within this very call, and it travels through
    // m_providers to the supervisor.
    m_options.service->WatchState([this](const std::string& state) { m_providers->OnServiceState(state); });
}

void StatusApplication::BuildMenu() {
    m_menu = gtk_menu_new();
    m_openItem = AddItem(
        m_menu, "Open Orvalle Veyr Agent",
        [](GtkMenuItem*, gpointer self) {
            static_cast<StatusApplication*>(self)->m_options.windows->OpenStatusWindow();
        },
        this);
    m_amItem = AddItem(
        m_menu, "Disable Accelerated Mode",
        [](GtkMenuItem*, gpointer self) {
            auto* app = static_cast<StatusApplication*>(self);
            // The mode text decides which way to switch; without a value no command is sent.
            if (auto disable = ToggleForModeText(app->m_holder->CurrentStatus().acceleratedModeActive))
                app->m_model->SendDisableAcceleratedMode(*disable);
        },
        this);
    m_ztnaItem = AddItem(
        m_menu, "Disable ZTNA",
        [](GtkMenuItem*, gpointer self) {
            auto* app = static_cast<StatusApplication*>(self);
            if (auto disable = ToggleForModeText(app->m_holder->CurrentStatus().ZTNAActive))
                app->m_model->SendDisableZTNA(*disable);
        },
        this);
    m_firstSeparator = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), m_firstSeparator);
    m_agentItem = AddItem(
        m_menu, "Disable Orvalle Veyr Agent",
        [](GtkMenuItem*, gpointer self) {
            auto* app = static_cast<StatusApplication*>(self);
            // Decided at the click, from the state and settings of that moment. When a reason is
            // wanted the sheet opens and no command is sent from here.
            const auto decision =
                DecideAgentMenuAction(app->m_model->CurrentlyDisabled(), app->m_holder->CurrentSettings());
            if (decision.kind == AgentMenuDecision::eAskReason)
                app->m_options.windows->ShowDisableReasons(decision.reasons);
            else
                app->m_model->SendDisableCommand(decision.disable, "");
        },
        this);
    m_separator = gtk_separator_menu_item_new();
    gtk_widget_set_name(m_separator, "Separator");
    gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), m_separator);
    gtk_widget_show(m_separator);
    m_uninstallItem = AddItem(
        m_menu, "Uninstall...",
        [](GtkMenuItem*, gpointer self) { static_cast<StatusApplication*>(self)->LaunchUninstaller(); }, this);
    m_quitItem = AddItem(
        m_menu, "Quit", [](GtkMenuItem*, gpointer self) { static_cast<StatusApplication*>(self)->RequestTerminate(); },
        this);
    // AddItem has shown the item, so it is hidden again; RefreshMenu does not touch it.
    gtk_widget_hide(m_quitItem);
    // Runs before the indicator exists, a case in which SetIcon returns early.
    RefreshMenu();

    m_indicator = app_indicator_new("veyra-status", IconImageName(status::eIconDisconnected, false).c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(m_indicator, m_options.iconDirectory.c_str());
    app_indicator_set_title(m_indicator, "Orvalle Veyr Agent");
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(m_indicator, GTK_MENU(m_menu));
}

// An empty title keeps the present label, and an equal one is not set again.
void StatusApplication::ApplyItem(GtkWidget* item, const MenuItemState& state) {
    gtk_widget_set_visible(item, !state.hidden);
    gtk_widget_set_sensitive(item, state.enabled);
    if (!state.title.empty() && state.title != gtk_menu_item_get_label(GTK_MENU_ITEM(item)))
        gtk_menu_item_set_label(GTK_MENU_ITEM(item), state.title.c_str());
}

// RefreshStatusMenu updates m_menuState and tells whether the icon has to be replaced. Default
// values stand in while there is no holder.
void StatusApplication::RefreshMenu() {
    const bool iconChanged = RefreshStatusMenu(m_holder ? m_holder->CurrentStatus() : status::VeyraStatus{},
                                               m_holder ? m_holder->CurrentSettings() : status::SettingsUsedByUI{},
                                               m_model && m_model->CurrentlyDisabled(), m_menuState);
    ApplyItem(m_amItem, m_menuState.acceleratedMode);
    ApplyItem(m_ztnaItem, m_menuState.ztna);
    gtk_widget_set_visible(m_firstSeparator, !m_menuState.separatorHidden);
    ApplyItem(m_agentItem, m_menuState.agent);
    if (iconChanged) SetIcon();
}

void StatusApplication::SetIcon() {
    if (!m_indicator) return;
    const std::string name = IconImageName(m_menuState.icon, m_darkTheme);
    app_indicator_set_icon_full(m_indicator, name.c_str(), "Orvalle Veyr Agent");
}

void StatusApplication::OnModelEvent(const std::string& name, const status::UserInfo& info) {
    if (name == status::kVeyraSettingsChanged) {
        // Taken before ParseSettings replaces the settings, so the windows can compare the old
        // login address with the new one. They are told even when ParseSettings returns false and
        // the menu is left as it is.
        const std::string loginUrl = m_holder->CurrentSettings().autoSamlLoginUrl;
        if (m_holder->ParseSettings()) RefreshMenu();
        m_options.windows->SettingsRefreshed(loginUrl);
    } else if (name == status::kVeyraStatusChanged) {
        const int64_t previous = m_holder->CurrentStatus().connectionStatus;
        m_holder->ParseStatusInfo();
        RefreshMenu();
        m_options.windows->StatusRefreshed(previous, m_holder->CurrentStatus().connectionStatus);
    } else if (name == status::kVeyraAuthRequired) {
        m_options.windows->OpenAuthWindow();
    } else if (name == status::kVeyraUserNotification) {
        // All three keys must be present or nothing is shown; an empty url gives a notification
        // without a link.
        const auto title = info.find("title"), message = info.find("message"), url = info.find("url");
        if (title != info.end() && message != info.end() && url != info.end())
            ShowNotification(title->second, message->second, url->second);
    } else if (name == status::kVeyraOpenApplication) {
        if (auto url = info.find("url"); url != info.end()) OpenProgram(url->second);
    } else if (name == status::kVeyraDCommConnChanged) {
        m_holder->ParseStatusInfo();
        RefreshMenu();
        if (m_providers) m_providers->OnAgentConnection(m_model->AgentConnected());
    } else if (name == status::kVeyraShowAlert) {
        // What the user asked for could not be done: told on the desktop, where the tray's menu
        // (which has no window of its own) was used.
        if (const auto message = info.find("message"); message != info.end())
            ShowNotification("Orvalle Veyr Agent", message->second, std::string());
    } else if (name == status::kVeyraReloadExt) {
        if (m_supervisor) m_supervisor->Reload();
    }
}

void StatusApplication::ShowNotification(const std::string& title, const std::string& message, const std::string& url) {
    // The notification has to live on after this call. Its reference is given up in the closed
    // handler, or below when showing fails and no closed signal will follow.
    NotifyNotification* notification = notify_notification_new(title.c_str(), message.c_str(), nullptr);
    if (!url.empty()) {
        // An address that fails the check costs only the button; the notification is still shown.
        // The action keeps its own copy, released with g_free, because url may be gone when the
        // user clicks.
        if (IsOpenableLink(url)) {
            notify_notification_add_action(
                notification, "More Info", "More Info",
                [](NotifyNotification*, char*, gpointer link) { OpenLink(static_cast<const char*>(link)); },
                g_strdup(url.c_str()), g_free);
        } else {
            m_log(eLogNotice, "handleUserNotification(title:msg:url:)",
                  "Link of a notification not opened: not http or https");
        }
    }
    g_signal_connect(notification, "closed", G_CALLBACK(+[](NotifyNotification* n, gpointer) { g_object_unref(n); }),
                     nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
        m_log(eLogError, "handleUserNotification(title:msg:url:)",
              std::string("Error while adding request: ") + (error ? error->message : "unknown"));
        if (error) g_error_free(error);
        g_object_unref(notification);
    }
}

void StatusApplication::InstallSignals() {
    // Both ends are non-blocking: the handler must not wait on a full pipe, and the read loop
    // below relies on an empty one failing at once. Without a pipe no handler is installed and the
    // signals keep their previous action.
    if (::pipe2(m_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_signalWrite = m_signalPipe[1];
    struct sigaction action {};
    action.sa_handler = NoteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2}) ::sigaction(signal, &action, nullptr);
    g_unix_fd_add(
        m_signalPipe[0], G_IO_IN,
        [](gint fd, GIOCondition, gpointer self) -> gboolean {
            // One wake-up can stand for several signals, so the pipe is read until it is empty.
            // SIGTERM, for example, arrives as the byte 15 and leads to OnShutdownSignal.
            unsigned char byte = 0;
            while (::read(fd, &byte, 1) == 1) static_cast<StatusApplication*>(self)->HandleSignal(byte);
            return G_SOURCE_CONTINUE;
        },
        this);
}

// Called from the main loop, not in signal context, so it may allocate, log and use GTK.
void StatusApplication::HandleSignal(int signal) {
    switch (signal) {
        case SIGTERM:
            m_lifecycle->OnShutdownSignal();
            break;
        case SIGQUIT:
            m_lifecycle->OnStopSignal();
            break;
        case SIGHUP:
            m_lifecycle->OnHangupSignal();
            break;
        case SIGUSR1:
            m_lifecycle->OnUninstallSignal();
            break;
        case SIGUSR2:
            DescribeWindows();
            break;
        default:
            break;
    }
}

void StatusApplication::DescribeWindows() {
    // In the user's runtime directory, private to the user: written beside, then renamed over, never
    // through a link.
    const std::string path = std::string(g_get_user_runtime_dir()) + "/veyra-status-windows.txt";
    const std::string temporary = path + ".new";
    const std::string text = m_options.windows->Describe();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Open, every write and close must succeed before the rename. An empty text skips the loop and
    // still counts as written.
    bool written = fd >= 0;
    for (std::size_t done = 0; written && done < text.size();) {
        // write may take only part of the text: if it accepts 4096 of 5000 bytes, the next round
        // sends the other 904. A result of 0 counts as failure, so the loop cannot spin.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    if (fd >= 0 && ::close(fd) != 0) written = false;
    // The rename swaps the file in one step, so a reader finds the old text or the new, not a
    // half-written one.
    if (written && ::rename(temporary.c_str(), path.c_str()) == 0) {
        m_log(eLogInfo, "describeWindows()", "Windows described in " + path);
        return;
    }
    // Removed only if this call opened it; what could not be opened is left alone.
    if (fd >= 0) ::unlink(temporary.c_str());
    m_log(eLogError, "describeWindows()", "The windows could not be described in " + path);
}

// Only eTerminateNow quits at once. Otherwise the lifecycle chooses the moment and reaches Quit
// through its replyTerminateLater hook.
void StatusApplication::RequestTerminate() {
    if (m_quitting) return;
    if (m_lifecycle->ShouldTerminate() == TerminateReply::eTerminateNow) Quit();
}

// Can be reached both from RequestTerminate and from the lifecycle's hook, so the flag turns a
// second call into nothing.
void StatusApplication::Quit() {
    if (m_quitting) return;
    m_quitting = true;
    if (m_pathMonitor) m_pathMonitor->Cancel();
    m_model->Stop();
    gtk_main_quit();
}

bool StatusApplication::UninstallerPresent() const {
    struct stat st {};
    const std::string& path = m_options.uninstallerPath;
    // stat follows links, so a link to a regular file passes. The type is checked too, because
    // folders commonly carry the execute right.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void StatusApplication::LaunchUninstaller() {
    const std::string path = m_options.uninstallerPath;
    // The menu item was judged at launch and the file may have gone since, so it is checked again
    // at the click.
    if (!UninstallerPresent()) {
        m_model->SendDiagLogMessage("Uninstaller not found.");
        return;
    }
    m_log(eLogNotice, "launchUninstaller(_:)", "Launching uninstaller");
    OpenProgram(path);
}

void StatusApplication::OpenProgram(const std::string& location) {
    std::string path = location.rfind("file://", 0) == 0 ? location.substr(7) : location;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // An application folder holds its program under the folder's own name.
        std::string name = path.substr(path.find_last_of('/') + 1);
        // Only the last extension goes: the folder /opt/My.Tool.app leads to the program
        // /opt/My.Tool.app/My.Tool.
        if (auto dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
        path += "/" + name;
    }
    gchar* argv[] = {const_cast<gchar*>(path.c_str()), nullptr};
    GError* error = nullptr;
    // Tested before the spawn, so a relative path is not resolved against the working directory.
    // error then stays null, and the message uses its fixed text.
    if (path.empty() || path[0] != '/' ||
        !g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
        m_model->SendDiagLogMessage("Error while launching Application " + path + ": " +
                                    (error ? error->message : "not an absolute path"));
        if (error) g_error_free(error);
    }
}

int StatusApplication::Run() {
    gtk_main();
    return 0;
}

}  // namespace veyra::statusapp
