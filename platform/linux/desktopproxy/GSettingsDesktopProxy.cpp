/*
 * Reads and writes a user's GNOME proxy mode and autoconfig URL by running the configured program
 * inside that user's login session. Each read or write first asks the locator for the session's
 * ids and environment, and goes no further when there is none. Run then forks, changes to the
 * user's identity where needed and collects the output under one time limit. Values travel as
 * GVariant text, which the two string functions quote and unquote.
 */
#include "linux/desktopproxy/GSettingsDesktopProxy.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fd/ChildDescriptors.h"
#include "logging/TraceLog.h"
#include "service/ReplaceableService.h"

namespace veyra::platform {

using namespace logging;

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
// Checked before a chunk is appended, so the output can reach 65535 + 4096 = 69631 bytes.
constexpr std::size_t kMaxOutput = 64 * 1024;

boost::system::error_code Errno(int value) { return {value, boost::system::generic_category()}; }

}  // namespace

// The returned function keeps no state and looks the user up afresh at each call, so a login or
// logout in between is noticed.
DesktopSessionLocator LogindSessionLocator() {
    return [](const std::string& user) -> std::optional<DesktopSession> {
        if (user.empty()) return std::nullopt;
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
            VEYRA_TRACE(eLogWarning, "Desktop proxy: no account %s", user.c_str());
            return std::nullopt;
        }
        char* state = nullptr;
        if (::sd_uid_get_state(entry.pw_uid, &state) < 0 || !state) return std::nullopt;
        const std::string loginState(state);
        std::free(state);
        // States such as "lingering" or "closing" mean that the user has no login left to
        // configure.
        if (loginState != "active" && loginState != "online") return std::nullopt;
        // The session bus of the user's login: a socket in the user's runtime directory, owned by the user.
        const std::string runtime = "/run/user/" + std::to_string(entry.pw_uid);
        const std::string bus = runtime + "/bus";
        struct stat info {};
        // lstat does not follow links, so a link to a socket is refused too. The uid test keeps
        // out a socket made by another account.
        if (::lstat(bus.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != entry.pw_uid) {
            VEYRA_TRACE(eLogInfo, "Desktop proxy: %s has no session bus", user.c_str());
            return std::nullopt;
        }
        DesktopSession session;
        session.uid = entry.pw_uid;
        session.gid = entry.pw_gid;
        // This is the program's whole environment; nothing of the agent's own is passed on.
        session.environment = {"HOME=" + std::string(entry.pw_dir ? entry.pw_dir : "/"),
                               "USER=" + user,
                               "LOGNAME=" + user,
                               "PATH=/usr/bin:/bin",
                               "XDG_RUNTIME_DIR=" + runtime,
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus};
        return session;
    };
}

std::string GVariantStringText(const std::string& value) {
    std::string text = "'";
    for (const char c : value) {
        // The text it's becomes 'it\'s', and a backslash is doubled, so that ParseGVariantString
        // gives back the same value.
        if (c == '\'' || c == '\\') text.push_back('\\');
        text.push_back(c);
    }
    text.push_back('\'');
    return text;
}

std::optional<std::string> ParseGVariantString(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t\r\n");
    std::size_t end = text.find_last_not_of(" \t\r\n");
    // One check covers blank text and a lone quote, where begin equals end. For '' the end is one
    // past begin, which passes and gives an empty string.
    if (begin == std::string::npos || end <= begin) return std::nullopt;
    const char quote = text[begin];
    if ((quote != '\'' && quote != '"') || text[end] != quote) return std::nullopt;
    std::string value;
    for (std::size_t i = begin + 1; i < end; ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < end) c = text[++i];
        value.push_back(c);
    }
    return value;
}

GSettingsDesktopProxy::GSettingsDesktopProxy(DesktopSessionLocator locator, std::string program,
                                             std::chrono::milliseconds timeLimit)
    : m_locator(std::move(locator)), m_program(std::move(program)), m_timeLimit(timeLimit) {}

