/*
 * Creates the status application's windows and connects them to the model and the notification
 * bus. Attach builds the sign-in window and its presenter at once, while the status window and the
 * disable sheet are made on first use and then kept. User actions flow back to the model through
 * lambdas, and requests about the sign-in window reach the presenter directly or as bus
 * notifications. Attach has to come before the other window calls, which use the presenter and
 * context without a check.
 */
#include "DesktopWindows.h"

#include <gtk/gtk.h>

#include "StatusApplication.h"
#include "status_app/LinkPolicy.h"
#include "status_us/VeyraModel.h"
#include "status_windows/AuthWindowPresenter.h"
#include "status_windows/DisableReasonsSheet.h"
#include "status_windows/StatusWindow.h"

namespace veyra::statusapp {

DesktopWindows::DesktopWindows(DesktopWindowsOptions options) : m_options(std::move(options)) {}

DesktopWindows::~DesktopWindows() = default;

void DesktopWindows::Attach(const WindowContext& context) {
    m_context = context;
    auto model = m_context.model;
    status::SignInWindowOptions signIn = m_options.signIn;
    signIn.authUrl = m_options.authUrl;
    signIn.sendDiagLogMessage = [model](const std::string& text) { model->SendDiagLogMessage(text); };
    m_signIn = status::SignInWindow::Create(std::move(signIn));

    status::AuthWindowHooks hooks;
    // Asks for the status on each call, so the presenter sees the current value rather than the
    // one at Attach.
    hooks.connectionStatus = [this] { return m_context.currentStatus().connectionStatus; };
    hooks.settings = m_context.currentSettings;
    hooks.authUrl = m_options.authUrl;
    hooks.openInBrowser = [](const std::string& url) { return status::OpenInSystemBrowser(url); };
    hooks.schedule = ScheduleOnMainLoop;
    hooks.post = [bus = m_context.bus](const std::string& name) { bus->Post(name); };
    hooks.samlSessionPath = [model] { return model->GetSamlSessionPath(); };
    hooks.dumpCookiesPath = [model] { return model->GetDumpCookiesPath(); };
    hooks.qaEnabled = [model] { return model->IsQaaEnabled(); };
    hooks.log = m_context.log;
    m_presenter = std::make_unique<status::AuthWindowPresenter>(std::move(hooks), m_signIn);

    auto& bus = *m_context.bus;
    // The observers capture this and are not removed here, so the object has to live as long as
    // the bus may deliver to them.
    bus.AddObserver(status::kVeyraTryToCloseAuthWindow,
                    [this](const std::string&, const status::UserInfo&) { m_presenter->TryToClose(); });
    bus.AddObserver(status::kVeyraEnableWebViewDevTools,
                    [this](const std::string&, const status::UserInfo&) { m_presenter->EnableDeveloperTools(); });
    bus.AddObserver(status::kVeyraSamlLogout,
                    [this](const std::string&, const status::UserInfo&) { m_presenter->SamlLogout(); });
    bus.AddObserver(status::kVeyraDumpCookies,
                    [this](const std::string&, const status::UserInfo&) { m_presenter->DumpCookies(); });
}

void DesktopWindows::EnsureStatusWindow() {
    if (m_statusWindow) return;
    auto model = m_context.model;
    auto source = status::ModelStatusWindowSource(
        model, m_options.dataDirectory, m_context.currentStatus, m_context.currentSettings,
        [model] {
            // One action for two cases: while disabled it lifts the disablement, with no reason
            // given; otherwise it asks for a reconnect.
            if (model->CurrentlyDisabled())
                model->SendDisableCommand(false, "");
            else
                model->SendReconnect();
        },
        [url = m_options.diagnosticsHelpUrl] {
            // A help address that is not an openable link makes the action do nothing.
            if (!IsOpenableLink(url)) return;
            status::OpenInSystemBrowser(url);
        });
    m_statusWindow = status::StatusWindow::Create(std::move(source), m_context.bus);
}

void DesktopWindows::OpenStatusWindow() {
    EnsureStatusWindow();
    m_statusWindow->Present();
}

void DesktopWindows::OpenAuthWindow() { m_presenter->AuthRequired(); }

// Goes over the bus to the observer set up in Attach, the same path as for a close request from
// elsewhere.
void DesktopWindows::CloseAuthWindow() { m_context.bus->Post(status::kVeyraTryToCloseAuthWindow); }

void DesktopWindows::ShowDisableReasons(const std::vector<std::string>& reasons) {
    // The sheet is reused, but the reasons are passed on each call, so a changed list shows up.
    // The chosen one goes out with the disable command.
    if (!m_sheet) {
        auto model = m_context.model;
        m_sheet = status::DisableReasonsSheet::Create(
            [model](const std::string& reason) { model->SendDisableCommand(true, reason); });
    }
    m_sheet->Show(reasons);
}

void DesktopWindows::StatusRefreshed(int64_t previous, int64_t current) {
    m_presenter->StatusChanged(previous, current);
}

void DesktopWindows::SettingsRefreshed(const std::string& previousLoginUrl) {
    m_presenter->SettingsChanged(previousLoginUrl);
}

// Works before Attach too: with no windows yet it gives "statusWindow=none" and "signInVisible=0",
// one per line.
std::string DesktopWindows::Describe() {
    std::string text = m_statusWindow ? m_statusWindow->Describe() : std::string("statusWindow=none\n");
    text += "signInVisible=";
    text += m_signIn && m_signIn->IsVisible() ? "1\n" : "0\n";
    return text;
}

}  // namespace veyra::statusapp
