// A whole life on a temporary machine root that has only what a Debian machine has (and no /run):
// `cmake --install` of this build, the installed agent running in a network namespace of its own,
// then the installed purge-helper: a typo or a wrong token removes nothing; the right token leaves
// no file, folder, rule, route or device of the agent. The installed speed test, on a port of its
// own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "../../purge_us/PurgeTestSupport.h"
#include "HelperRig.h"
#include "config/UninstallTokenAndPrivacy.h"
#include "fake/paths/FixedRootPathResolver.h"
#include "paths/PathResolver.h"

namespace veyra::test {
namespace {

using namespace std::chrono_literals;

// A network namespace of the test's own, removed at the end.
class Namespace {
public:
    Namespace() : m_name("veyra-purge-" + std::to_string(::getpid())) {
        RunCommand("ip netns del " + m_name + " 2>/dev/null");
        m_made =
            RunCommand("ip netns add " + m_name + " && ip netns exec " + m_name + " ip link set lo up").exitCode == 0;
    }
    ~Namespace() { RunCommand("ip netns del " + m_name + " 2>/dev/null"); }
    bool Made() const { return m_made; }
    const std::string& Name() const { return m_name; }
    std::vector<std::string> Exec() const { return {"/usr/sbin/ip", "netns", "exec", m_name}; }
    // Links, rules, routes and nftables tables of the namespace.
    std::string NetworkState() const {
        return RunCommand("ip netns exec " + m_name +
                              " sh -c 'ip -o link show; ip rule show; ip -6 rule show; ip route show table all; "
                              "ip -6 route show table all; nft list tables'",
                          true)
            .output;
    }

private:
    std::string m_name;
    bool m_made = false;
};

// The listing without the files a running agent makes and drops on its own (logs, journals).
// The running agent's preferences, and their last good copy, are saved through a temporary file
// ("<plist>.XXXXXX", "<plist>.last-good.XXXXXX") renamed over them.
bool IsPreferencesBeingSaved(const std::string& line) {
    for (const std::string file : {"com.orvalle.veyra.plist.", "com.orvalle.veyra.plist.last-good."}) {
        const auto at = line.rfind(file);
        if (at != std::string::npos && line.size() - at - file.size() == 6) return true;
    }
    return false;
}

// The folders of a Debian base system, without /run: the product makes what it needs beyond them.
const char* const kDebianFolders[] = {"/etc",           "/usr/bin",        "/usr/sbin",        "/usr/lib",
                                      "/usr/libexec",   "/usr/share",      "/usr/include",     "/usr/src",
                                      "/usr/local/bin", "/usr/local/etc",  "/usr/local/games", "/usr/local/include",
                                      "/usr/local/lib", "/usr/local/sbin", "/usr/local/share", "/usr/local/src"};

void MakeDebianRoot(const std::string& root) {
    ::chmod(root.c_str(), 0755);
    for (const char* folder : kDebianFolders) {
        fs::create_directories(root + folder);
        ::chmod((root + folder).c_str(), 0755);
    }
}

ToolRun Install(const std::string& root) {
    const auto installed = RunCommand("DESTDIR=" + ShellQuote(root) + " cmake --install " +
                                          ShellQuote(VEYRA_BINARY_DIR) + " --prefix " + VEYRA_TEST_INSTALL_PREFIX,
                                      true);
    return {installed.exitCode, installed.output};
}

std::string LastLine(const std::string& text) {
    const auto end = text.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    const auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::set<std::string> LastingFiles(const std::set<std::string>& listing) {
    std::set<std::string> kept;
    for (const auto& line : listing)
        if (line.find("/veyr-agent-log-") == std::string::npos && !line.ends_with("-journal") &&
            !IsPreferencesBeingSaved(line))
            kept.insert(line);
    return kept;
}

TEST(InstallUninstallTest, InstalledAgentIsRemovedWithNothingLeft) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root]";
    Namespace ns;
    ASSERT_TRUE(ns.Made());
    TempDir dir;
    const std::string root = dir.Path().string();
    MakeDebianRoot(root);
    const auto pristine = ListTree(root);
    const std::string networkBefore = ns.NetworkState();