bool GSettingsDesktopProxy::Read(const std::string& user, DesktopProxyState& state) {
    const auto session = m_locator ? m_locator(user) : std::nullopt;
    if (!session) return false;
    std::string mode;
    std::string url;
    // An error code converts to true on failure, so the second program is not started when the
    // first one failed.
    if (Run(*session, {"get", kSchema, "mode"}, mode) || Run(*session, {"get", kSchema, "autoconfig-url"}, url)) {
        VEYRA_TRACE(eLogWarning, "Desktop proxy setting of %s cannot be read", user.c_str());
        return false;
    }
    const auto modeValue = ParseGVariantString(mode);
    const auto urlValue = ParseGVariantString(url);
    if (!modeValue || !urlValue) return false;
    // Assigned only after both values were parsed, so a failed read leaves the caller's state as
    // it was.
    state.mode = *modeValue;
    state.autoconfigUrl = *urlValue;
    return true;
}

boost::system::error_code GSettingsDesktopProxy::Write(const std::string& user, const DesktopProxyState& state) {
    const auto session = m_locator ? m_locator(user) : std::nullopt;
    if (!session) return Errno(ENOENT);
    std::string ignored;
    VEYRA_TRACE(eLogInfo, "Desktop proxy of %s: mode %s url %s", user.c_str(), state.mode.c_str(),
                state.autoconfigUrl.c_str());
    // The URL goes first, so that a mode relying on it does not take effect with the old one. If
    // this step fails, the mode stays unchanged.
    if (auto error =
            Run(*session, {"set", kSchema, "autoconfig-url", GVariantStringText(state.autoconfigUrl)}, ignored))
        return error;
    return Run(*session, {"set", kSchema, "mode", GVariantStringText(state.mode)}, ignored);
}

boost::system::error_code GSettingsDesktopProxy::Run(const DesktopSession& session,
                                                     const std::vector<std::string>& arguments,
                                                     std::string& output) const {
    // Everything the child needs is made before the fork: after it only system calls follow.
    std::vector<std::string> argvText{m_program};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers refer into argvText, which must not grow or change from here until execve.
    for (auto& text : argvText) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = session.environment;
    std::vector<char*> envp;
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    // Changing the group list needs privilege, so a process already running as the user skips the
    // switch.
    const bool switchUser = ::geteuid() != session.uid || ::getuid() != session.uid;
    const gid_t gid = session.gid;
    const uid_t uid = session.uid;

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Errno(errno);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return Errno(error);
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        // Copies made by dup2 do not inherit close-on-exec, so 0, 1 and 2 survive execve while the
        // originals are closed by it.
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(pipeFds[1], 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
        // The uid must change last: once root's privilege is gone, the group calls would fail. The
        // saved ids are set too, so the program cannot switch back.
        if (switchUser &&
            (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))
            ::_exit(126);
        // The user's program gets none of the agent's descriptors.
        CloseOtherDescriptorsOnExec();
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    output.clear();
    // One deadline covers the whole output: with 5 s allowed and 3 s used, the next poll waits at
    // most 2 s, so a slow trickle of data cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + m_timeLimit;
    bool timedOut = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd entry{pipeFds[0], POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        char chunk[4096];
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Beyond the limit the data is still read but dropped; if reading stopped, the child could
        // block on a full pipe.
        if (output.size() < kMaxOutput) output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    // Killed before the wait, which would otherwise last as long as the program does.
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        VEYRA_TRACE(eLogError, "gsettings did not end in time");
        return Errno(ETIMEDOUT);
    }
    // A child that fails to set itself up exits with 126, and one whose execve fails with 127, so
    // both end here as EIO. Death by a signal is traced as -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        VEYRA_TRACE(eLogError, "gsettings %s failed (status %d)", arguments.empty() ? "" : arguments[0].c_str(),
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return Errno(EIO);
    }
    return {};
}

namespace {
constinit ReplaceableService<DesktopProxySettings> g_settings;
}  // namespace

std::shared_ptr<DesktopProxySettings> GetDesktopProxySettings() {
    // Created at the first call and kept for later ones; concurrent first calls create only one.
    static const std::shared_ptr<DesktopProxySettings> gsettings = std::make_shared<GSettingsDesktopProxy>();
    return g_settings.Get(gsettings);
}

void SetDesktopProxySettings(std::shared_ptr<DesktopProxySettings> settings) { g_settings.Set(std::move(settings)); }

}  // namespace veyra::platform
