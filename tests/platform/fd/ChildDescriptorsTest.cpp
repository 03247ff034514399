// What the programs the tree starts inherit: only 0, 1 and 2 (and what the start places there),
// never the descriptors of the starting process, such as the proxy's listener and relay sockets
// that the agent opens without close-on-exec. Each row starts a small reporter through the real
// start, as root where the start runs the program as another user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "HelperLaunch.h"
#include "linux/console/LinuxConsoleSession.h"
#include "linux/desktopproxy/GSettingsDesktopProxy.h"
#include "linux/dns/ResolvectlDnsCacheFlusher.h"
#include "purge_us/SystemSteps.h"
#include "support/TestSupport.h"
#include "veyra_us/ac-comm_dsk/ACComm_dsk.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelAdapters.h"
#include "veyra_us/updater/UpdaterFiles.h"
#include "veyrad_us_dsk/AgentSignal.h"

namespace veyra::test {
namespace {

constexpr uid_t kNobody = 65534;

// Descriptors the test holds without close-on-exec, as the agent holds its sockets: a TCP
// listener and a UDP relay socket on loopback and a pipe.
class HeldDescriptors {
public:
    HeldDescriptors() {
        sockaddr_in loopback{};
        loopback.sin_family = AF_INET;
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0)
            ::listen(listener, 4);
        const int relay = ::socket(AF_INET, SOCK_DGRAM, 0);
        int pipeFds[2] = {-1, -1};
        if (::pipe(pipeFds) != 0) pipeFds[0] = pipeFds[1] = -1;
        m_fds = {listener, relay, pipeFds[0], pipeFds[1]};
    }
    ~HeldDescriptors() {
        for (const int fd : m_fds)
            if (fd >= 0) ::close(fd);
    }
    HeldDescriptors(const HeldDescriptors&) = delete;
    HeldDescriptors& operator=(const HeldDescriptors&) = delete;
    const std::vector<int>& Fds() const { return m_fds; }

private:
    std::vector<int> m_fds;
};

// A program that writes its user id and the descriptors it holds when it starts to a report file
// (which any user may write), then runs `then` (Python) for what its starter expects of it.
class Reporter {
public:
    explicit Reporter(const std::string& then = "") {
        ::chmod(m_dir.Path().c_str(), 0755);
        m_report = m_dir.Write("report", "");
        ::chmod(m_report.c_str(), 0666);
        m_program = m_dir.Write("reporter",
                                "#!/usr/bin/python3 -I\n"
                                "import os, sys\n"
                                "def held(fd):\n"
                                "    try:\n"
                                "        os.fstat(fd)\n"
                                "        return True\n"
                                "    except OSError:\n"
                                "        return False\n"
                                "# The listing's own descriptor is closed again when the list is made.\n"
                                "fds = sorted(fd for fd in map(int, os.listdir('/proc/self/fd')) if held(fd))\n"
                                "with open(" +
                                    ShellQuote(m_report) +
                                    ", 'w') as out:\n"
                                    "    out.write('%d %s' % (os.getuid(), ' '.join(map(str, fds))))\n" +
                                    then + "\n");
        ::chmod(m_program.c_str(), 0755);
    }
    const std::string& Program() const { return m_program; }
    // "<uid> <fd> <fd> ...", empty when it did not run.
    std::string Report() const { return ReadFile(m_report); }

private:
    TempDir m_dir;
    std::string m_report;
    std::string m_program;
};

struct StartCase {
    const char* name;
    bool runsAsNobody;  // the start runs the program as another user: root only
    std::string then;   // what the reporter does next (Python)
    // Starts the reporter through the real start; whether the start did what its caller expects.
    std::function<bool(const std::string& program)> start;
};

std::string TheUser() {
    const passwd* self = ::getpwuid(::getuid());
    return self ? self->pw_name : "";
}

platform::DesktopSessionLocator SessionOf(uid_t uid, gid_t gid) {
    return [uid, gid](const std::string&) -> std::optional<platform::DesktopSession> {
        platform::DesktopSession session;
        session.uid = uid;
        session.gid = gid;
        session.environment = {"HOME=/", "PATH=/usr/bin:/bin"};
        return session;
    };
}

bool LaunchAs(uid_t uid, gid_t gid, const std::string& user, const std::string& program) {
    ACLaunch launch;
    launch.uid = uid;
    launch.gid = gid;
    launch.user = user;
    launch.arguments = {program, "-l", "1", "--achost", "ac.example"};
    return ACComm_dsk::RunAsUser(launch) == 0;
}

const StartCase kStarts[] = {
    {"TunnelScript", false, "",
     [](const std::string& program) {
         return openvpn::MakeProgramLauncher()->RunAndWait({program}, {{"dev", "veyr0"}}) == 0;
     }},
    {"AuthConnectorLauncherAsItsOwnUser", false, "",
     [](const std::string& program) { return LaunchAs(::getuid(), ::getgid(), TheUser(), program); }},
    {"AuthConnectorLauncherAsConsoleUser", true, "",
     [](const std::string& program) { return LaunchAs(kNobody, kNobody, "nobody", program); }},
    {"ServiceMainPid", false, "print(4242)",
     [](const std::string& program) {
         launcher::AgentSignalOptions options;
         options.systemctl = program;
         return launcher::MainPidFromSystemd(options) == 4242;
     }},
    {"DnsCacheFlush", false, "", [](const std::string& program) { return platform::RunProgram({program}) == 0; }},
    {"UninstallStep", false, "",
     [](const std::string& program) {
         const auto result = purge::RunProgram({program}, std::chrono::seconds(30));
         return result.started && result.exitStatus == 0;
     }},
    {"DesktopProxyOfItsOwnUser", false, "",
     [](const std::string& program) {
         platform::GSettingsDesktopProxy desktop(SessionOf(::geteuid(), ::getegid()), program);
         return !desktop.Write("ann", {"none", ""});
     }},
    {"DesktopProxyOfTheSessionsUser", true, "",
     [](const std::string& program) {
         platform::GSettingsDesktopProxy desktop(SessionOf(kNobody, kNobody), program);
         return !desktop.Write("ann", {"none", ""});
     }},
    {"LoggedInUsers", false, "print('ann tty1')",
     [](const std::string& program) {
         platform::LinuxConsoleSession::Options options;
         options.source = platform::LinuxConsoleSession::Source::eUtmp;
         options.whoProgram = program;
         return platform::LinuxConsoleSession(options).ReadLoggedInUsers() == "ann tty1\n";
     }},
    {"UninstallToolCheckWithoutRights", true,
     "sys.stdout.write('Administrative privileges are required to uninstall Orvalle Veyr Agent\\n')\n"
     "sys.exit(208)",
     [](const std::string& program) {
         std::string reason;
         int status = -1;
         const bool valid = purge::ValidateHelper(program, reason, status);
         if (!valid) ADD_FAILURE() << reason << " (status " << status << ")";
         return valid;
     }},
    {"UninstallToolElevation", false, "",
     [](const std::string& program) {
         ::setenv("VEYRA_PURGE_ELEVATOR", program.c_str(), 1);
         const pid_t pid = purge::StartHelperWithRights("/usr/libexec/veyra-purge/purge-helper");
         ::unsetenv("VEYRA_PURGE_ELEVATOR");
         int status = 0;
         return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
     }},
    {"InstallerWithItsInput", false, "",
     [](const std::string& program) {
         // The package reaches the installer on 0, as the updater hands it.
         const int input = ::open("/dev/null", O_RDONLY);
         int status = -1;
         const bool ran = !veyra::RunProgram({program}, input, status) && status == 0;
         ::close(input);
         return ran;
     }},
};

class ChildDescriptorsTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(ChildDescriptorsTest, TheProgramHoldsOnlyTheStandardDescriptors) {
    const StartCase& start = GetParam();
    if (start.runsAsNobody && ::geteuid() != 0) GTEST_SKIP() << "[needs root] to run the program as another user";
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "[needs package] python3 (the reporter)";
    Reporter reporter(start.then);
    HeldDescriptors held;
    for (const int fd : held.Fds()) ASSERT_GE(fd, 3);
    ASSERT_TRUE(start.start(reporter.Program()));
    const uid_t uid = start.runsAsNobody ? kNobody : ::getuid();
    EXPECT_EQ(reporter.Report(), std::to_string(uid) + " 0 1 2");
}

INSTANTIATE_TEST_SUITE_P(Starts, ChildDescriptorsTest, ::testing::ValuesIn(kStarts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veyra::test
