/*
 * Tells who is at the machine's console and lets a caller wait for a change. The constructor picks
 * logind or utmp once, and reading and watching both follow that choice. A watch signals through
 * its descriptor; Acknowledge then drains the events and returns whether they concern the console,
 * and the user has to be read again separately. The list of logged-in users depends on neither
 * source and is the output of a child process. One process-wide session is shared through a
 * replaceable slot.
 */
#include "linux/console/LinuxConsoleSession.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "fd/ChildDescriptors.h"
#include "service/ReplaceableService.h"
#include "users/UserDatabase.h"

extern char** environ;

namespace veyra::platform {

namespace {

boost::system::error_code SystemError(int value) {
    return boost::system::error_code(value, boost::system::system_category());
}

// Frees what sd-login hands out.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// Takes over the monitor and releases it when destroyed.
class LogindWatch final : public ConsoleUserWatch {
public:
    explicit LogindWatch(sd_login_monitor* monitor) : m_monitor(monitor) {}
    ~LogindWatch() override { sd_login_monitor_unref(m_monitor); }
    int Descriptor() const override { return sd_login_monitor_get_fd(m_monitor); }
    // Flushing keeps the descriptor from staying readable for events already seen. The monitor
    // does not tell what changed, so each wake-up counts as relevant.
    bool Acknowledge() override {
        sd_login_monitor_flush(m_monitor);
        return true;
    }

private:
    sd_login_monitor* m_monitor;
};

// Watches the directory of the utmp file, so that a file created or replaced later is seen too.
class UtmpWatch final : public ConsoleUserWatch {
public:
    UtmpWatch(int fd, std::string fileName) : m_fd(fd), m_fileName(std::move(fileName)) {}
    ~UtmpWatch() override { ::close(m_fd); }
    int Descriptor() const override { return m_fd; }
    bool Acknowledge() override {
        bool concerned = false;
        alignas(inotify_event) char buffer[4096];
        // The descriptor is non-blocking, so the loop ends when read fails with nothing left; a
        // blocking one would hang here.
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                inotify_event event;
                std::memcpy(&event, buffer + offset, sizeof event);
                const char* name = buffer + offset + sizeof(inotify_event);
                // After an overflow events are lost, so the file must be assumed changed. The
                // kernel pads names with null bytes: "utmp" may come with a len of 16, and strnlen
                // cuts it back to 4 before the comparison.
                if ((event.mask & IN_Q_OVERFLOW) ||
                    (event.len > 0 && std::string_view(name, ::strnlen(name, event.len)) == m_fileName)) {
                    concerned = true;
                }
                // Records vary in length: a 16-byte header with a 16-byte name puts the next
                // record 32 bytes further on.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            }
        }
        return concerned;
    }

private:
    int m_fd;
    std::string m_fileName;
};

// A login on a local display (":0") or virtual terminal ("tty1", "console").
bool IsConsoleLine(std::string_view line) {
    if (!line.empty() && line.front() == ':') return true;
    if (line == "console") return true;
    // "tty1" passes; "ttyS0" fails on its fourth character, "tty" on its length and "pts/0" on its
    // prefix, so serial lines and pseudo-terminals do not count.
    return line.size() > 3 && line.substr(0, 3) == "tty" && line[3] >= '0' && line[3] <= '9';
}

std::string UtmpPath(const std::string& configured) { return configured.empty() ? _PATH_UTMP : configured; }

}  // namespace

LinuxConsoleSession::LinuxConsoleSession() : LinuxConsoleSession(Options{}) {}

LinuxConsoleSession::LinuxConsoleSession(Options options) : m_options(std::move(options)) {
    switch (m_options.source) {
        case Source::eLogind:
            m_useLogind = true;
            break;
        case Source::eUtmp:
            m_useLogind = false;
            break;
        case Source::eAuto:
            // sd_booted returns a negative value on error, which selects utmp as well.
            m_useLogind = sd_booted() > 0;
            break;
    }
}

boost::system::error_code LinuxConsoleSession::ReadConsoleUser(ConsoleUser& user) const {
    // Both readers return success without touching user when they find nobody, so these reset
    // values are what the caller then sees.
    user = ConsoleUser{};
    return m_useLogind ? ReadFromLogind(user) : ReadFromUtmp(user);
}

boost::system::error_code LinuxConsoleSession::ReadFromLogind(ConsoleUser& user) const {
    char* rawSession = nullptr;
    uid_t uid = 0;
    const int r = sd_seat_get_active("seat0", &rawSession, &uid);
    // Owned at once, so that each return below frees it.
    CString session(rawSession);
    if (r == -ENXIO || r == -ENODATA || r == -ENOENT) return {};  // no seat, or nobody active on it
    if (r < 0) return SystemError(-r);

    char* rawClass = nullptr;
    const int c = sd_session_get_class(session.get(), &rawClass);
    CString sessionClass(rawClass);
    // A class that cannot be read is no error: the session is then treated as a user's.
    if (c >= 0 && sessionClass && std::string_view(sessionClass.get()) == "greeter") {
        user.state = ConsoleUser::eLoginWindow;
        return {};
    }
    std::optional<PasswdEntry> account;
    if (const auto ec = GetUserDatabase()->LookupUid(static_cast<std::uint32_t>(uid), account)) return ec;
    // A uid without a named account leaves the reset state, as if nobody were there.
    if (account && !account->name.empty()) {
        user.state = ConsoleUser::eUser;
        user.name = account->name;
    }
    return {};
}

