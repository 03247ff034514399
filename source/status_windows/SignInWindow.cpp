/*
 * Shows the sign-in page in a WebKitGTK view inside a GTK window and answers the authentication
 * requests the page raises. A status change or a reload leads to Load; the load then ends in
 * LoadChanged, LoadFailed or the timeout, and a request met on the way may open a dialog whose
 * response handler answers it. These paths share the reopen gate, the current status and the
 * dialog pointers, where non-null means that the dialog awaits an answer. Callbacks arrive through
 * the GTK main loop and no lock is taken, so calls belong on that thread.
 */
#include "status_windows/SignInWindow.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "logging/TraceLog.h"
#include "status_windows/ClientIdentities.h"
#include "status_windows/SignInLogic.h"
#include "status_windows/WidgetPlace.h"

namespace veyra::status {
namespace {

using logging::eLogError;
using logging::eLogInfo;

// The status in which the sign-in window belongs on screen: StatusChanged opens it on entering
// this status and closes it on leaving.
constexpr int64_t kAuthenticating = 16;

// The preference that enables the page inspector: a root-owned file no one else may write, holding "true".
bool DeveloperToolsAllowed(const std::string& path, uid_t owner) {
    if (path.empty()) return false;
    // The script loader is used for its checks on owner, mode and size; a file that fails them
    // counts as no permission.
    const auto text = LoadTrustedScript(path, owner);
    if (!text) return false;
    std::string value = *text;
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    // Only trailing newlines and spaces were cut, so "true\n" enables the tools while "True" or "
    // true" does not.
    return value == "true";
}

constexpr const char* kDefaultsGroup = "defaults";

// False when the file cannot be loaded or holds no readable width. A missing height alone still
// succeeds with height 0, which RestoreSize takes as keeping the current height. When loading
// fails, both outputs stay as the caller set them.
bool ReadWindowSize(const std::string& path, double& width, double& height) {
    if (path.empty()) return false;
    GKeyFile* file = g_key_file_new();
    bool read = g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr);
    if (read) {
        GError* error = nullptr;
        width = g_key_file_get_double(file, kDefaultsGroup, "authWinWidth", &error);
        if (error) {
            read = false;
            // The pointer must be null again before the next GLib call may report through it.
            g_clear_error(&error);
        }
        height = g_key_file_get_double(file, kDefaultsGroup, "authWinHeight", &error);
        if (error) {
            height = 0;
            g_clear_error(&error);
        }
    }
    g_key_file_free(file);
    return read;
}

// Keeps the user's other defaults; the file is replaced as a whole (written beside it, then renamed).
bool WriteWindowSize(const std::string& path, int width, int height) {
    GKeyFile* file = g_key_file_new();
    // The result is not needed: without an existing file the key file stays empty and gets just
    // the two sizes.
    g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    g_key_file_set_double(file, kDefaultsGroup, "authWinWidth", width);
    g_key_file_set_double(file, kDefaultsGroup, "authWinHeight", height);
    gchar* directory = g_path_get_dirname(path.c_str());
    // The mode applies to directories created here; existing ones keep theirs.
    g_mkdir_with_parents(directory, 0700);
    g_free(directory);
    const bool saved = g_key_file_save_to_file(file, path.c_str(), nullptr);
    g_key_file_free(file);
    return saved;
}

// Keeps one GTK window and web view for its whole life; closing hides the window, and the
// destructor destroys it. Child widgets are plain pointers owned by their GTK parents. Callbacks
// that may outlive the object, such as the cookie deletion and the deferred reload, hold m_alive
// and test it before they touch the object.
class WebKitSignInWindow final : public SignInWindow {
public:
    explicit WebKitSignInWindow(SignInWindowOptions options) : m_options(std::move(options)) { Build(); }
    ~WebKitSignInWindow() override {
        *m_alive = false;
        // The timer holds a bare pointer to this object, so it must not outlive it. Open dialogs
        // are answered while the window still exists: they are destroyed with their parent, and
        // then their response handlers would not run and the requests would stay unanswered.
        StopTimer();
        DismissPrompt();
        PickCertificate(-1);
        ReleaseIdentities();
        gtk_widget_destroy(m_window);
        m_window = nullptr;
    }

    void StatusChanged(int64_t status) override {
        // The old status is kept because only a transition acts: 5 to 16 opens the window, a
        // repeated 16 does nothing, 16 to 5 stops the load and hides it. NoteStatus runs before
        // the gate is asked, so a changed status has already released a hold.
        const int64_t previous = m_status;
        NoteStatus(status);
        if (status != kAuthenticating) {
            if (previous == kAuthenticating) {
                StopLoading();
                Close();
            }
            return;
        }
        if (previous != kAuthenticating && m_gate.MayOpen()) {
            DoAuth();
            Show();
        }
    }
    void SetLoginUrl(const std::string& url) override { m_autoLogin.SetLoginUrl(url); }
    void Reload(bool deleteCookies) override {
        // An explicit request overrides an earlier failure, whatever the status is now.
        m_gate.UserAsked();
        gtk_label_set_text(GTK_LABEL(m_error), "");
        // A load stopped here ends in LoadFailed as cancelled, which neither shows an error nor
        // holds the gate just released.
        StopLoading();
        Show();
        if (!deleteCookies) {
            DoAuth();
            return;
        }
        // The deletion ends before the page is asked for: the cookie store and the page load are served
        // apart, and a request sent meanwhile could still carry the cookies.
        DeleteAllCookies("", false, [this, alive = m_alive] {
            // The window may be gone when the deletion ends; the captured flag tells so without
            // touching the object.
            if (*alive) DoAuth();
        });
    }

