/*
 * Decides when a sign-in is started, shown and closed, driven by changes of settings and
 * connection status. A change to the authenticating status leads to ShowAuthWindow, which either
 * opens the system browser once or loads the page in the hidden window and shows it after a delay.
 * Work put off to the main loop carries the m_alive flag, so it does nothing once the presenter is
 * gone. Without a window the browser path still works, and the requests that need one log an
 * error.
 */
#include "status_windows/AuthWindowPresenter.h"

#include "status_us/ModelEventBus.h"
#include "status_windows/SignInLogic.h"

namespace veyra::status {
namespace {

constexpr int kError = 3;
constexpr int kWarning = 4;
constexpr int kNotice = 5;
constexpr int kInfo = 6;

// A sign-in address as it may be logged: scheme and host only (its path and query can carry tokens).
std::string LoggableAddress(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return "<address>";
    const auto end = url.find_first_of("/?#", scheme + 3);
    std::string host = url.substr(0, end);
    if (const auto at = host.find('@', scheme + 3); at != std::string::npos) host.erase(scheme + 3, at - scheme - 2);
    return host + (end == std::string::npos ? "" : "/...");
}

}  // namespace

AuthWindowPresenter::AuthWindowPresenter(AuthWindowHooks hooks, std::shared_ptr<SignInControl> window)
    : m_hooks(std::move(hooks)), m_window(std::move(window)) {}

// Logs under the caller's operation name when there is no window. The pointer is borrowed from
// m_window and must not be deleted.
SignInControl* AuthWindowPresenter::Control(const char* operation) const {
    if (!m_window) Log(kError, operation, "authWindowController is nil");
    return m_window.get();
}

void AuthWindowPresenter::SettingsChanged(const std::string& previousLoginUrl) {
    const std::string url = m_hooks.settings().autoSamlLoginUrl;
    // An unchanged address is not passed on, because SetLoginUrl would restart the attempt count.
    // An empty one leaves the window with its last address.
    if (url == previousLoginUrl || url.empty()) return;
    Log(kNotice, "handleSettingsChanged(notification:)", "autoSamlLoginUrl changed: " + LoggableAddress(url));
    if (m_window) m_window->SetLoginUrl(url);
}

void AuthWindowPresenter::StatusChanged(int64_t previous, int64_t current) {
    // Comes before ShowAuthWindow, since a window held back after a failed attempt is released by
    // a status change; in the other order MayOpen could still refuse.
    if (m_window) m_window->NoteStatus(current);
    if (current != previous) {
        if (current == kStatusAuthenticating) {
            // Entering the authenticating status begins a new round, which may open the browser
            // once more.
            m_systemBrowserShown = false;
            ShowAuthWindow();
        }
        if (previous == kStatusAuthenticating && m_window) m_window->StopLoading();
    }
    m_hooks.post(kVeyraUpdateMessages);
    if (m_window && m_window->IsVisible() && current != kStatusAuthenticating) m_hooks.post(kVeyraTryToCloseAuthWindow);
}

void AuthWindowPresenter::ShowAuthWindow() {
    constexpr const char* kOperation = "showAuthWindow()";
    const int64_t status = m_hooks.connectionStatus();
    if (status != kStatusAuthenticating) {
        Log(kWarning, kOperation,
            "Not showing window since connection status is not authenticating (" + std::to_string(status) + ")");
        return;
    }
    const SettingsUsedByUI settings = m_hooks.settings();
    if (settings.samlUseSystemBrowser) {
        if (m_systemBrowserShown) return;
        // Set before the attempt, so repeated requests open no further pages. A failed start is
        // not retried either until the authenticating status is entered again.
        m_systemBrowserShown = true;
        const std::string landing = SystemBrowserSignInUrl(m_hooks.authUrl);
        if (landing.empty()) {
            Log(kError, kOperation, "Landing page url is not set");
            return;
        }
        if (!m_hooks.openInBrowser(landing)) Log(kError, kOperation, "The default browser could not be started");
        return;
    }
    SignInControl* window = Control(kOperation);
    if (!window) return;
    if (window->IsVisible() || window->IsMinimized()) return;
    if (!window->MayOpen()) {
        Log(kInfo, kOperation, "Sign-in not opened again after a failed attempt: waiting for a status change");
        return;
    }
    if (!settings.autoSamlLoginUrl.empty()) window->SetLoginUrl(settings.autoSamlLoginUrl);
    window->DoAuth();
    // The page loads unseen first. If sign-in completes within the delay, 3000 ms by default, the
    // status is no longer authenticating and the window does not appear.
    m_hooks.schedule(m_hooks.showDelay, [this, alive = m_alive] {
        // The flag must be tested first: the captured this pointer is valid only while it is true.
        // The destructor sets it to false.
        if (!*alive || m_hooks.connectionStatus() != kStatusAuthenticating) return;
        m_window->Show();
    });
}

void AuthWindowPresenter::TryToClose() {
    if (!m_window) return;
    m_hooks.schedule(std::chrono::milliseconds(0), [this, alive = m_alive] {
        if (*alive) m_window->Close();
    });
}

void AuthWindowPresenter::EnableDeveloperTools() {
    if (SignInControl* window = Control("handleEnableWebViewDevTools(notification:)")) window->EnableDeveloperTools();
}

void AuthWindowPresenter::SamlLogout() {
    constexpr const char* kOperation = "handleSamlLogout(notification:)";
    Log(kInfo, kOperation, "Received SAML logout request");
    // The hooks for the path and the QA setting are asked only if there is a window, and the empty
    // callback means nothing follows the deletion.
    if (SignInControl* window = Control(kOperation))
        window->DeleteAllCookies(m_hooks.samlSessionPath(), m_hooks.qaEnabled(), {});
}

void AuthWindowPresenter::DumpCookies() {
    constexpr const char* kOperation = "handleDumpCookies(notification:)";
    Log(kInfo, kOperation, "Received dump cookies request");
    if (SignInControl* window = Control(kOperation))
        window->DumpCookies(m_hooks.dumpCookiesPath(), m_hooks.qaEnabled(), {});
}

}  // namespace veyra::status
