#include "status_windows/SignInWindow.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "logging/TraceLog.h"
#include "status_windows/SignInLogic.h"

namespace veyra::status {
namespace {

using logging::eLogError;
using logging::eLogInfo;

constexpr int64_t kAuthenticating = 16;

// The preference that enables the page inspector: a root-owned file no one else may write, holding "true".
bool DeveloperToolsAllowed(const std::string& path, uid_t owner) {
    if (path.empty()) return false;
    const auto text = LoadTrustedScript(path, owner);
    if (!text) return false;
    std::string value = *text;
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    return value == "true";
}

struct Identity {
    std::string name;
    GTlsCertificate* certificate;
};

// The identities of the directory that can be used: PKCS#12 files that open without a password,
// carry a private key and are valid now.
std::vector<Identity> UsableIdentities(const std::string& directory) {
    std::vector<Identity> found;
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const auto extension = it->path().extension().string();
        if ((extension == ".p12" || extension == ".pfx") && it->is_regular_file(error)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    GDateTime* now = g_date_time_new_now_utc();
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        GError* failure = nullptr;
        GTlsCertificate* certificate = g_tls_certificate_new_from_pkcs12(reinterpret_cast<const guint8*>(data.data()),
                                                                         data.size(), nullptr, &failure);
        g_clear_error(&failure);
        if (!certificate) continue;
        GByteArray* key = nullptr;
        g_object_get(certificate, "private-key", &key, nullptr);
        GDateTime* until = g_tls_certificate_get_not_valid_after(certificate);
        GDateTime* from = g_tls_certificate_get_not_valid_before(certificate);
        const bool valid =
            (!until || g_date_time_compare(now, until) <= 0) && (!from || g_date_time_compare(from, now) <= 0);
        if (until) g_date_time_unref(until);
        if (from) g_date_time_unref(from);
        if (!key || !valid) {
            if (key) g_byte_array_unref(key);
            g_object_unref(certificate);
            continue;
        }
        g_byte_array_unref(key);
        gchar* subject = g_tls_certificate_get_subject_name(certificate);
        found.push_back({subject ? subject : file.filename().string(), certificate});
        g_free(subject);
    }
    g_date_time_unref(now);
    return found;
}

class WebKitSignInWindow final : public SignInWindow {
public:
    explicit WebKitSignInWindow(SignInWindowOptions options) : m_options(std::move(options)) { Build(); }
    ~WebKitSignInWindow() override {
        *m_alive = false;
        StopTimer();
        DismissPrompt();
        PickCertificate(-1);
        ReleaseIdentities();
        gtk_widget_destroy(m_window);
    }

    void StatusChanged(int64_t status) override {
        const int64_t previous = m_status;
        m_status = status;
        m_gate.StatusChanged(status);
        if (status != kAuthenticating) {
            if (previous == kAuthenticating) {
                StopTimer();
                webkit_web_view_stop_loading(m_view);
                gtk_widget_hide(m_window);
            }
            return;
        }
        if (previous != kAuthenticating && m_gate.MayOpen()) Open();
    }
    void SetLoginUrl(const std::string& url) override { m_autoLogin.SetLoginUrl(url); }
    void Reload() override {
        m_gate.UserAsked();
        gtk_label_set_text(GTK_LABEL(m_error), "");
        webkit_web_view_stop_loading(m_view);
        Open();
    }
    GtkWidget* Widget() override { return m_window; }

    void EnableDeveloperTools() override {
        if (!DeveloperToolsAllowed(m_options.developerToolsPreference, m_options.preferenceOwner)) {
            VEYRA_TRACE(logging::eLogWarning, "Developer tools not enabled: the preference does not allow them");
            return;
        }
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(m_view), TRUE);
    }

    void DeleteAllCookies(const std::string& dumpPath, bool qaEnabled, std::function<void()> done) override {
        VEYRA_TRACE(eLogInfo, "Deleting all cookies");
        struct Work {
            WebKitSignInWindow* self;
            std::shared_ptr<bool> alive;
            std::string path;
            bool qa;
            std::function<void()> done;
        };
        webkit_website_data_manager_clear(
            DataManager(), WEBKIT_WEBSITE_DATA_COOKIES, 0, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Work> work(static_cast<Work*>(data));
                webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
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
            if (done) done();
            return;
        }
        VEYRA_TRACE(eLogInfo, "Dumping cookies");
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
                if (work->done) work->done();
            },
            new Work{path, std::move(done)});
    }
    bool AnswerPrompt(const std::string& user, const std::string& password) override {
        if (!m_prompt) return false;
        gtk_entry_set_text(GTK_ENTRY(m_user), user.c_str());
        gtk_entry_set_text(GTK_ENTRY(m_password), password.c_str());
        gtk_dialog_response(GTK_DIALOG(m_prompt), GTK_RESPONSE_OK);
        return true;
    }
    bool DismissPrompt() override {
        if (!m_prompt) return false;
        gtk_dialog_response(GTK_DIALOG(m_prompt), GTK_RESPONSE_CANCEL);
        return true;
    }
    std::string Describe() override {
        std::ostringstream out;
        const char* uri = webkit_web_view_get_uri(m_view);
        out << "visible=" << (gtk_widget_get_visible(m_window) ? 1 : 0) << "\n";
        out << "uri=" << (uri ? uri : "") << "\n";
        out << "title=" << (webkit_web_view_get_title(m_view) ? webkit_web_view_get_title(m_view) : "") << "\n";
        out << "loading=" << (webkit_web_view_is_loading(m_view) ? 1 : 0) << "\n";
        out << "error=" << gtk_label_get_text(GTK_LABEL(m_error)) << "\n";
        out << "prompt=" << (m_prompt ? 1 : 0) << "\n";
        out << "promptHost=" << m_promptText.host << "\n";
        out << "promptInformative=" << m_promptText.informative << "\n";
        out << "picker=" << (m_picker ? 1 : 0) << "\n";
        out << "pickerMessage=" << m_pickerMessage << "\n";
        out << "identities=";
        for (const auto& identity : m_identities) out << identity.name << "|";
        out << "\n";
        out << "loginAttempts=" << m_autoLogin.Attempts() << "\n";
        out << "injected=" << m_injected << "\n";
        out << "mayOpen=" << (m_gate.MayOpen() ? 1 : 0) << "\n";
        out << "developerTools="
            << (webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(m_view)) ? 1 : 0) << "\n";
        return out.str();
    }

