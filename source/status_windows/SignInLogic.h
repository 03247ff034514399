#pragma once
// What the sign-in window decides apart from its web view: when the automatic-login script is
// injected (at most five login-page loads per reset), when a failed or cancelled sign-in may open
// again, which script file is trusted, the texts of the credential prompt and certificate picker,
// and the QA cookie dump file.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace veyra::status {

inline constexpr int kMaxAutoLoginInjections = 5;

class AutoLoginCounter {
public:
    enum class Action { eNone, eInject, eLimitReached };
    // A new non-empty login address restarts the count; an empty or unchanged one changes nothing.
    void SetLoginUrl(const std::string& url);
    int64_t Attempts() const { return m_attempts; }
    // A page finished loading at `pageUrl` (empty: the view has no address).
    Action PageFinished(const std::string& pageUrl);

private:
    std::string m_loginUrl;
    int64_t m_attempts = 0;
};

// A sign-in that failed or was cancelled is not opened again at once: only after the connection
// status changes or the user asks for it.
class SignInReopenGate {
public:
    void SignInFailed(int64_t connectionStatus);
    void StatusChanged(int64_t connectionStatus);
    void UserAsked() { m_held = false; }
    bool MayOpen() const { return !m_held; }

private:
    bool m_held = false;
    int64_t m_statusAtFailure = -1;
};

// The automatic-login script: read only from a regular file (no symbolic link) owned by
// `requiredOwner` (root) and writable by no one else; at most 1 MiB. Nothing otherwise.
std::optional<std::string> LoadTrustedScript(const std::string& path, uid_t requiredOwner = 0);

struct CredentialPrompt {
    std::string message;      // "Authentication is required"
    std::string host;         // the host that asks, as shown in the prompt
    std::string informative;  // empty on the first attempt
};
// The prompt for the host that asks; `previousFailures` of the challenge, `blankRetry` after a Submit
// with an empty field.
CredentialPrompt MakeCredentialPrompt(const std::string& host, int64_t previousFailures, bool blankRetry);

// The sign-in page for the system browser: the authentication address with its query replaced by
// "landing=true" (any fragment dropped); empty when the address has no scheme and host.
std::string SystemBrowserSignInUrl(const std::string& authUrl);

inline constexpr const char* kCertPickerInformative =
    "This website requires a certificate to validate your identity. Please select your certificate.";
// "The website "<domain>" requires a client certificate." ("<unknown>" without a domain).
std::string CertPickerMessage(const std::string& domain);

struct DumpedCookie {
    std::string domain, name, value, path;
    bool sessionOnly = false;
    std::optional<std::chrono::system_clock::time_point> expires;
};
// The dump's text: one line per cookie, five tab-separated fields.
std::string CookieDumpText(const std::vector<DumpedCookie>& cookies,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Replaces the file at `path` by the dump, atomically: written 0600 to a new file of the same
// directory (never through a symbolic link), then renamed over the path.
std::error_code WriteCookieDump(const std::string& path, const std::vector<DumpedCookie>& cookies);

}  // namespace veyra::status