    const auto installed = Install(root);
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    const std::string list = ReadFile(root + VEYRA_TEST_INSTALLED_FILES);
    for (const char* wanted : {"/sbin/veyra-sysext", "/lib/systemd/system/veyra-sysext.service",
                               "/libexec/veyra-purge/purge-helper", "/polkit-1/actions/com.orvalle.veyra.purge.policy"})
        EXPECT_NE(list.find(wanted), std::string::npos) << wanted << " not in\n" << list;
    const std::string installedHelper = root + VEYRA_TEST_INSTALL_PREFIX "/libexec/veyra-purge/purge-helper";

    // A typo, without a token configured: the usage and 255; every installed file stays.
    const auto asInstalled = ListTree(root);
    for (const std::vector<std::string>& typo :
         std::vector<std::vector<std::string>>{{"--bogus"}, {"--help"}, {"-h"}, {"-ut", "-", "--bogus"}}) {
        std::vector<std::string> args = {installedHelper};
        args.insert(args.end(), typo.begin(), typo.end());
        int in = -1, out = -1;
        const pid_t pid = StartProgram(args, {"VEYRA_ROOT=" + root}, in, out);
        const auto run = FinishProgram(pid, in, out, "");
        EXPECT_EQ(run.exitCode, 255) << typo[0];
        EXPECT_EQ(run.output, kUsage) << typo[0];
    }
    EXPECT_EQ(ListTree(root), asInstalled);

    const std::string hash = PythonPbkdf2("Right-Token-42", "salt-of-the-token");
    platform::SetPathResolver(std::make_shared<platform::FixedRootPathResolver>(root));
    ASSERT_TRUE(config::SetUninstallToken(hash, "salt-of-the-token"));
    platform::SetPathResolver(nullptr);

    // The installed agent, in the namespace.
    const std::string agentProgram = root + VEYRA_TEST_AGENT_PROGRAM;
    std::vector<std::string> agentArgs = ns.Exec();
    agentArgs.push_back(agentProgram);
    int agentIn = -1, agentOut = -1;
    const pid_t agent = StartProgram(agentArgs, {"VEYRA_ROOT=" + root}, agentIn, agentOut);
    ASSERT_GT(agent, 0);
    ::close(agentIn);
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
        std::this_thread::sleep_for(100ms);
        up = RunCommand("ip netns exec " + ns.Name() + " ip link show veyra0 >/dev/null 2>&1 && ip netns exec " +
                        ns.Name() + " nft list table inet veyra_tproxy >/dev/null 2>&1")
                 .exitCode == 0;
    }
    ASSERT_TRUE(up) << ns.NetworkState();

    // A wrong token: nothing is removed and the agent keeps running.
    const auto withAgent = LastingFiles(ListTree(root));
    std::vector<std::string> helper = ns.Exec();
    helper.push_back(installedHelper);
    helper.insert(helper.end(), {"-ut", "-"});
    int in = -1, out = -1;
    pid_t pid = StartProgram(helper, {"VEYRA_ROOT=" + root}, in, out);
    auto run = FinishProgram(pid, in, out, "Wrong-Token-42\n");
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(run.output, "Invalid uninstall token\n");
    // A typo with the token configured.
    pid = StartProgram({installedHelper, "--bogus"}, {"VEYRA_ROOT=" + root}, in, out);
    run = FinishProgram(pid, in, out, "Right-Token-42\n");
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(run.output, kUsage);
    // Nothing was removed (the running agent may still add files of its own meanwhile, its pid
    // file among them).
    const auto afterRefusals = LastingFiles(ListTree(root));
    std::vector<std::string> removed;
    std::set_difference(withAgent.begin(), withAgent.end(), afterRefusals.begin(), afterRefusals.end(),
                        std::back_inserter(removed));
    EXPECT_TRUE(removed.empty()) << "removed: " << testing::PrintToString(removed);
    EXPECT_EQ(::waitpid(agent, nullptr, WNOHANG), 0);

    // The agent made the folders of its pid file in a root without /run: the installed launcher
    // finds it running.
    bool pidFile = false;
    for (int i = 0; i < 100 && !(pidFile = fs::exists(root + "/run/veyra-agent/veyra-sysext.pid")); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(pidFile);
    pid =
        StartProgram({root + VEYRA_TEST_INSTALL_PREFIX "/sbin/veyrad", "--settings"}, {"VEYRA_ROOT=" + root}, in, out);
    run = FinishProgram(pid, in, out, "");
    EXPECT_EQ(run.exitCode, 0) << run.output;

    // The right one.
    pid = StartProgram(helper, {"VEYRA_ROOT=" + root}, in, out);
    run = FinishProgram(pid, in, out, "Right-Token-42\n");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(LastLine(run.output), "Orvalle Veyr Agent was removed.") << run.output;
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        ended = ::waitpid(agent, &status, WNOHANG) == agent;
        if (!ended) std::this_thread::sleep_for(100ms);
    }
    if (!ended) {
        ::kill(agent, SIGKILL);
        ::waitpid(agent, nullptr, 0);
    }
    EXPECT_TRUE(ended);
    ::close(agentOut);
    EXPECT_EQ(ListTree(root), pristine);
    EXPECT_EQ(ns.NetworkState(), networkBefore);
}

