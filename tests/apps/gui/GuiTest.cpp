// The uninstaller and the upgrade report as a user sees them: real windows on an Xvfb display,
// typed into with xdotool, screenshots in build/<preset>/screenshots. Their status lines are also
// written to standard output, which the tests read.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "../../purge_us/PurgeTestSupport.h"
#include "../purge-helper/HelperRig.h"
#include "config/UninstallTokenAndPrivacy.h"
#include "fake/paths/FixedRootPathResolver.h"
#include "paths/PathResolver.h"

namespace veyra::test {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "Gui-Token-7";

// An Xvfb server of the test's own, stopped at the end.
class Display {
public:
    Display() {
        for (int attempt = 0; attempt < 20 && m_pid < 0; ++attempt) {
            const int number = 60 + (::getpid() + attempt * 7) % 500;
            if (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) continue;
            int in = -1, out = -1;
            const pid_t pid = StartProgram({"/usr/bin/Xvfb", ":" + std::to_string(number), "-screen", "0", "800x600x24",
                                            "-nolisten", "tcp", "-ac"},
                                           {}, in, out);
            ::close(in);
            ::close(out);
            for (int i = 0; i < 100; ++i) {
                if (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
                    m_pid = pid;
                    m_name = ":" + std::to_string(number);
                    break;
                }
                std::this_thread::sleep_for(50ms);
            }
            if (m_pid < 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    ~Display() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool Up() const { return m_pid > 0; }
    const std::string& Name() const { return m_name; }
    std::string Env() const { return "DISPLAY=" + m_name; }
    // A shell command run against the display.
    CommandResult X(const std::string& command) const { return RunCommand("DISPLAY=" + m_name + " " + command, true); }
    // A window of a program that a loaded machine starts slowly may take many seconds to show.
    bool WaitForWindow(const std::string& title) const {
        const auto deadline = std::chrono::steady_clock::now() + 45s;
        do {
            if (X("xdotool search --onlyvisible --name " + ShellQuote("^" + title + "$")).exitCode == 0) return true;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
    void TypeInto(const std::string& title, const std::string& text) const {
        X("xdotool search --onlyvisible --name " + ShellQuote("^" + title + "$") +
          " windowfocus --sync type --delay 15 " + ShellQuote(text));
        X("xdotool search --onlyvisible --name " + ShellQuote("^" + title + "$") + " windowfocus --sync key Return");
    }
    void Screenshot(const std::string& name) const {
        const std::string dir = std::string(VEYRA_BINARY_DIR) + "/screenshots";
        fs::create_directories(dir);
        EXPECT_EQ(X(std::string(VEYRA_SCREENSHOT_PATH) + " " + ShellQuote(dir + "/" + name + ".png")).exitCode, 0);
    }

private:
    pid_t m_pid = -1;
    std::string m_name;
};

// A program with a window whose standard output is read line by line.
class App {
public:
    // Without the accessibility bridge, as the other desktop tests run: GTK would otherwise look for
    // an accessibility bus first, which a loaded machine answers slowly or not at all.
    App(std::vector<std::string> argv, std::vector<std::string> env) {
        env.insert(env.end(), {"NO_AT_BRIDGE=1", "GTK_A11Y=none"});
        m_pid = StartProgram(argv, env, m_in, m_out);
    }
    ~App() { Stop(); }
    bool Running() const { return m_pid > 0; }
    // Waits until a line equal to `text` was written. A loaded machine may take long to start the
    // window and its tool (the tool itself waits a minute for the window to reach it).
    bool WaitForLine(const std::string& text, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto& line : Lines())
                if (line == text) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buffer[1024];
                const ssize_t n = ::read(m_out, buffer, sizeof buffer);
                if (n > 0) m_text.append(buffer, size_t(n));
                if (n <= 0) std::this_thread::sleep_for(50ms);
            }
        }
    }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::string::size_type start = 0;
        for (auto end = m_text.find('\n'); end != std::string::npos; end = m_text.find('\n', start)) {
            lines.push_back(m_text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    void Stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        ::close(m_in);
        ::close(m_out);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::string m_text;
};

// A machine root with this build installed into it (and, when asked, an uninstall token).
class InstalledRoot {
public:
    InstalledRoot() {
        ::chmod(m_dir.Path().c_str(), 0755);
        m_root = m_dir.Path().string();
        for (const char* folder :
             {"/usr/local/bin", "/usr/local/sbin", "/usr/local/libexec", "/usr/local/lib/systemd/system",
              "/usr/local/share/polkit-1/actions", "/usr/local/share/polkit-1/rules.d", "/usr/local/etc/xdg/autostart",
              "/Library/Application Support", "/run"})
            fs::create_directories(m_root + folder);
        m_pristine = ListTree(m_root);
        const auto installed = RunCommand("DESTDIR=" + ShellQuote(m_root) + " cmake --install " +
                                              ShellQuote(VEYRA_BINARY_DIR) + " --prefix " VEYRA_TEST_INSTALL_PREFIX,
                                          true);
        m_installed = installed.exitCode == 0;
        platform::SetPathResolver(std::make_shared<platform::FixedRootPathResolver>(m_root));
        fs::create_directories(platform::DataDirectory());
        ::chmod(platform::DataDirectory().c_str(), 0755);
        platform::SetPathResolver(nullptr);
    }
    bool Installed() const { return m_installed; }
    void SetToken() {
        platform::SetPathResolver(std::make_shared<platform::FixedRootPathResolver>(m_root));
        EXPECT_TRUE(config::SetUninstallToken(PythonPbkdf2(kToken, "gui-salt"), "gui-salt"));
        platform::SetPathResolver(nullptr);
        // The first run as root keeps the machine's identity in the data directory, as every program
        // of the agent does; later listings start from there.
        EXPECT_EQ(RunTool(m_root, {}, {"-ut", "-"}, "wrong\n").exitCode, 255);
    }
    const std::string& Root() const { return m_root; }
    std::string Env() const { return "VEYRA_ROOT=" + m_root; }
    std::string Program(const char* name) const { return m_root + VEYRA_TEST_INSTALL_PREFIX "/bin/" + name; }
    std::string Helper() const { return m_root + VEYRA_TEST_INSTALL_PREFIX "/libexec/veyra-purge/purge-helper"; }
    const std::set<std::string>& Pristine() const { return m_pristine; }

private:
    TempDir m_dir;
    std::string m_root;
    std::set<std::string> m_pristine;
    bool m_installed = false;
};

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "[needs root]";
        ASSERT_TRUE(m_display.Up());
        // The uninstaller runs once per user and runtime directory. The programs here get one of
        // their own, as a desktop session has (shared by root and nobody, as /tmp is): an uninstaller
        // another test runs meanwhile on this machine is then no "other instance".
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) m_savedRuntime = runtime;
        ASSERT_EQ(::chmod(m_runtime.Path().c_str(), 01777), 0);
        ::setenv("XDG_RUNTIME_DIR", m_runtime.Path().c_str(), 1);
    }
    void TearDown() override {
        if (m_savedRuntime)
            ::setenv("XDG_RUNTIME_DIR", m_savedRuntime->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    Display m_display;
    TempDir m_runtime;
    std::optional<std::string> m_savedRuntime;
};

const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid", "65534",
                                            "--regid",          "65534",   "--clear-groups"};

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(GuiTest, UninstallerAsksForTheTokenShowsProgressAndResult) {
    InstalledRoot machine;
    ASSERT_TRUE(machine.Installed());
    machine.SetToken();
    // The administrator's rights stand in for pkexec's: the tool runs as root.
    App app({machine.Program("veyra-purge")}, {m_display.Env(), machine.Env(), "VEYRA_PURGE_ELEVATOR=/usr/bin/env"});
    ASSERT_TRUE(m_display.WaitForWindow("Uninstall Orvalle Veyr Agent"));
    ASSERT_TRUE(m_display.WaitForWindow("Uninstall Token"));
    m_display.Screenshot("veyra-purge-token");
    m_display.TypeInto("Uninstall Token", "not-the-token");
    ASSERT_TRUE(app.WaitForLine("Invalid token, please try again"));
    m_display.Screenshot("veyra-purge-token-invalid");
    m_display.TypeInto("Uninstall Token", kToken);
    // The tool's last line, which says what it removed, is the window's last.
    ASSERT_TRUE(app.WaitForLine("Orvalle Veyr Agent was removed.")) << ::testing::PrintToString(app.Lines());
    m_display.Screenshot("veyra-purge-result");
    EXPECT_EQ(app.Lines(),
              (std::vector<std::string>{"Uninstalling Orvalle Veyr Agent", "Invalid token, please try again",
                                        "Starting uninstall", "Uninstall completed successfully",
                                        "Orvalle Veyr Agent was removed."}));
    EXPECT_EQ(ListTree(machine.Root()), machine.Pristine());
}

TEST_F(GuiTest, ThreeWrongTokensEndTheUninstaller) {
    InstalledRoot machine;
    ASSERT_TRUE(machine.Installed());
    machine.SetToken();
    const auto before = ListTree(machine.Root());
    App app({machine.Program("veyra-purge")}, {m_display.Env(), machine.Env(), "VEYRA_PURGE_ELEVATOR=/usr/bin/env"});
    ASSERT_TRUE(m_display.WaitForWindow("Uninstall Token"));
    for (const char* wrong : {"first", "second", "third"}) {
        ASSERT_TRUE(m_display.WaitForWindow("Uninstall Token"));
        m_display.TypeInto("Uninstall Token", wrong);
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(app.WaitForLine("A token is required to uninstall.")) << ::testing::PrintToString(app.Lines());
    std::this_thread::sleep_for(500ms);  // the tool ends after its answer
    m_display.Screenshot("veyra-purge-token-refused");
    EXPECT_EQ(ListTree(machine.Root()), before);
}

// One uninstaller per user: a second one started while the first runs says so and does nothing.
TEST_F(GuiTest, SecondUninstallerIsTurnedAway) {
    InstalledRoot machine;
    ASSERT_TRUE(machine.Installed());
    machine.SetToken();
    const std::vector<std::string> env = {m_display.Env(), machine.Env(), "VEYRA_PURGE_ELEVATOR=/usr/bin/env"};
    App first({machine.Program("veyra-purge")}, env);
    ASSERT_TRUE(m_display.WaitForWindow("Uninstall Token"));
    App second({machine.Program("veyra-purge")}, env);
    EXPECT_TRUE(second.WaitForLine("It appears that another instance of the uninstaller is already running"))
        << ::testing::PrintToString(second.Lines());
    m_display.Screenshot("veyra-purge-second-instance");
}

// The tool's progress while it waits for an agent that does not stop, then its failure code.
TEST_F(GuiTest, UninstallerShowsProgressAndTheToolsFailure) {
    InstalledRoot machine;
    ASSERT_TRUE(machine.Installed());
    // The installed agent's program is replaced by one that ignores its stop signal.
    const std::string agent = machine.Root() + VEYRA_TEST_INSTALL_PREFIX "/sbin/veyra-sysext";
    fs::remove(agent);
    fs::copy_file("/bin/sleep", agent);
    int in = -1, out = -1;
    const pid_t stubborn = StartProgram({"/bin/sh", "-c", "trap '' TERM; exec \"$0\" 600", agent}, {}, in, out);
    ::close(in);
    ::close(out);
    // It counts as the agent once the shell has set its trap and become the agent's program.
    const auto started = std::chrono::steady_clock::now();
    std::error_code error;
    while (fs::read_symlink("/proc/" + std::to_string(stubborn) + "/exe", error) != agent &&
           std::chrono::steady_clock::now() - started < 60s)
        std::this_thread::sleep_for(20ms);
    if (fs::read_symlink("/proc/" + std::to_string(stubborn) + "/exe", error) != agent) {
        ::kill(stubborn, SIGKILL);
        ::waitpid(stubborn, nullptr, 0);
        FAIL() << "the stand-in agent did not start";
    }
    App app({machine.Program("veyra-purge")},
            {m_display.Env(), machine.Env(), "VEYRA_PURGE_ELEVATOR=/usr/bin/env", "VEYRA_PURGE_STOP_SECONDS=4"});
    EXPECT_TRUE(app.WaitForLine("Starting uninstall")) << ::testing::PrintToString(app.Lines());
    std::this_thread::sleep_for(500ms);
    m_display.Screenshot("veyra-purge-progress");
    EXPECT_TRUE(app.WaitForLine("Uninstall failed, error = 4")) << ::testing::PrintToString(app.Lines());
    std::this_thread::sleep_for(300ms);
    m_display.Screenshot("veyra-purge-failed");
    ::kill(stubborn, SIGKILL);
    ::waitpid(stubborn, nullptr, 0);
    EXPECT_TRUE(fs::exists(agent));
}

// A user without the administrator's rights gets no further: pkexec refuses (here no polkit
// authority answers at all), and a tool started without rights only says so.
TEST_F(GuiTest, UnprivilegedUserGetsNoRights) {
    InstalledRoot machine;
    ASSERT_TRUE(machine.Installed());
    machine.SetToken();
    const auto before = ListTree(machine.Root());
    const struct {
        const char* elevator;
        const char* result;
        const char* screenshot;
    } cases[] = {{"/usr/bin/pkexec", "Can't uninstall because authorization failed", "veyra-purge-no-rights"},
                 {"/usr/bin/env", "Can't uninstall due to failure in process", nullptr}};
    for (const auto& c : cases) {
        App app(Cat(kAsNobody, {machine.Program("veyra-purge")}),
                {m_display.Env(), machine.Env(), std::string("VEYRA_PURGE_ELEVATOR=") + c.elevator});
        EXPECT_TRUE(app.WaitForLine(c.result)) << c.elevator << ::testing::PrintToString(app.Lines());
        if (c.screenshot) m_display.Screenshot(c.screenshot);
    }
    EXPECT_EQ(ListTree(machine.Root()), before);
}

// A tool that others could have changed is never started with rights.
TEST_F(GuiTest, ToolThatIsNotRootsAloneIsRefused) {
    InstalledRoot machine;
    ASSERT_TRUE(machine.Installed());
    ASSERT_EQ(::chmod(machine.Helper().c_str(), 0777), 0);
    App app({machine.Program("veyra-purge")}, {m_display.Env(), machine.Env(), "VEYRA_PURGE_ELEVATOR=/usr/bin/env"});
    EXPECT_TRUE(app.WaitForLine("Can't uninstall due to failure in process")) << ::testing::PrintToString(app.Lines());
    EXPECT_TRUE(fs::exists(machine.Root() + VEYRA_TEST_INSTALLED_FILES));
}

TEST_F(GuiTest, UpgradeReportShowsProgressThenSuccessAndWritesNothing) {
    InstalledRoot machine;
    ASSERT_TRUE(machine.Installed());
    platform::SetPathResolver(std::make_shared<platform::FixedRootPathResolver>(machine.Root()));
    const std::string results = platform::DataDirectory() + "/updater-results.txt";
    platform::SetPathResolver(nullptr);
    WriteFile(results, "Current version: 1.0.0.0\n");
    App app(Cat(kAsNobody, {machine.Program("veyra-setup")}), {m_display.Env(), machine.Env()});
    ASSERT_TRUE(m_display.WaitForWindow("Orvalle Veyr Agent Upgrade"));
    ASSERT_TRUE(app.WaitForLine("Upgrade in progress..."));
    m_display.Screenshot("veyra-setup-progress");
    WriteFile(results, "Current version: 1.0.0.0\ninstaller: The upgrade was successful\n");
    ASSERT_TRUE(app.WaitForLine("The upgrade was successful."));
    std::this_thread::sleep_for(300ms);
    m_display.Screenshot("veyra-setup-success");
    m_display.X(
        "xdotool search --onlyvisible --name '^Orvalle Veyr Agent Upgrade$' windowfocus --sync key Tab Tab "
        "Tab space");
    app.Stop();
    EXPECT_EQ(ReadFile(results), "Current version: 1.0.0.0\ninstaller: The upgrade was successful\n");
}

TEST_F(GuiTest, UpgradeReportShowsTheFailure) {
    InstalledRoot machine;
    ASSERT_TRUE(machine.Installed());
    platform::SetPathResolver(std::make_shared<platform::FixedRootPathResolver>(machine.Root()));
    WriteFile(platform::DataDirectory() + "/updater-results.txt",
              "Current version: 1.0.0.0\ninstaller: Install failed: the signature does not verify");
    platform::SetPathResolver(nullptr);
    App app(Cat(kAsNobody, {machine.Program("veyra-setup")}), {m_display.Env(), machine.Env()});
    ASSERT_TRUE(app.WaitForLine("The upgrade failed: Install failed: the signature does not verify"));
    std::this_thread::sleep_for(300ms);
    m_display.Screenshot("veyra-setup-failed");
}

}  // namespace
}  // namespace veyra::test