    bool IsVisible() override { return gtk_widget_get_visible(m_window); }
    bool IsMinimized() override { return gtk_widget_get_visible(m_window) && m_iconified; }
    void DoAuth() override { Load(); }
    void StopLoading() override {
        // Left running, the timer would later report a timeout for a load that was given up.
        StopTimer();
        webkit_web_view_stop_loading(m_view);
    }
    bool MayOpen() override { return m_gate.MayOpen(); }
    void NoteStatus(int64_t status) override {
        // Recorded even though nothing opens here: after NoteStatus(16), a StatusChanged(16) sees
        // no transition and leaves the window as it is.
        m_status = status;
        m_gate.StatusChanged(status);
    }
    void Show() override {
        // Only a hidden window gets the stored size; one already on screen keeps the size the user
        // gave it.
        if (!gtk_widget_get_visible(m_window)) RestoreSize();
        gtk_window_present(GTK_WINDOW(m_window));
    }
    void Close() override {
        if (!gtk_widget_get_visible(m_window)) return;
        // Marks the dismissals below as part of closing. Without it PromptEnded would take a Close
        // in status 16 for a cancel by the user and hold the gate.
        m_closing = true;
        gtk_label_set_text(GTK_LABEL(m_error), "");
        DismissPrompt();
        PickCertificate(-1);
        m_closing = false;
        // Measured before hiding, while the window still has its size on screen.
        SaveSize();
        gtk_widget_hide(m_window);
    }
    GtkWidget* Widget() override { return m_window; }

    void EnableDeveloperTools() override {
        // Tested again at this call, so a preference written after the window was built can take
        // effect without a new window.
        if (!DeveloperToolsAllowed(m_options.developerToolsPreference, m_options.preferenceOwner)) {
            VEYRA_TRACE(logging::eLogWarning, "Developer tools not enabled: the preference does not allow them");
            return;
        }
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(m_view), TRUE);
    }