// Only the folders the product made go: one the machine had before (empty or not) stays, and an
// install over an earlier one keeps the earlier one's note of what it made.
TEST(InstallUninstallTest, TheUninstallRemovesOnlyTheFoldersTheProductMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root]";
    TempDir dir;
    const std::string root = dir.Path().string();
    MakeDebianRoot(root);
    // The machine's own, empty, on the way to an install destination.
    fs::create_directories(root + VEYRA_TEST_INSTALL_PREFIX "/libexec");
    ::chmod((root + VEYRA_TEST_INSTALL_PREFIX "/libexec").c_str(), 0755);
    const auto pristine = ListTree(root);
    for (int round = 0; round < 2; ++round) {
        const auto installed = Install(root);
        ASSERT_EQ(installed.exitCode, 0) << installed.output;
        // The install's own steps run as written: none of them is skipped with a warning.
        EXPECT_EQ(installed.output.find("CMake Warning"), std::string::npos) << installed.output;
        EXPECT_EQ(installed.output.find("CMake Error"), std::string::npos) << installed.output;
    }
    const std::string folders = ReadFile(root + VEYRA_TEST_INSTALLED_FOLDERS);
    EXPECT_NE(folders.find("/Library/Application Support\n/Library\n"), std::string::npos) << folders;
    EXPECT_EQ(folders.find(VEYRA_TEST_INSTALL_PREFIX "/libexec\n"), std::string::npos) << folders;
    int in = -1, out = -1;
    const pid_t pid = StartProgram({root + VEYRA_TEST_INSTALL_PREFIX "/libexec/veyra-purge/purge-helper"},
                                   {"VEYRA_ROOT=" + root}, in, out);
    const auto run = FinishProgram(pid, in, out, "");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(LastLine(run.output), "Orvalle Veyr Agent was removed.") << run.output;
    EXPECT_EQ(ListTree(root), pristine);
}

