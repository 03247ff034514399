/*
 * Holds the rules and file work behind the sign-in window, with no widget or web view involved.
 * Two small classes keep state between calls, a load counter and a hold flag, while the free
 * functions keep none. The functions that touch files open their own descriptor, close it before
 * returning and report failure through the result.
 */
#include "status_windows/SignInLogic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "logging/LocalTime.h"

namespace veyra::status {

void AutoLoginCounter::SetLoginUrl(const std::string& url) {
    if (url.empty() || url == m_loginUrl) return;
    m_loginUrl = url;
    m_attempts = 0;
}

AutoLoginCounter::Action AutoLoginCounter::PageFinished(const std::string& pageUrl) {
    // Position 0 makes rfind test only the start, so a login page with an added query still
    // counts.
    if (m_loginUrl.empty() || pageUrl.empty() || pageUrl.rfind(m_loginUrl, 0) != 0) return Action::eNone;
    ++m_attempts;
    // Loads 1 to 5 inject; the sixth and later ones report the limit until SetLoginUrl gets
    // another address.
    return m_attempts > kMaxAutoLoginInjections ? Action::eLimitReached : Action::eInject;
}

void SignInReopenGate::SignInFailed(int64_t connectionStatus) {
    m_held = true;
    m_statusAtFailure = connectionStatus;
}

void SignInReopenGate::StatusChanged(int64_t connectionStatus) {
    // After a failure at 16, another 16 keeps the hold; a 5 releases it, and it stays released
    // when 16 returns.
    if (m_held && connectionStatus != m_statusAtFailure) m_held = false;
}

std::optional<std::string> LoadTrustedScript(const std::string& path, uid_t requiredOwner) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> text;
    constexpr off_t kMaxScript = 1 << 20;
    // Tested on the open descriptor, so checks and read concern the same file even if the path is
    // replaced meanwhile. Mode 0644 passes, 0664 does not.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == requiredOwner &&
        (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && info.st_size <= kMaxScript) {
        std::string content(static_cast<std::size_t>(info.st_size), '\0');
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t got = ::read(fd, content.data() + done, content.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        // Drops the unread zero bytes if the file shrank after fstat.
        content.resize(done);
        text = std::move(content);
    }
    ::close(fd);
    return text;
}

CredentialPrompt MakeCredentialPrompt(const std::string& host, int64_t previousFailures, bool blankRetry) {
    CredentialPrompt prompt;
    prompt.message = "Authentication is required";
    prompt.host = host.empty() ? "<unknown>" : host;
    // Blank input wins over earlier failures when both apply.
    if (blankRetry)
        prompt.informative = "Username or password was blank";
    else if (previousFailures >= 1)
        prompt.informative = "Username or password were not valid, please try again";
    return prompt;
}

std::string SystemBrowserSignInUrl(const std::string& authUrl) {
    const auto scheme = authUrl.find("://");
    if (scheme == std::string::npos || scheme == 0 || scheme + 3 >= authUrl.size()) return {};
    const auto end = authUrl.find_first_of("?#", scheme + 3);
    const std::string base = authUrl.substr(0, end);
    if (base.find_first_not_of('/', scheme + 3) == std::string::npos) return {};
    return base + "?landing=true";
}

std::string CertPickerMessage(const std::string& domain) {
    return "The website \"" + (domain.empty() ? std::string("<unknown>") : domain) +
           "\" requires a client certificate.";
}

std::string CookieDumpText(const std::vector<DumpedCookie>& cookies, std::chrono::system_clock::time_point now) {
    std::string text;
    for (const auto& cookie : cookies) {
        std::string when = "[session]";
        if (!cookie.sessionOnly) {
            when = util::FormatLocalTime(cookie.expires.value_or(now), "%Y-%m-%d %I:%M:%S");
        }
        text += cookie.domain + '\t' + cookie.name + '\t' + cookie.value + '\t' + cookie.path + '\t' + when + '\n';
    }
    return text;
}

std::error_code WriteCookieDump(const std::string& path, const std::vector<DumpedCookie>& cookies) {
    const std::string text = CookieDumpText(cookies);
    // A name beside the target keeps both on one file system, which rename needs.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // O_EXCL: never through a link
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code error;
    if (::fchmod(fd, 0600) != 0) error = {errno, std::generic_category()};
    for (std::size_t done = 0; !error && done < text.size();) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0)
            error = {errno, std::generic_category()};
        else
            done += static_cast<std::size_t>(wrote);
    }
    // Flushed before the rename, so the final name does not appear ahead of its contents.
    if (!error && ::fsync(fd) != 0) error = {errno, std::generic_category()};
    ::close(fd);
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = {errno, std::generic_category()};
    if (error) ::unlink(temporary.c_str());
    return error;
}

}  // namespace veyra::status