    void DeleteAllCookies(const std::string& dumpPath, bool qaEnabled, std::function<void()> done) override {
        VEYRA_TRACE(eLogInfo, "Deleting all cookies");
        // Owned by the pending operation: the callback takes it into a unique_ptr, which frees it
        // on each path.
        struct Work {
            WebKitSignInWindow* self;
            std::shared_ptr<bool> alive;
            std::string path;
            bool qa;
            std::function<void()> done;
        };
        // The time span of 0 clears cookies of any age.
        webkit_website_data_manager_clear(
            DataManager(), WEBKIT_WEBSITE_DATA_COOKIES, 0, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Work> work(static_cast<Work*>(data));
                webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
                // A dump needs the living object for its data manager. `done` runs even when the
                // window is gone, so it has to guard itself, as the one from Reload does.
                if (*work->alive && !work->path.empty())
                    work->self->DumpCookies(work->path, work->qa, std::move(work->done));
                else if (work->done)
                    work->done();
            },
            new Work{this, m_alive, dumpPath, qaEnabled, std::move(done)});
    }

    void DumpCookies(const std::string& path, bool qaEnabled, std::function<void()> done) override {
        if (!qaEnabled) {
            VEYRA_TRACE(logging::eLogWarning, "DumpCookies() called but qaa is not enabled, skipping");
            // A skipped dump still reports its end, or a caller waiting on `done` would never go
            // on.
            if (done) done();
            return;
        }
        VEYRA_TRACE(eLogInfo, "Dumping cookies");
        // Carries no pointer to the window: the callback works from the path and the cookie
        // manager alone and so needs no alive check.
        struct Work {
            std::string path;
            std::function<void()> done;
        };
        webkit_cookie_manager_get_all_cookies(
            webkit_website_data_manager_get_cookie_manager(DataManager()), nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Work> work(static_cast<Work*>(data));
                GList* list =
                    webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
                std::vector<DumpedCookie> cookies;
                for (GList* item = list; item; item = item->next) {
                    auto* cookie = static_cast<SoupCookie*>(item->data);
                    // Starts as a session cookie; an expiry found below turns it into a dated one.
                    // The strings are copied because the list and its cookies are freed before the
                    // dump is written.
                    DumpedCookie dumped{soup_cookie_get_domain(cookie),
                                        soup_cookie_get_name(cookie),
                                        soup_cookie_get_value(cookie),
                                        soup_cookie_get_path(cookie),
                                        true,
                                        std::nullopt};
                    if (GDateTime* expires = soup_cookie_get_expires(cookie)) {
                        dumped.sessionOnly = false;
                        dumped.expires = std::chrono::system_clock::from_time_t(g_date_time_to_unix(expires));
                    }
                    cookies.push_back(std::move(dumped));
                }
                g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                if (const auto error = WriteCookieDump(work->path, cookies))
                    VEYRA_TRACE(eLogError, "Failed to write to cookies.txt: %s", error.message().c_str());
                // Runs after a failed write too; that failure is only logged.
                if (work->done) work->done();
            },
            new Work{path, std::move(done)});
    }
    bool AnswerPrompt(const std::string& user, const std::string& password) override {
        // The certificate password dialog takes precedence. It has a single field, so `password`
        // is entered when given and `user` otherwise: ("x", "") enters x.
        if (m_certPassword) {
            gtk_entry_set_text(GTK_ENTRY(m_certPasswordEntry), password.empty() ? user.c_str() : password.c_str());
            gtk_dialog_response(GTK_DIALOG(m_certPassword), GTK_RESPONSE_OK);
            return true;
        }
        if (!m_prompt) return false;
        gtk_entry_set_text(GTK_ENTRY(m_user), user.c_str());
        gtk_entry_set_text(GTK_ENTRY(m_password), password.c_str());
        // The response runs PromptEnded before this call returns, so after a blank field a new
        // prompt is already open when the caller gets true.
        gtk_dialog_response(GTK_DIALOG(m_prompt), GTK_RESPONSE_OK);
        return true;
    }
    bool DismissPrompt() override {
        if (!m_prompt) return false;
        // Any response but OK makes PromptEnded cancel the request and release it.
        gtk_dialog_response(GTK_DIALOG(m_prompt), GTK_RESPONSE_CANCEL);
        return true;
    }
    // Gives the state as key=value lines read from the live widgets and members. promptHost and
    // promptInformative go empty once the request is released, while promptScheme keeps the last
    // scheme that was prompted for.
    std::string Describe() override {
        std::ostringstream out;
        const char* uri = webkit_web_view_get_uri(m_view);
        out << "visible=" << (gtk_widget_get_visible(m_window) ? 1 : 0) << "\n";
        // Address and title can be null, and a null char pointer must not go into the stream.
        out << "uri=" << (uri ? uri : "") << "\n";
        out << "title=" << (webkit_web_view_get_title(m_view) ? webkit_web_view_get_title(m_view) : "") << "\n";
        out << "loading=" << (webkit_web_view_is_loading(m_view) ? 1 : 0) << "\n";
        out << "error=" << gtk_label_get_text(GTK_LABEL(m_error)) << "\n";
        out << "prompt=" << (m_prompt ? 1 : 0) << "\n";
        out << "promptHost=" << m_promptText.host << "\n";
        out << "promptScheme=" << m_promptScheme << "\n";
        out << "promptInformative=" << m_promptText.informative << "\n";
        out << "picker=" << (m_picker ? 1 : 0) << "\n";
        out << "pickerMessage=" << m_pickerMessage << "\n";
        out << "identities=";
        for (const auto& identity : m_identities) out << identity.label << "|";
        out << "\n";
        out << "certPassword=" << (m_certPassword ? 1 : 0) << "\n";
        out << "certPasswordInformative=" << m_certPasswordInformative << "\n";
        out << "loginAttempts=" << m_autoLogin.Attempts() << "\n";
        out << "injected=" << m_injected << "\n";
        out << "mayOpen=" << (m_gate.MayOpen() ? 1 : 0) << "\n";
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
        out << "size=" << width << "x" << height << "\n";
        out << "developerTools="
            << (webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(m_view)) ? 1 : 0) << "\n";
        out << "place.Reload=" << ScreenBox(m_reload) << "\n";
        return out.str();
    }

