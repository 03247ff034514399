#pragma once
// The sign-in window (GTK 3 and WebKitGTK): loads the service's authentication page in an embedded
// web view with "Connection: close" and a load time limit, injects the administrator's login script
// (only from a trusted file) on the first five loads of the login page, shows a page-load error with a
// reload button and reports it to the agent's diagnostic log, and asks for a user name and password
// when a page asks for them, naming the host that asks. A failed sign-in does not open again by
// itself until the connection status changes or the user asks.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "status_windows/AuthWindowPresenter.h"

typedef struct _GtkWidget GtkWidget;

namespace veyra::status {

struct SignInWindowOptions {
    std::string authUrl;                   // the service's authentication page
    std::string scriptPath;                // the automatic-login script
    uid_t scriptOwner = 0;                 // who must own it (root)
    std::string developerToolsPreference;  // a root-owned file holding "true" enables the inspector
    uid_t preferenceOwner = 0;
    std::chrono::seconds loadTimeout{60};
    std::string certificateDirectory;  // the user's PKCS#12 identities (".p12", ".pfx")
    std::string nssDatabase;           // the user's NSS database ("sql:<directory>"); empty: none
    // The user's defaults file (key file) that keeps the window's size; empty: the size is not kept.
    std::string defaultsPath;
    std::function<void(const std::string&)> sendDiagLogMessage;
};

// Opens a sign-in address in the user's default browser (xdg-open, as an argument vector).
bool OpenInSystemBrowser(const std::string& url);

// The window as the presenter drives it (`SignInControl`): `DoAuth` loads the authentication page,
// `Show` brings the window to the front with the size kept in the user's defaults, `Close` ends an
// open prompt or picker (the challenge is cancelled or goes on without a certificate), keeps the size
// and hides the window. The agent's page inspector is switched on only while the root-owned preference
// allows it. `DeleteAllCookies` (SAML logout) deletes every cookie of the sign-in view, then dumps what
// is left to its path (when not empty, in QA mode only); `done` runs on the main loop when the work ends.
class SignInWindow : public SignInControl {
public:
    static std::shared_ptr<SignInWindow> Create(SignInWindowOptions options);
    ~SignInWindow() override = default;

    // Both steps at once, for a window driven without the presenter: at 16 (waiting for sign-in) the
    // window opens and loads the authentication page, unless a failed sign-in holds it back; leaving 16
    // stops loading and hides it.
    virtual void StatusChanged(int64_t connectionStatus) = 0;
    // The reload button: the user asks again. With `deleteCookies` (Shift held on the button) every
    // cookie of the sign-in view is deleted first, and the page is asked for once that is done, so the
    // request carries none of them.
    virtual void Reload(bool deleteCookies) = 0;
    virtual GtkWidget* Widget() = 0;
    // For tests: answer or dismiss the open credential prompt.
    virtual bool AnswerPrompt(const std::string& user, const std::string& password) = 0;
    virtual bool DismissPrompt() = 0;
    // For tests: choose an identity of the open certificate picker (-1: Cancel).
    virtual bool PickCertificate(int index) = 0;
    // "name=value" lines of what the window shows.
    virtual std::string Describe() = 0;
};

}  // namespace veyra::status
