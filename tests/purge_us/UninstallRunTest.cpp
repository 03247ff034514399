// The uninstall run's conversation with the console user's status application (a stand-in
// process of that user): the pipe, the two signals, the answer and its time limit.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "PurgeTestSupport.h"
#include "fake/console/FakeConsoleSession.h"
#include "fake/users/FakeUserDatabase.h"
#include "purge_us/UninstallTool.h"
#include "purge_us/UninstallerChannel.h"

namespace veyra::purge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Plays whole uninstall runs against a temporary layout, with the status application as a separate
// process under this user id. The fixture registers a fake console session and user database that
// name the same user, so the tool finds the id and makes its pipe for it. A test starts a
// StatusApp on the pipe's path, calls Run, and then asks the StatusApp whether it ended and which
// signals it noted. The StatusApp must be started before Run, which sends the signals.
constexpr uid_t kConsoleUid = 4242;

// The stand-in status application, running as the console user; its standard output is kept.
class StatusApp {
public:
    StatusApp(const std::string& pipe, const std::string& answer, const std::string& mode,
              const std::string& program = VEYRA_STATUS_STANDIN_PATH) {
        int out[2];
        // On failure both members keep -1, and the destructor then has nothing to end or close.
        if (::pipe(out) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            // Groups go first and the user id last: once root is given up, the process may no
            // longer change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kConsoleUid, kConsoleUid, kConsoleUid) != 0 ||
                ::setresuid(kConsoleUid, kConsoleUid, kConsoleUid) != 0)
                ::_exit(126);
            ::execl(program.c_str(), "veyra-status", pipe.c_str(), answer.c_str(), mode.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        m_out = out[0];
        // Waiting here keeps Run from signalling too early, as SIGUSR1 and SIGHUP end a program
        // that has not blocked them. Taking these six bytes also makes Noted() begin with the
        // first signal. If the program cannot be started, the read returns at end of file, because
        // the parent has closed its writing end.
        char ready[6] = {};
        (void)!::read(m_out, ready, sizeof ready);  // "ready\n": its signals are blocked now
    }
    // Ends a program that is still running, so a failed check leaves no process behind. SIGKILL is
    // used because it cannot be blocked, and the wait reaps the child.
    ~StatusApp() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }
    // Whether it ended within the limit, and what it noted.
    bool Ended(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                // The child is reaped and its id may be used again, so the destructor must not
                // signal it.
                m_pid = -1;
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        // This answer costs the full limit, which is why tests that expect the program to survive
        // pass a short one.
        return false;
    }
    // Non-blocking reads let this return while the program still runs. Text is added to m_noted,
    // so a later call gives everything noted so far, and it also works after the program has
    // ended, since m_out stays open.
    std::string Noted() {
        ::fcntl(m_out, F_SETFL, O_NONBLOCK);
        char buffer[256];
        for (ssize_t n; (n = ::read(m_out, buffer, sizeof buffer)) > 0;) m_noted.append(buffer, size_t(n));
        return m_noted;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_noted;
};

class UninstallRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "[needs root]";
        ::chmod(m_dir.Path().c_str(), 0755);
        m_layout.dataDirectory = m_dir / "data";
        fs::create_directories(m_layout.dataDirectory);
        // Gives the data directory some content, so its removal has to delete more than an empty
        // directory.
        test::WriteFile(m_layout.dataDirectory + "/veyr-agent-log-20261217.log", "log\n");
        m_layout.agentProgram = m_dir / "sbin/veyra-sysext";
        // The same path StatusApp runs by default, which makes that process the installed one in
        // the tool's eyes.
        m_layout.statusProgram = VEYRA_STATUS_STANDIN_PATH;
        m_layout.installedFiles = m_dir / "share/veyra-agent/installed-files";
        m_layout.runtimeDirectory = m_dir / "run/veyra-agent";
        m_layout.certificateDirectory = m_dir / "ca-certificates";
        m_layout.systemTrustStore = false;
        m_timings.pause = 100ms;
        // The "silent" and "hold" cases wait this long for real, so it is kept short but leaves
        // time for a normal answer.
        m_timings.answerLimit = 1500ms;
        m_console = std::make_shared<platform::FakeConsoleSession>();
        m_console->SetConsoleUser({platform::ConsoleUser::eUser, "purgetester"});
        m_users = std::make_shared<platform::FakeUserDatabase>();
        m_users->AddAccount("purgetester", kConsoleUid, "/bin/sh");
        platform::SetConsoleSession(m_console);
        platform::SetUserDatabase(m_users);
    }
    // Also runs when SetUp skipped the test; setting null is harmless then.
    void TearDown() override {
        platform::SetConsoleSession(nullptr);
        platform::SetUserDatabase(nullptr);
    }
    // For user id 4242 this is "uninstall.4242" in the data directory. The path is given to
    // StatusApp before the pipe exists, and is opened only when SIGHUP arrives.
    std::string Pipe() const { return m_layout.dataDirectory + "/uninstall." + std::to_string(kConsoleUid); }
    // Runs the tool once with a new channel and returns its exit code. What it prints goes to a
    // temporary file, which is copied to `printed` if the caller wants it.
    int Run(std::string* printed = nullptr) {
        HelperChannel channel;
        std::FILE* out = std::tmpfile();
        const int code = RunUninstall(m_layout, m_timings, channel, out);
        if (printed) {
            // A stream that was written must be repositioned before it is read; this also returns
            // to the start of the text.
            std::rewind(out);
            char buffer[1024];
            printed->clear();
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) printed->append(buffer, n);
        }
        std::fclose(out);
        return code;
    }

    test::TempDir m_dir;
    InstallLayout m_layout;
    ToolTimings m_timings;
    std::shared_ptr<platform::FakeConsoleSession> m_console;
    std::shared_ptr<platform::FakeUserDatabase> m_users;
};

