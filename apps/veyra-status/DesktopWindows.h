#pragma once
// The status application's windows on the desktop: the status window, the disable-reasons sheet and
// the sign-in window (or the user's browser), made when first needed and kept for the program's life.

#include <memory>
#include <string>
#include <vector>

#include "status_app/WindowOpener.h"
#include "status_windows/SignInWindow.h"

namespace veyra::status {
class AuthWindowPresenter;
class DisableReasonsSheet;
class StatusWindow;
}  // namespace veyra::status

namespace veyra::statusapp {

struct DesktopWindowsOptions {
    std::string dataDirectory;           // the agent's data directory (diagnostic logs)
    std::string authUrl;                 // the service's authentication page
    std::string diagnosticsHelpUrl;      // the help page of the support page
    status::SignInWindowOptions signIn;  // authUrl and sendDiagLogMessage are filled in here
};

class DesktopWindows final : public WindowOpener {
public:
    explicit DesktopWindows(DesktopWindowsOptions options);
    ~DesktopWindows() override;

    void Attach(const WindowContext& context) override;
    void OpenStatusWindow() override;
    void OpenAuthWindow() override;
    void CloseAuthWindow() override;
    void ShowDisableReasons(const std::vector<std::string>& reasons) override;
    void StatusRefreshed(int64_t previous, int64_t current) override;
    void SettingsRefreshed(const std::string& previousLoginUrl) override;
    // The status window's description (once it has been made) and whether the sign-in window is shown;
    // never the sign-in window's address or page.
    std::string Describe() override;

private:
    void EnsureStatusWindow();

    DesktopWindowsOptions m_options;
    WindowContext m_context;
    std::shared_ptr<status::StatusWindow> m_statusWindow;
    std::shared_ptr<status::DisableReasonsSheet> m_sheet;
    std::shared_ptr<status::SignInWindow> m_signIn;
    std::unique_ptr<status::AuthWindowPresenter> m_presenter;
};

}  // namespace veyra::statusapp