private:
    // Builds everything without showing the window: show_all is called on the inner box, so the
    // content is ready when Show presents it. The signal handlers get this object as a bare
    // pointer, which holds because the destructor destroys the window and with it the view and the
    // button.
    void Build() {
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(m_window), "Veyr Agent Sign In");
        gtk_window_set_default_size(GTK_WINDOW(m_window), 720, 560);
        gtk_window_set_keep_above(GTK_WINDOW(m_window), TRUE);
        // Closed by the user: a cancelled sign-in, not offered again until the status changes.
        g_signal_connect(m_window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             auto* window = static_cast<WebKitSignInWindow*>(self);
                             // Held before Close runs, because Close suppresses the hold that a
                             // dismissed prompt would cause. In another status there is no sign-in
                             // to cancel.
                             if (window->m_status == kAuthenticating) window->m_gate.SignInFailed(window->m_status);
                             window->Close();
                             // TRUE stops GTK's default of destroying the window, which is used
                             // again for the next sign-in.
                             return TRUE;
                         }),
                         this);
        g_signal_connect(m_window, "window-state-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
                             static_cast<WebKitSignInWindow*>(self)->m_iconified =
                                 (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                             return FALSE;
                         }),
                         this);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        GtkWidget* errorRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_container_set_border_width(GTK_CONTAINER(errorRow), 6);
        m_error = gtk_label_new("");
        gtk_label_set_xalign(GTK_LABEL(m_error), 0);
        gtk_label_set_line_wrap(GTK_LABEL(m_error), TRUE);
        GtkWidget* reload = gtk_button_new_with_label("Reload");
        g_signal_connect(reload, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                             GdkModifierType state{};
                             // Shift held during the click also deletes the cookies. Without a
                             // current event the state is unknown and counts as no Shift.
                             const bool shift = gtk_get_current_event_state(&state) && (state & GDK_SHIFT_MASK);
                             static_cast<WebKitSignInWindow*>(self)->Reload(shift);
                         }),
                         this);
        m_reload = reload;
        gtk_box_pack_start(GTK_BOX(errorRow), m_error, TRUE, TRUE, 0);
        gtk_box_pack_end(GTK_BOX(errorRow), reload, FALSE, FALSE, 0);
        m_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        webkit_settings_set_enable_developer_extras(
            webkit_web_view_get_settings(m_view),
            DeveloperToolsAllowed(m_options.developerToolsPreference, m_options.preferenceOwner));
        g_signal_connect(m_view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                             static_cast<WebKitSignInWindow*>(self)->LoadChanged(event);
                         }),
                         this);
        g_signal_connect(
            m_view, "load-failed",
            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self) -> gboolean {
                static_cast<WebKitSignInWindow*>(self)->LoadFailed(error);
                // TRUE keeps WebKit from showing its own error page; the label below the view
                // reports the failure instead.
                return TRUE;
            }),
            this);
        g_signal_connect(
            m_view, "authenticate",
            G_CALLBACK(+[](WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self) -> gboolean {
                return static_cast<WebKitSignInWindow*>(self)->Authenticate(request);
            }),
            this);
        gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
        gtk_box_pack_end(GTK_BOX(box), errorRow, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(m_window), box);
        gtk_widget_show_all(box);
    }

    void Load() {
        if (m_options.authUrl.empty()) {
            VEYRA_TRACE(eLogError, "Auth url is not set");
            return;
        }
        VEYRA_TRACE(eLogError, "Opening WebView for authentication");
        WebKitURIRequest* request = webkit_uri_request_new(m_options.authUrl.c_str());
        SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
        // The headers can be null for an address that is not HTTP. The flag turns false after an
        // NTLM request, so the load that follows leaves the header out.
        if (headers && m_closeConnections) soup_message_headers_replace(headers, "Connection", "close");
        // Cleared for each load; otherwise LoadFailed would stay silent about real failures after
        // one timeout.
        m_timedOut = false;
        StartTimer();
        webkit_web_view_load_request(m_view, request);
        g_object_unref(request);
    }

    void LoadChanged(WebKitLoadEvent event) {
        // Earlier stages do not stop the timer, so the time limit covers the whole load and not
        // just the first response.
        if (event != WEBKIT_LOAD_FINISHED) return;
        StopTimer();
        const char* uri = webkit_web_view_get_uri(m_view);
        // Counted before the script is looked at, so five login pages with a missing script use up
        // the attempts as well.
        const auto action = m_autoLogin.PageFinished(uri ? uri : "");
        VEYRA_TRACE(eLogInfo, "didFinish navigation (login page: %s)",
                    action == AutoLoginCounter::Action::eNone ? "no" : "yes");
        if (action == AutoLoginCounter::Action::eLimitReached) {
            VEYRA_TRACE(eLogInfo, "Maximum number of SAML login attempts exceeded");
            return;
        }
        if (action != AutoLoginCounter::Action::eInject) return;
        // Read and checked again for each injection, so a changed file is used from the next login
        // page on.
        const auto script = LoadTrustedScript(m_options.scriptPath, m_options.scriptOwner);
        if (!script) {
            VEYRA_TRACE(eLogInfo, "saml.js not used: missing, or not a root-owned file only root may write");
            return;
        }
        VEYRA_TRACE(eLogInfo, "Injecting saml.js");
        ++m_injected;
        // The length goes along in bytes, so the text is not measured by its terminator. No
        // callback is given: the script's result is not awaited.
        webkit_web_view_evaluate_javascript(m_view, script->c_str(), static_cast<gssize>(script->size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    void LoadFailed(const GError* error) {
        StopTimer();
        std::string description;
        if (m_timedOut) {
            return;  // reported when the time ran out
        } else if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                   g_error_matches(error, WEBKIT_POLICY_ERROR,
                                   WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
            // A load that was stopped, replaced or broken off by a policy decision is no failed
            // sign-in. Reporting it would hold the gate after a plain Reload.
            return;
        } else {
            description = error ? error->message : "unknown error";
        }
        ReportFailure(description);
    }

    // Common end of failed loads and the timeout. Holding the gate at the current status keeps the
    // window from opening by itself until the status changes or the user reloads; a window on
    // screen stays there with the message.
    void ReportFailure(const std::string& description) {
        gtk_label_set_text(GTK_LABEL(m_error), ("Page load error: " + description).c_str());
        if (m_options.sendDiagLogMessage)
            m_options.sendDiagLogMessage("Authentication Error - page load error: " + description);
        m_gate.SignInFailed(m_status);
    }

    // Answers a request at once with the default, cancels it, or leaves it to a dialog. It returns
    // TRUE on each path because WebKit would otherwise handle the request itself. One member holds
    // the pending request of each kind, so an older dialog of that kind is ended first.
    gboolean Authenticate(WebKitAuthenticationRequest* request) {
        const auto scheme = webkit_authentication_request_get_scheme(request);
        if (scheme == WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_REQUESTED) {
            StopTimer();
            // Must come before the new list is made: ending an older choice passes through
            // ReleaseCertRequest, which clears m_identities.
            PickCertificate(-1);
            m_identities = ListClientIdentities(m_options.certificateDirectory, m_options.nssDatabase);
            if (m_identities.empty()) {
                webkit_authentication_request_authenticate(request, nullptr);  // the default: go on without
                return TRUE;
            }
            // The extra reference keeps the request alive after this handler returns, until
            // ReleaseCertRequest drops it.
            m_certRequest = WEBKIT_AUTHENTICATION_REQUEST(g_object_ref(request));
            m_certRequestCancelled = WatchCancel(m_certRequest);
            ShowPicker(webkit_authentication_request_get_host(request));
            return TRUE;
        }
        if (scheme != WEBKIT_AUTHENTICATION_SCHEME_NTLM && scheme != WEBKIT_AUTHENTICATION_SCHEME_HTTP_BASIC &&
            scheme != WEBKIT_AUTHENTICATION_SCHEME_HTTP_DIGEST) {
            webkit_authentication_request_authenticate(request, nullptr);  // the default: go on without
            return TRUE;
        }
        if (scheme == WEBKIT_AUTHENTICATION_SCHEME_NTLM && m_closeConnections) {
            // NTLM authenticates the connection: with "Connection: close" (which a redirect carries on to the
            // identity provider) its handshake can never end. Load again with connections kept.
            VEYRA_TRACE(eLogInfo, "NTLM asked for: loading again with persistent connections");
            // Nothing sets it back, so this branch runs once per window and the next NTLM request
            // reaches the prompt.
            m_closeConnections = false;
            webkit_authentication_request_cancel(request);
            // Deferred to the main loop so that the new load does not start inside the signal
            // handler of the load being cancelled. The flag in the pair covers a window destroyed
            // before the idle call.
            g_idle_add(
                +[](gpointer data) -> gboolean {
                    auto* alive = static_cast<std::pair<std::shared_ptr<bool>, WebKitSignInWindow*>*>(data);
                    if (*alive->first) alive->second->Load();
                    delete alive;
                    return G_SOURCE_REMOVE;
                },
                new std::pair<std::shared_ptr<bool>, WebKitSignInWindow*>(m_alive, this));
            return TRUE;
        }
        StopTimer();  // the user's answer is not part of the load time
        DismissPrompt();
        m_request = WEBKIT_AUTHENTICATION_REQUEST(g_object_ref(request));
        m_requestCancelled = WatchCancel(m_request);
        m_promptScheme = scheme == WEBKIT_AUTHENTICATION_SCHEME_NTLM         ? "ntlm"
                         : scheme == WEBKIT_AUTHENTICATION_SCHEME_HTTP_BASIC ? "basic"
                                                                             : "digest";
        // WebKit tells only whether an earlier answer was refused, not how often; 1 is enough for
        // MakeCredentialPrompt to add its text about invalid input.
        ShowPrompt(webkit_authentication_request_is_retry(request) ? 1 : 0, false);
        return TRUE;
    }

    // WebKit cancels a request itself when its load ends otherwise (stopped, failed, replaced by another
    // load): the dialog that answers it then goes unanswered, so that no answer is given to a request of
    // a load that is over and the next request is asked for afresh.
    gulong WatchCancel(WebKitAuthenticationRequest* request) {
        // The handler id goes to the caller, whose release function needs it to disconnect exactly
        // this handler.
        return g_signal_connect(request, "cancelled", G_CALLBACK(+[](WebKitAuthenticationRequest* r, gpointer self) {
                                    static_cast<WebKitSignInWindow*>(self)->RequestCancelled(r);
                                }),
                                this);
    }
    void RequestCancelled(WebKitAuthenticationRequest* request) {
        // The dialog is destroyed without a response, so PromptEnded does not run: it would cancel
        // a request that is already over and could hold the gate.
        if (request == m_request && m_prompt) {
            VEYRA_TRACE(eLogInfo, "Credential prompt closed: its load has ended");
            GtkWidget* prompt = std::exchange(m_prompt, nullptr);
            gtk_widget_destroy(prompt);
            ReleaseRequest();
        } else if (request == m_certRequest && (m_picker || m_certPassword)) {
            VEYRA_TRACE(eLogInfo, "Certificate choice closed: its load has ended");
            // At most one of the two is open, since the password dialog appears only after the
            // picker has gone.
            if (GtkWidget* picker = std::exchange(m_picker, nullptr)) gtk_widget_destroy(picker);
            if (GtkWidget* password = std::exchange(m_certPassword, nullptr)) gtk_widget_destroy(password);
            m_certPasswordInformative.clear();
            ReleaseCertRequest();
        }
    }
    void ReleaseRequest() {
        // Disconnected before the reference is dropped: WebKit may keep the request longer, and a
        // later signal must not reach this object, which may be gone by then.
        if (m_request) g_signal_handler_disconnect(m_request, m_requestCancelled);
        g_clear_object(&m_request);
        m_promptText = {};
    }
    void ReleaseCertRequest() {
        if (m_certRequest) g_signal_handler_disconnect(m_certRequest, m_certRequestCancelled);
        g_clear_object(&m_certRequest);
        // List and choice belong to one request; the next one reads the identities afresh.
        ReleaseIdentities();
        m_chosen = {};
        m_pickerMessage.clear();
    }

    // Needs m_request to be set. It returns without waiting for the user: the answer arrives
    // through the response signal in PromptEnded. m_user and m_password may be used only while
    // m_prompt is non-null, as they go with the dialog.
    void ShowPrompt(int64_t failures, bool blank) {
        m_promptText = MakeCredentialPrompt(webkit_authentication_request_get_host(m_request), failures, blank);
        m_prompt = gtk_dialog_new_with_buttons(m_promptText.message.c_str(), GTK_WINDOW(m_window),
                                               GTK_DIALOG_DESTROY_WITH_PARENT, "Submit", GTK_RESPONSE_OK, nullptr);
        GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(m_prompt));
        gtk_container_set_border_width(GTK_CONTAINER(area), 12);
        gtk_box_set_spacing(GTK_BOX(area), 6);
        GtkWidget* title = gtk_label_new(nullptr);
        // Escaped because the host goes into markup: the fallback "<unknown>" alone would be read
        // as a tag.
        gchar* markup = g_markup_printf_escaped("<b>%s</b>\n%s asks for your user name and password.",
                                                m_promptText.message.c_str(), m_promptText.host.c_str());
        gtk_label_set_markup(GTK_LABEL(title), markup);
        g_free(markup);
        gtk_box_pack_start(GTK_BOX(area), title, FALSE, FALSE, 0);
        if (!m_promptText.informative.empty())
            gtk_box_pack_start(GTK_BOX(area), gtk_label_new(m_promptText.informative.c_str()), FALSE, FALSE, 0);
        GtkWidget* grid = gtk_grid_new();
        gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
        gtk_grid_set_column_spacing(GTK_GRID(grid), 10);
        m_user = gtk_entry_new();
        m_password = gtk_entry_new();
        gtk_entry_set_visibility(GTK_ENTRY(m_password), FALSE);
        gtk_grid_attach(GTK_GRID(grid), gtk_label_new("User name:"), 0, 0, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), m_user, 1, 0, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), gtk_label_new("Password:"), 0, 1, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), m_password, 1, 1, 1, 1);
        gtk_box_pack_start(GTK_BOX(area), grid, FALSE, FALSE, 0);
        g_signal_connect(m_prompt, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer self) {
                             static_cast<WebKitSignInWindow*>(self)->PromptEnded(response);
                         }),
                         this);
        gtk_widget_show_all(m_prompt);
        gtk_widget_grab_focus(m_user);
    }

    void PromptEnded(gint response) {
        // Copied first, since the entries and their text are destroyed with the dialog.
        const std::string user = gtk_entry_get_text(GTK_ENTRY(m_user));
        const std::string password = gtk_entry_get_text(GTK_ENTRY(m_password));
        GtkWidget* prompt = m_prompt;
        // Null before the request is answered, so a "cancelled" signal raised by the cancel below
        // finds no open prompt and RequestCancelled does nothing.
        m_prompt = nullptr;
        gtk_widget_destroy(prompt);
        if (response == GTK_RESPONSE_OK && (user.empty() || password.empty())) {
            // Asks again for the same request, which stays pending and referenced. User "anna"
            // with no password gets the text about blank input, not the one about a refused
            // answer.
            ShowPrompt(0, true);
            return;
        }
        if (response == GTK_RESPONSE_OK) {
            WebKitCredential* credential =
                webkit_credential_new(user.c_str(), password.c_str(), WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
            webkit_authentication_request_authenticate(m_request, credential);
            webkit_credential_free(credential);
        } else {
            webkit_authentication_request_cancel(m_request);
            // A cancel by the user counts like closing the window. It does not count while Close
            // dismisses the prompt, or when the status has already moved on.
            if (!m_closing && m_status == kAuthenticating) m_gate.SignInFailed(m_status);
        }
        ReleaseRequest();
    }

    void ShowPicker(const char* host) {
        m_pickerMessage = CertPickerMessage(host ? host : "");
        m_picker =
            gtk_dialog_new_with_buttons("Choose a certificate", GTK_WINDOW(m_window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                        "Cancel", GTK_RESPONSE_CANCEL, "Choose", GTK_RESPONSE_OK, nullptr);
        GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(m_picker));
        gtk_container_set_border_width(GTK_CONTAINER(area), 12);
        gtk_box_set_spacing(GTK_BOX(area), 6);
        gtk_box_pack_start(GTK_BOX(area), gtk_label_new(m_pickerMessage.c_str()), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(area), gtk_label_new(kCertPickerInformative), FALSE, FALSE, 0);
        m_identityList = gtk_combo_box_text_new();
        // Rows follow the order of m_identities, so a row number is also the index that
        // PickerEnded uses. Authenticate opens the picker only for a non-empty list, so row 0
        // exists to be preselected.
        for (const auto& identity : m_identities)
            gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(m_identityList), identity.label.c_str());
        gtk_combo_box_set_active(GTK_COMBO_BOX(m_identityList), 0);
        gtk_box_pack_start(GTK_BOX(area), m_identityList, FALSE, FALSE, 0);
        g_signal_connect(m_picker, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer self) {
                             static_cast<WebKitSignInWindow*>(self)->PickerEnded(response);
                         }),
                         this);
        gtk_widget_show_all(m_picker);
    }

    void PickerEnded(gint response) {
        // Read before the list is destroyed with its dialog. It is -1 when no row is active, and
        // the range test below turns that into an answer without a certificate.
        const int chosen = gtk_combo_box_get_active(GTK_COMBO_BOX(m_identityList));
        GtkWidget* picker = m_picker;
        m_picker = nullptr;
        gtk_widget_destroy(picker);
        if (response == GTK_RESPONSE_OK && chosen >= 0 && chosen < static_cast<int>(m_identities.size())) {
            // Kept in a member because the password dialog is answered in a later call and may be
            // shown several times.
            m_chosen = m_identities[chosen];
            if (!m_chosen.needsPassword) {
                // No dialog is needed, so the request is answered at once; a null certificate is
                // answered as no identity.
                AnswerCertificate(UnlockClientIdentity(m_chosen, "").certificate);
                return;
            }
            if (!m_closing) {
                // The request stays pending here; CertificatePasswordEnded answers it.
                ShowCertificatePassword("");
                return;
            }
        }
        AnswerCertificate(nullptr);  // Cancel: the default, the connection goes on without one
    }

    // Answers the certificate request once: with the identity, or without one (the default).
    void AnswerCertificate(const std::shared_ptr<GTlsCertificate>& certificate) {
        // Releasing the request at the end clears this pointer, so a second call finds nothing to
        // answer.
        if (!m_certRequest) return;
        if (certificate) {
            WebKitCredential* credential =
                webkit_credential_new_for_certificate(certificate.get(), WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
            webkit_authentication_request_authenticate(m_certRequest, credential);
            webkit_credential_free(credential);
        } else {
            webkit_authentication_request_authenticate(m_certRequest, nullptr);
        }
        ReleaseCertRequest();
    }

    // The password of a protected PKCS#12 file or of the certificate database, asked when chosen.
    void ShowCertificatePassword(const std::string& informative) {
        // Empty the first time, the unlock error after a wrong password; Describe reports it while
        // the dialog is open.
        m_certPasswordInformative = informative;
        m_certPassword =
            gtk_dialog_new_with_buttons("Certificate password", GTK_WINDOW(m_window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                        "Cancel", GTK_RESPONSE_CANCEL, "OK", GTK_RESPONSE_OK, nullptr);
        GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(m_certPassword));
        gtk_container_set_border_width(GTK_CONTAINER(area), 12);
        gtk_box_set_spacing(GTK_BOX(area), 6);
        // A file is named by the last part of its path, so certs/anna.p12 appears as anna.p12; a
        // database entry is named by its label.
        const std::string text =
            m_chosen.source == ClientIdentity::Source::eFile
                ? "Enter the password of \"" + std::filesystem::path(m_chosen.location).filename().string() + "\"."
                : "Enter the password of the certificate database for \"" + m_chosen.label + "\".";
        gtk_box_pack_start(GTK_BOX(area), gtk_label_new(text.c_str()), FALSE, FALSE, 0);
        if (!informative.empty())
            gtk_box_pack_start(GTK_BOX(area), gtk_label_new(informative.c_str()), FALSE, FALSE, 0);
        m_certPasswordEntry = gtk_entry_new();
        gtk_entry_set_visibility(GTK_ENTRY(m_certPasswordEntry), FALSE);
        // Together with the default response set next, this makes Enter in the field act as OK.
        gtk_entry_set_activates_default(GTK_ENTRY(m_certPasswordEntry), TRUE);
        gtk_dialog_set_default_response(GTK_DIALOG(m_certPassword), GTK_RESPONSE_OK);
        gtk_box_pack_start(GTK_BOX(area), m_certPasswordEntry, FALSE, FALSE, 0);
        g_signal_connect(m_certPassword, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer self) {
                             static_cast<WebKitSignInWindow*>(self)->CertificatePasswordEnded(response);
                         }),
                         this);
        gtk_widget_show_all(m_certPassword);
    }

    // Has three outcomes: a cancel answers without a certificate, a wrong password opens the
    // dialog again, and anything else answers with what the unlock gave. Only the second leaves
    // the request pending.
    void CertificatePasswordEnded(gint response) {
        std::string password = gtk_entry_get_text(GTK_ENTRY(m_certPasswordEntry));
        gtk_entry_set_text(GTK_ENTRY(m_certPasswordEntry), "");
        GtkWidget* dialog = m_certPassword;
        m_certPassword = nullptr;
        gtk_widget_destroy(dialog);
        m_certPasswordInformative.clear();
        if (response != GTK_RESPONSE_OK || m_closing) {
            AnswerCertificate(nullptr);
            return;
        }
        const UnlockResult unlocked = UnlockClientIdentity(m_chosen, password);
        std::fill(password.begin(), password.end(), '\0');
        if (unlocked.wrongPassword) {
            // The tries are not counted. m_chosen and the request stay in place until the unlock
            // ends otherwise, the dialog is cancelled or the load is over.
            ShowCertificatePassword(unlocked.error);
            return;
        }
        if (!unlocked.certificate) {
            VEYRA_TRACE(logging::eLogWarning, "Client certificate not used: %s", unlocked.error.c_str());
            // Shown below the page because the request now goes on without a certificate and
            // nothing else tells the user why.
            gtk_label_set_text(GTK_LABEL(m_error), unlocked.error.c_str());
        }
        AnswerCertificate(unlocked.certificate);
    }

    void ReleaseIdentities() { m_identities.clear(); }

    // A negative index cancels whichever certificate dialog is open; 0 and up choose a row and
    // need the picker. With only the password dialog open, PickCertificate(2) returns false.
    // Close, the destructor and a new certificate request pass -1 to answer what is still pending.
    bool PickCertificate(int index) override {
        if (m_certPassword && index < 0) {
            gtk_dialog_response(GTK_DIALOG(m_certPassword), GTK_RESPONSE_CANCEL);
            return true;
        }
        if (!m_picker) return false;
        if (index >= 0) gtk_combo_box_set_active(GTK_COMBO_BOX(m_identityList), index);
        gtk_dialog_response(GTK_DIALOG(m_picker), index >= 0 ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
        return true;
    }

    void StartTimer() {
        // Only one timer runs at a time: a further load starts its time anew.
        StopTimer();
        m_timer = g_timeout_add_seconds(
            static_cast<guint>(m_options.loadTimeout.count()),
            +[](gpointer data) -> gboolean {
                auto* self = static_cast<WebKitSignInWindow*>(data);
                // The return value removes this source, so the id is cleared first; StopTimer,
                // reached through LoadFailed, would otherwise try to remove it as well.
                self->m_timer = 0;
                self->m_timedOut = true;
                self->ReportFailure("The request timed out.");
                // Comes after the flag and the report, because the stop ends in LoadFailed, which
                // stays silent when m_timedOut is set.
                webkit_web_view_stop_loading(self->m_view);
                return G_SOURCE_REMOVE;
            },
            this);
    }
    void StopTimer() {
        if (m_timer) g_source_remove(m_timer);
        m_timer = 0;
    }

    // The size kept in the user's defaults ("authWinWidth", "authWinHeight"): applied when the window
    // appears unless the width is 0 or already the window's; stored when it disappears.
    void RestoreSize() {
        double width = 0, height = 0;
        // A width below 1 means that no usable size is stored. With width 900 and no height, the
        // window becomes 900 wide and keeps its current height.
        if (!ReadWindowSize(m_options.defaultsPath, width, height) || width < 1) return;
        int current = 0, currentHeight = 0;
        gtk_window_get_size(GTK_WINDOW(m_window), &current, &currentHeight);
        if (static_cast<int>(width) == current) return;
        gtk_window_resize(GTK_WINDOW(m_window), static_cast<int>(width),
                          height >= 1 ? static_cast<int>(height) : currentHeight);
    }
    void SaveSize() {
        if (m_options.defaultsPath.empty()) return;
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
        double storedWidth = 0, storedHeight = 0;
        // The result is not needed: without a stored width the value is 0, which differs from the
        // window's, so the size is written.
        ReadWindowSize(m_options.defaultsPath, storedWidth, storedHeight);
        if (static_cast<int>(storedWidth) == width) return;
        if (!WriteWindowSize(m_options.defaultsPath, width, height))
            VEYRA_TRACE(logging::eLogWarning, "The sign-in window's size could not be kept in the user's defaults");
    }

    WebKitWebsiteDataManager* DataManager() {
        // Taken from the view's own context, so deletion and dump act on the cookie store that the
        // page uses.
        return webkit_web_context_get_website_data_manager(webkit_web_view_get_context(m_view));
    }

    SignInWindowOptions m_options;
    // Pending callbacks share this flag and keep it in memory after the object is gone; the
    // destructor sets it to false.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    AutoLoginCounter m_autoLogin;
    SignInReopenGate m_gate;
    // Before the first status this differs from kAuthenticating, so a first status of 16 counts as
    // a transition and opens the window.
    int64_t m_status = -1;
    bool m_closing = false;
    bool m_closeConnections = true;  // "Connection: close" on the authentication page's request
    bool m_iconified = false;
    // Counts over the life of the window, whereas the attempts in m_autoLogin restart with a new
    // login address.
    int m_injected = 0;
    bool m_timedOut = false;
    // 0 while no timer is pending; StopTimer relies on that.
    guint m_timer = 0;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_error = nullptr;
    GtkWidget* m_reload = nullptr;
    GtkWidget* m_prompt = nullptr;
    GtkWidget* m_user = nullptr;
    GtkWidget* m_password = nullptr;
    // Referenced from the moment the prompt is due until it is answered or its load ends,
    // including the repeats after blank input.
    WebKitAuthenticationRequest* m_request = nullptr;
    gulong m_requestCancelled = 0;
    CredentialPrompt m_promptText;
    std::string m_promptScheme;
    GtkWidget* m_picker = nullptr;
    GtkWidget* m_identityList = nullptr;
    // Stays set while the password dialog follows the picker, as both serve the same request.
    WebKitAuthenticationRequest* m_certRequest = nullptr;
    gulong m_certRequestCancelled = 0;
    std::vector<ClientIdentity> m_identities;
    ClientIdentity m_chosen;
    GtkWidget* m_certPassword = nullptr;
    GtkWidget* m_certPasswordEntry = nullptr;
    std::string m_certPasswordInformative;
    std::string m_pickerMessage;
};

}  // namespace

// Tells whether the program could be started, not whether a page opened. The address is passed as
// one argument without a shell, so characters such as & need no quoting.
bool OpenInSystemBrowser(const std::string& url) {
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
    return g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
}

// The constructor already makes GTK widgets, so GTK must be initialized before this call. Pending
// callbacks share only the alive flag, so dropping the last reference destroys the window even
// while they are outstanding.
std::shared_ptr<SignInWindow> SignInWindow::Create(SignInWindowOptions options) {
    return std::make_shared<WebKitSignInWindow>(std::move(options));
}

}  // namespace veyra::status