private:
    void Build() {
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(m_window), "Veyr Agent Sign In");
        gtk_window_set_default_size(GTK_WINDOW(m_window), 720, 560);
        gtk_window_set_keep_above(GTK_WINDOW(m_window), TRUE);
        g_signal_connect(m_window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        GtkWidget* errorRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_container_set_border_width(GTK_CONTAINER(errorRow), 6);
        m_error = gtk_label_new("");
        gtk_label_set_xalign(GTK_LABEL(m_error), 0);
        gtk_label_set_line_wrap(GTK_LABEL(m_error), TRUE);
        GtkWidget* reload = gtk_button_new_with_label("Reload");
        g_signal_connect(
            reload, "clicked",
            G_CALLBACK(+[](GtkButton*, gpointer self) { static_cast<WebKitSignInWindow*>(self)->Reload(); }), this);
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

    void Open() {
        if (m_options.authUrl.empty()) {
            VEYRA_TRACE(eLogError, "Auth url is not set");
            return;
        }
        gtk_window_present(GTK_WINDOW(m_window));
        VEYRA_TRACE(eLogError, "Opening WebView for authentication");
        WebKitURIRequest* request = webkit_uri_request_new(m_options.authUrl.c_str());
        if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request))
            soup_message_headers_replace(headers, "Connection", "close");
        m_timedOut = false;
        StartTimer();
        webkit_web_view_load_request(m_view, request);
        g_object_unref(request);
    }

    void LoadChanged(WebKitLoadEvent event) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        StopTimer();
        const char* uri = webkit_web_view_get_uri(m_view);
        const auto action = m_autoLogin.PageFinished(uri ? uri : "");
        VEYRA_TRACE(eLogInfo, "didFinish navigation (login page: %s)",
                    action == AutoLoginCounter::Action::eNone ? "no" : "yes");
        if (action == AutoLoginCounter::Action::eLimitReached) {
            VEYRA_TRACE(eLogInfo, "Maximum number of SAML login attempts exceeded");
            return;
        }
        if (action != AutoLoginCounter::Action::eInject) return;
        const auto script = LoadTrustedScript(m_options.scriptPath, m_options.scriptOwner);
        if (!script) {
            VEYRA_TRACE(eLogInfo, "saml.js not used: missing, or not a root-owned file only root may write");
            return;
        }
        VEYRA_TRACE(eLogInfo, "Injecting saml.js");
        ++m_injected;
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
            return;
        } else {
            description = error ? error->message : "unknown error";
        }
        ReportFailure(description);
    }

    void ReportFailure(const std::string& description) {
        gtk_label_set_text(GTK_LABEL(m_error), ("Page load error: " + description).c_str());
        if (m_options.sendDiagLogMessage)
            m_options.sendDiagLogMessage("Authentication Error - page load error: " + description);
        m_gate.SignInFailed(m_status);
    }

    gboolean Authenticate(WebKitAuthenticationRequest* request) {
        const auto scheme = webkit_authentication_request_get_scheme(request);
        if (scheme == WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_REQUESTED) {
            StopTimer();
            PickCertificate(-1);
            m_identities = UsableIdentities(m_options.certificateDirectory);
            if (m_identities.empty()) {
                webkit_authentication_request_authenticate(request, nullptr);  // the default: go on without
                return TRUE;
            }
            m_certRequest = WEBKIT_AUTHENTICATION_REQUEST(g_object_ref(request));
            ShowPicker(webkit_authentication_request_get_host(request));
            return TRUE;
        }
        if (scheme != WEBKIT_AUTHENTICATION_SCHEME_NTLM && scheme != WEBKIT_AUTHENTICATION_SCHEME_HTTP_BASIC &&
            scheme != WEBKIT_AUTHENTICATION_SCHEME_HTTP_DIGEST) {
            webkit_authentication_request_authenticate(request, nullptr);  // the default: go on without
            return TRUE;
        }
        StopTimer();  // the user's answer is not part of the load time
        DismissPrompt();
        m_request = WEBKIT_AUTHENTICATION_REQUEST(g_object_ref(request));
        ShowPrompt(webkit_authentication_request_is_retry(request) ? 1 : 0, false);
        return TRUE;
    }

    void ShowPrompt(int64_t failures, bool blank) {
        m_promptText = MakeCredentialPrompt(webkit_authentication_request_get_host(m_request), failures, blank);
        m_prompt = gtk_dialog_new_with_buttons(m_promptText.message.c_str(), GTK_WINDOW(m_window),
                                               GTK_DIALOG_DESTROY_WITH_PARENT, "Submit", GTK_RESPONSE_OK, nullptr);
        GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(m_prompt));
        gtk_container_set_border_width(GTK_CONTAINER(area), 12);
        gtk_box_set_spacing(GTK_BOX(area), 6);
        GtkWidget* title = gtk_label_new(nullptr);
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
        const std::string user = gtk_entry_get_text(GTK_ENTRY(m_user));
        const std::string password = gtk_entry_get_text(GTK_ENTRY(m_password));
        GtkWidget* prompt = m_prompt;
        m_prompt = nullptr;
        gtk_widget_destroy(prompt);
        if (response == GTK_RESPONSE_OK && (user.empty() || password.empty())) {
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
        }
        g_clear_object(&m_request);
        m_promptText = {};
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
        for (const auto& identity : m_identities)
            gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(m_identityList), identity.name.c_str());
        gtk_combo_box_set_active(GTK_COMBO_BOX(m_identityList), 0);
        gtk_box_pack_start(GTK_BOX(area), m_identityList, FALSE, FALSE, 0);
        g_signal_connect(m_picker, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer self) {
                             static_cast<WebKitSignInWindow*>(self)->PickerEnded(response);
                         }),
                         this);
        gtk_widget_show_all(m_picker);
    }

    void PickerEnded(gint response) {
        const int chosen = gtk_combo_box_get_active(GTK_COMBO_BOX(m_identityList));
        GtkWidget* picker = m_picker;
        m_picker = nullptr;
        gtk_widget_destroy(picker);
        if (response == GTK_RESPONSE_OK && chosen >= 0 && chosen < static_cast<int>(m_identities.size())) {
            WebKitCredential* credential = webkit_credential_new_for_certificate(
                m_identities[chosen].certificate, WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
            webkit_authentication_request_authenticate(m_certRequest, credential);
            webkit_credential_free(credential);
        } else {
            webkit_authentication_request_authenticate(m_certRequest, nullptr);  // Cancel: the default
        }
        g_clear_object(&m_certRequest);
        ReleaseIdentities();
        m_pickerMessage.clear();
    }

    void ReleaseIdentities() {
        for (auto& identity : m_identities) g_object_unref(identity.certificate);
        m_identities.clear();
    }

    bool PickCertificate(int index) override {
        if (!m_picker) return false;
        if (index >= 0) gtk_combo_box_set_active(GTK_COMBO_BOX(m_identityList), index);
        gtk_dialog_response(GTK_DIALOG(m_picker), index >= 0 ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
        return true;
    }

    void StartTimer() {
        StopTimer();
        m_timer = g_timeout_add_seconds(
            static_cast<guint>(m_options.loadTimeout.count()),
            +[](gpointer data) -> gboolean {
                auto* self = static_cast<WebKitSignInWindow*>(data);
                self->m_timer = 0;
                self->m_timedOut = true;
                self->ReportFailure("The request timed out.");
                webkit_web_view_stop_loading(self->m_view);
                return G_SOURCE_REMOVE;
            },
            this);
    }
    void StopTimer() {
        if (m_timer) g_source_remove(m_timer);
        m_timer = 0;
    }

    WebKitWebsiteDataManager* DataManager() {
        return webkit_web_context_get_website_data_manager(webkit_web_view_get_context(m_view));
    }

    SignInWindowOptions m_options;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    AutoLoginCounter m_autoLogin;
    SignInReopenGate m_gate;
    int64_t m_status = -1;
    int m_injected = 0;
    bool m_timedOut = false;
    guint m_timer = 0;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_error = nullptr;
    GtkWidget* m_prompt = nullptr;
    GtkWidget* m_user = nullptr;
    GtkWidget* m_password = nullptr;
    WebKitAuthenticationRequest* m_request = nullptr;
    CredentialPrompt m_promptText;
    GtkWidget* m_picker = nullptr;
    GtkWidget* m_identityList = nullptr;
    WebKitAuthenticationRequest* m_certRequest = nullptr;
    std::vector<Identity> m_identities;
    std::string m_pickerMessage;
};

}  // namespace

bool OpenInSystemBrowser(const std::string& url) {
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
    return g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
}

std::shared_ptr<SignInWindow> SignInWindow::Create(SignInWindowOptions options) {
    return std::make_shared<WebKitSignInWindow>(std::move(options));
}

}  // namespace veyra::status