boost::system::error_code LinuxConsoleSession::ReadFromUtmp(ConsoleUser& user) const {
    const std::string path = UtmpPath(m_options.utmpPath);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // No file means no recorded logins, so this reports nobody instead of an error.
    if (fd < 0) return errno == ENOENT ? boost::system::error_code() : SystemError(errno);
    std::vector<char> data;
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may change errno.
            const int error = errno;
            ::close(fd);
            return SystemError(error);
        }
        if (n == 0) break;
        data.insert(data.end(), chunk, chunk + n);
    }
    ::close(fd);

    // utmp keeps one slot per terminal line, rewritten at login and logout; the latest record of a
    // line tells whether someone is logged in there.
    struct LineState {
        // Below zero, so that a first record with time 0 is still taken.
        long long when = -1;
        bool loggedIn = false;
        std::string name;
    };
    std::map<std::string, LineState, std::less<>> lines;
    // An incomplete record at the end of the data is ignored.
    for (std::size_t offset = 0; offset + sizeof(utmp) <= data.size(); offset += sizeof(utmp)) {
        utmp record;
        std::memcpy(&record, data.data() + offset, sizeof record);
        if (record.ut_type != USER_PROCESS && record.ut_type != DEAD_PROCESS) continue;
        // ut_line and ut_user have no terminating null when they are full, hence the bounded
        // lengths.
        const std::string_view line(record.ut_line, ::strnlen(record.ut_line, sizeof record.ut_line));
        if (!IsConsoleLine(line)) continue;
        const long long when = record.ut_tv.tv_sec;
        LineState& state = lines[std::string(line)];
        // On equal times the record later in the file wins: a login on tty1 at 100 followed by a
        // logout at 100 leaves the line logged out.
        if (when < state.when) continue;
        state.when = when;
        state.loggedIn = record.ut_type == USER_PROCESS;
        state.name.assign(record.ut_user, ::strnlen(record.ut_user, sizeof record.ut_user));
    }
    long long latest = -1;
    for (const auto& [line, state] : lines) {
        // With ":0" logged in at 100 and "tty2" at 200, the user of "tty2" is reported. On a tie
        // the line later in the map's order replaces the earlier one.
        if (!state.loggedIn || state.name.empty() || state.when < latest) continue;
        latest = state.when;
        user.state = ConsoleUser::eUser;
        user.name = state.name;
    }
    return {};
}

boost::system::error_code LinuxConsoleSession::WatchConsoleUser(std::unique_ptr<ConsoleUserWatch>& watch) {
    watch.reset();
    if (m_useLogind) {
        sd_login_monitor* monitor = nullptr;
        const int r = sd_login_monitor_new(nullptr, &monitor);
        if (r < 0) return SystemError(-r);
        watch = std::make_unique<LogindWatch>(monitor);
        return {};
    }
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return SystemError(errno);
    const std::filesystem::path utmpPath(UtmpPath(m_options.utmpPath));
    const std::string directory = utmpPath.parent_path().string();
    if (::inotify_add_watch(fd, directory.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_DELETE) <
        0) {
        const int error = errno;
        ::close(fd);
        return SystemError(error);
    }
    // Events carry names relative to the watched directory, so the watch compares against the file
    // name alone.
    watch = std::make_unique<UtmpWatch>(fd, utmpPath.filename().string());
    return {};
}

// Runs the configured program with a pipe as its standard output and collects what it writes until
// the end. A pipe or spawn failure gives an empty string, and the exit status is not considered.
std::string LinuxConsoleSession::ReadLoggedInUsers() const {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // A nonzero result is taken as the spawn's own error, and the program is not started then.
    const int closing = AddCloseOtherDescriptors(actions);
    std::string program = m_options.whoProgram;
    char option[] = "-su";
    char* argv[] = {program.data(), option, nullptr};
    pid_t pid = 0;
    const int rc = closing == 0 ? ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ) : closing;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now; otherwise the read loop would never see the end of
    // the output.
    std::string output;
    if (rc == 0) {
        char piece[1023];
        for (;;) {
            const ssize_t n = ::read(fds[0], piece, sizeof piece);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            output.append(piece, static_cast<std::size_t>(n));
        }
        int status = 0;
        // Reaps the child, which would otherwise stay a zombie, and retries when a signal
        // interrupts the wait.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(fds[0]);
    return output;
}

namespace {
// constinit rules out dynamic initialization, so the slot is usable from static initializers of
// other files.
constinit ReplaceableService<ConsoleSession> g_session;
}  // namespace

std::shared_ptr<ConsoleSession> GetConsoleSession() {
    // Built once, at the first call; concurrent first callers wait until it is ready.
    static const std::shared_ptr<ConsoleSession> system = std::make_shared<LinuxConsoleSession>();
    return g_session.Get(system);
}

void SetConsoleSession(std::shared_ptr<ConsoleSession> session) { g_session.Set(std::move(session)); }

}  // namespace veyra::platform
