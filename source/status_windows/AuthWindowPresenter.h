#pragma once
// When the status application shows, closes and feeds its sign-in window: the handlers of the
// model's settings, status and authentication notifications and of the agent's developer-tools,
// SAML-logout and cookie-dump requests. The window itself is reached through `SignInControl`, so the
// decisions run without a window toolkit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "status_us/StatusModels.h"

namespace veyra::status {

inline constexpr const char* kVeyraTryToCloseAuthWindow = "VeyraTryToCloseAuthWindow";
inline constexpr int64_t kStatusAuthenticating = 16;

// What the presenter asks of the sign-in window.
class SignInControl {
public:
    virtual ~SignInControl() = default;
    virtual bool IsVisible() = 0;
    virtual bool IsMinimized() = 0;
    // A new automatic-login address; its attempt count starts again.
    virtual void SetLoginUrl(const std::string& url) = 0;
    // Starts one sign-in: loads the authentication page (the window is not shown by it).
    virtual void DoAuth() = 0;
    virtual void StopLoading() = 0;
    // Brings the window to the front.
    virtual void Show() = 0;
    virtual void Close() = 0;
    // A failed or cancelled sign-in holds the window back until the status changes or the user asks.
    virtual bool MayOpen() = 0;
    virtual void NoteStatus(int64_t connectionStatus) = 0;
    virtual void EnableDeveloperTools() = 0;
    virtual void DeleteAllCookies(const std::string& dumpPath, bool qaEnabled, std::function<void()> done) = 0;
    virtual void DumpCookies(const std::string& path, bool qaEnabled, std::function<void()> done) = 0;
};

struct AuthWindowHooks {
    std::function<int64_t()> connectionStatus;
    std::function<SettingsUsedByUI()> settings;
    std::string authUrl;  // the service's authentication page ("http://<pod host>/api/v1/check_auth")
    std::function<bool(const std::string& url)> openInBrowser;
    // Runs `work` on the main loop after `delay` (zero: after the current event).
    std::function<void(std::chrono::milliseconds delay, std::function<void()> work)> schedule;
    std::function<void(const std::string& name)> post;
    std::function<std::string()> samlSessionPath;
    std::function<std::string()> dumpCookiesPath;
    std::function<bool()> qaEnabled;
    // (syslog level, operation, message)
    std::function<void(int, const char*, const std::string&)> log;
    std::chrono::milliseconds showDelay{3000};
};

class AuthWindowPresenter {
public:
    // `window` may be null: the program has no sign-in window (the errors are logged).
    AuthWindowPresenter(AuthWindowHooks hooks, std::shared_ptr<SignInControl> window);
    ~AuthWindowPresenter() { *m_alive = false; }

    // After the settings document was read again; `previousLoginUrl` is the login address before it.
    void SettingsChanged(const std::string& previousLoginUrl);
    // After the status document was read again (and the menu refreshed): `previous` and `current`
    // connection status. Posts "VeyraUpdateMessages", and "VeyraTryToCloseAuthWindow" when the window
    // is visible and the status is not authenticating.
    void StatusChanged(int64_t previous, int64_t current);
    // The agent or a failed web sign-in asks for authentication.
    void AuthRequired() { ShowAuthWindow(); }
    void ShowAuthWindow();
    // Closes the window after the current event.
    void TryToClose();
    void EnableDeveloperTools();
    void SamlLogout();
    void DumpCookies();

private:
    void Log(int level, const char* operation, const std::string& text) const {
        if (m_hooks.log) m_hooks.log(level, operation, text);
    }
    SignInControl* Control(const char* operation) const;

    AuthWindowHooks m_hooks;
    std::shared_ptr<SignInControl> m_window;
    bool m_systemBrowserShown = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace veyra::status