// The installed speed test, as any user runs it against a file server on a port of its own: the
// URL it prints is the one it measured, port included.
TEST(InstallUninstallTest, InstalledSpeedTestShowsTheUrlItMeasuredWithItsPort) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root]";
    Namespace ns;
    ASSERT_TRUE(ns.Made());
    TempDir dir;
    const std::string root = dir.Path().string() + "/root";
    fs::create_directories(root);
    MakeDebianRoot(root);
    const auto installed = Install(root);
    ASSERT_EQ(installed.exitCode, 0) << installed.output;

    const std::string files = dir.Path().string() + "/files";
    fs::create_directories(files);
    WriteFile(files + "/file2m.bin", std::string(2 * 1024 * 1024, 'x'));
    ::chmod(dir.Path().c_str(), 0755);
    ::chmod(files.c_str(), 0755);
    ::chmod((files + "/file2m.bin").c_str(), 0644);
    std::vector<std::string> serve = ns.Exec();
    serve.insert(serve.end(),
                 {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", files, "8081"});
    int serverIn = -1, serverOut = -1;
    const pid_t server = StartProgram(serve, {}, serverIn, serverOut);
    ASSERT_GT(server, 0);
    struct Stop {
        pid_t pid;
        int in, out;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            ::close(in);
            ::close(out);
        }
    } stop{server, serverIn, serverOut};
    bool listening = false;
    for (int i = 0; i < 100 && !listening; ++i) {
        listening = RunCommand("ip netns exec " + ns.Name() + " bash -c 'exec 3<>/dev/tcp/127.0.0.1/8081' 2>/dev/null")
                        .exitCode == 0;
        if (!listening) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(listening);

    std::vector<std::string> args = ns.Exec();
    args.insert(args.end(), {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                             root + VEYRA_TEST_INSTALL_PREFIX "/sbin/veyrad", "--speedtest", "--unprotected", "-r", "1",
                             "-f", "http://127.0.0.1:8081/file2m.bin"});
    int in = -1, out = -1;
    const pid_t pid = StartProgram(args, {"VEYRA_ROOT=" + root}, in, out);
    const auto run = FinishProgram(pid, in, out, "");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("\nhttp://127.0.0.1:8081/file2m.bin\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("    Run 1/1: "), std::string::npos) << run.output;
}

// The README is the product's manual: what it says of the installed launcher holds, and it names
// what an administrator meets next (the speed test's pod-check host, the lookup version's status
// line and how to enrol, when changed preferences take effect, the names of the QUIC setting in the
// store, the lookup answer and the launcher, and on the settings printout).
TEST(InstallUninstallTest, TheManualTellsWhatTheInstalledLauncherDoes) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root]";
    TempDir dir;
    const std::string root = dir.Path().string();
    MakeDebianRoot(root);
    const auto installed = Install(root);
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    const std::string manual = ReadFile(VEYRA_SOURCE_DIR "/README.md");
    const auto section = [&](const std::string& heading) {
        const auto start = manual.find(heading + "\n");
        if (start == std::string::npos) return std::string();
        const auto end = manual.find("\n#", start + heading.size());
        // Lines joined: the manual's wrapping is not what is checked.
        std::string text = manual.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::replace(text.begin(), text.end(), '\n', ' ');
        return text;
    };

    // Without arguments the installed launcher does nothing, as the manual says.
    const std::string launcher = section("### The launcher tool `veyrad`");
    ASSERT_FALSE(launcher.empty());
    EXPECT_NE(launcher.find("`veyrad` without arguments does nothing"), std::string::npos) << launcher;
    const auto before = ListTree(root);
    int in = -1, out = -1;
    const pid_t pid = StartProgram({root + VEYRA_TEST_INSTALL_PREFIX "/sbin/veyrad"}, {"VEYRA_ROOT=" + root}, in, out);
    const auto run = FinishProgram(pid, in, out, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(ListTree(root), before);
    // Nor does the help it does not have, or the version alone.
    EXPECT_NE(launcher.find("`--help`, like any option it does not know, is refused"), std::string::npos) << launcher;
    for (const char* option : {"--help", "--version"}) {
        const pid_t asked =
            StartProgram({root + VEYRA_TEST_INSTALL_PREFIX "/sbin/veyrad", option}, {"VEYRA_ROOT=" + root}, in, out);
        const auto answer = FinishProgram(asked, in, out, "");
        EXPECT_EQ(answer.exitCode, std::string(option) == "--help" ? 255 : 0) << option << answer.output;
        EXPECT_EQ(ListTree(root), before) << option;
    }
    // One table holds every option of the launcher, with its short letter.
    const struct {
        const char* longName;
        const char* shortName;
    } options[] = {{"--customer", "-c"},    {"--au", "-a"},          {"--machine-config", "-d"},
                   {"--setpref", "-p"},     {"--delpref", "-e"},     {"--tamperprotection", "-w"},
                   {"--updatestore", "-z"}, {"--settings", "-s"},    {"--unobfuscate", "-f"},
                   {"--accomm", "-l"},      {"--achost", nullptr},   {"--upgradeToNetext", nullptr},
                   {"--version", "-v"},     {"--speedtest", nullptr}};
    for (const auto& option : options) {
        EXPECT_NE(launcher.find(option.longName), std::string::npos) << option.longName;
        if (option.shortName) {
            EXPECT_NE(launcher.find("`" + std::string(option.shortName) + "`"), std::string::npos) << option.shortName;
        }
    }

    const std::string preferences = section("### Preferences and files");
    const std::string speedTest = section("### The speed test");
    const std::string installing = section("## Installing it on a Debian desktop");
    EXPECT_NE(speedTest.find("`podCheckHost`"), std::string::npos);
    EXPECT_NE(preferences.find("`podCheckHost`"), std::string::npos);
    EXPECT_NE(speedTest.find("Bypass request failed"), std::string::npos);
    EXPECT_NE(installing.find("\"Using Tolkv1 (missing enrollment token)\""), std::string::npos) << installing;
    EXPECT_NE(installing.find("`<customer id>.<enrollment token>`"), std::string::npos) << installing;
    for (const char* text : {"SIGUSR1", "only at the next start of the service", "`blockNotificationService`",
                             "`allowQUIC`", "`allowAllQUICTraffic`", "\"allow quic\""})
        EXPECT_NE(preferences.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace veyra::test