TEST_F(UninstallRunTest, StatusApplicationAnswersAndIsStoppedOnSuccess) {
    const struct {
        const char* answer;
        const char* mode;
        bool stopped;  // the tool ends the status application (only after a "Success" answer)
    } cases[] = {{"Success", "answer", true},
                 {"success: the extension was never active", "answer", true},
                 {"Failed: the user refused", "answer", false},
                 {"Succes", "answer", false},
                 {"Success", "silent", false},  // never answers: the wait ends at its limit
                 {"Success", "hold", false}};   // answers but never closes the pipe: the same
    for (const auto& c : cases) {
        // The previous case's run removed this directory, and the pipe needs it again.
        fs::create_directories(m_layout.dataDirectory);
        StatusApp app(Pipe(), c.answer, c.mode);
        const auto start = Clock::now();
        // The exit code is the same for every answer: a refusal or a timeout does not stop the
        // removal, it only leaves the status application running.
        EXPECT_EQ(Run(), eExitUninstalled) << c.answer << " " << c.mode;
        EXPECT_LT(Clock::now() - start, 6s) << c.mode;
        // A program that should stop gets up to 3 seconds to do so; one that should survive is
        // watched for 300ms.
        EXPECT_EQ(app.Ended(c.stopped ? 3000ms : 300ms), c.stopped) << c.answer << " " << c.mode;
        // "USR1", a line feed and "HUP" are 8 characters. Cutting there checks the order of the
        // two requests and leaves out the later "TERM" of the stopped cases.
        EXPECT_EQ(app.Noted().substr(0, 8), "USR1\nHUP") << c.answer << " " << c.mode;
        EXPECT_FALSE(fs::exists(m_layout.dataDirectory));
    }
}

// Only the installed status application is asked and stopped: a program of the same name elsewhere
// (another installation's) is left alone.
TEST_F(UninstallRunTest, OnlyTheInstalledStatusApplicationIsAskedAndStopped) {
    const std::string elsewhere = m_dir / "elsewhere/veyra-status";
    fs::create_directories(m_dir / "elsewhere");
    fs::copy_file(VEYRA_STATUS_STANDIN_PATH, elsewhere);
    ::chmod((m_dir / "elsewhere").c_str(), 0755);
    ::chmod(elsewhere.c_str(), 0755);
    // Has the same pipe, user, answer and program name as the installed one and differs only in
    // where its file lies.
    StatusApp other(Pipe(), "Success", "answer", elsewhere);
    StatusApp installed(Pipe(), "Success", "answer");
    EXPECT_EQ(Run(), eExitUninstalled);
    EXPECT_TRUE(installed.Ended(3000ms));
    EXPECT_EQ(installed.Noted().substr(0, 8), "USR1\nHUP");
    EXPECT_FALSE(other.Ended(300ms));
    // The constructor already took the "ready" line, so empty text means that not even the first
    // signal reached it.
    EXPECT_EQ(other.Noted(), "");
}

TEST_F(UninstallRunTest, PipeIsTheConsoleUsersAndReplacesWhatStoodThere) {
    // Whatever stands at the pipe's path (here a link to a file to keep) is removed, not followed.
    test::WriteFile(m_dir / "keep.txt", "keep");
    fs::create_symlink(m_dir / "keep.txt", Pipe());
    // Every change at the pipe's name is seen: a pipe made at its path would be root's until it
    // is handed over, however short that is.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch begins after the link was planted, so the link's own creation is not among the
    // events.
    ASSERT_GE(::inotify_add_watch(watch, m_layout.dataDirectory.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB), 0);
    // inotify reports names without their directory. Comparing with the exact name also leaves out
    // the ".new" file beside it.
    const std::string name = fs::path(Pipe()).filename();
    std::atomic<bool> ran{false};
    std::vector<std::string> seen;  // at the pipe's name: how it came and whose it was then
    std::thread watcher([&] {
        alignas(inotify_event) char buffer[4096];
        for (bool last = false; !last;) {
            // Read before the events are drained: when it turns true there is still one full pass,
            // so events queued before the run ended are not lost.
            last = ran.load();
            pollfd ready{watch, POLLIN, 0};
            (void)::poll(&ready, 1, 50);
            for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
                for (char* at = buffer; at < buffer + n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(at);
                    // Events differ in size: the fixed header is followed by `len` bytes of name,
                    // padding included.
                    at += sizeof(inotify_event) + event->len;
                    if (event->len == 0 || name != event->name) continue;
                    const char* how = (event->mask & IN_CREATE)     ? "made here"
                                      : (event->mask & IN_MOVED_TO) ? "put here"
                                                                    : "changed";
                    struct stat info {};
                    // This is the state when the event is handled, not when it happened. The pipe
                    // may have been removed since, and the sighting is then noted as "gone".
                    const bool pipe = ::lstat(Pipe().c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
                    seen.push_back(std::string(how) + (pipe ? " uid " + std::to_string(info.st_uid) : " gone"));
                }
            }
        }
    });
    StatusApp app(Pipe(), "Success", "answer");
    EXPECT_EQ(Run(), eExitUninstalled);
    ran = true;
    watcher.join();
    ::close(watch);
    const std::string users = " uid " + std::to_string(kConsoleUid);
    // At least one sighting must read "put here uid 4242": the pipe was moved to this name when it
    // already belonged to the user.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "put here" + users), seen.end());
    for (const auto& sighting : seen) {
        EXPECT_NE(sighting.substr(0, 9), "made here") << sighting;
        // Sightings marked "gone" have no owner to check.
        if (sighting.find(" uid ") != std::string::npos) {
            EXPECT_TRUE(sighting.ends_with(users)) << sighting;
        }
    }
    EXPECT_EQ(test::ReadFile(m_dir / "keep.txt"), "keep");
    EXPECT_TRUE(app.Ended(3000ms));  // it could write its answer
    EXPECT_FALSE(fs::exists(Pipe()));
    // Nothing may be left under the neighbouring name either.
    EXPECT_FALSE(fs::exists(Pipe() + ".new"));
}

TEST_F(UninstallRunTest, NoStatusApplicationOrNoConsoleUser) {
    EXPECT_EQ(Run(), eExitUninstalled);  // signals fail: the removal goes on
    fs::create_directories(m_layout.dataDirectory);
    m_console->SetConsoleUser({platform::ConsoleUser::eNoUser, ""});
    EXPECT_EQ(Run(), eExitUninstalled);  // nobody to ask: root stops the service itself
    fs::create_directories(m_layout.dataDirectory);
    // The fake database knows only "purgetester", so this name has no user id.
    m_console->SetConsoleUser({platform::ConsoleUser::eUser, "ghost"});
    std::string printed;
    EXPECT_EQ(Run(&printed), eExitNoConsoleUser);
    EXPECT_EQ(printed,
              "Could not find console userID for ghost. Uninstalling Veyr Agent requires\na user be logged in to "
              "the console to approve extension unload.\n");
    // The run stopped before removing anything, unlike the two runs above.
    EXPECT_TRUE(fs::exists(m_layout.dataDirectory));
}

}  // namespace
}  // namespace veyra::purge
