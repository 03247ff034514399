// A whole life on a temporary machine root: `cmake --install` of this build, the installed agent
// running in a network namespace of its own, then the installed purge-helper: a wrong token removes
// nothing; the right one leaves no file, rule, route or device of the agent.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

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
    // The system's own folders exist before the product comes.
    for (const char* folder :
         {"/usr/local/bin", "/usr/local/sbin", "/usr/local/libexec", "/usr/local/lib/systemd/system",
          "/usr/local/share/polkit-1/actions", "/usr/local/share/polkit-1/rules.d", "/usr/local/etc/xdg/autostart",
          "/Library/Application Support", "/run"})
        fs::create_directories(root + folder);
    const auto pristine = ListTree(root);
    const std::string networkBefore = ns.NetworkState();

    const auto installed = RunCommand("DESTDIR=" + ShellQuote(root) + " cmake --install " +
                                          ShellQuote(VEYRA_BINARY_DIR) + " --prefix " + VEYRA_TEST_INSTALL_PREFIX,
                                      true);
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    const std::string list = ReadFile(root + VEYRA_TEST_INSTALLED_FILES);
    for (const char* wanted : {"/sbin/veyra-sysext", "/lib/systemd/system/veyra-sysext.service",
                               "/libexec/veyra-purge/purge-helper", "/polkit-1/actions/com.orvalle.veyra.purge.policy"})
        EXPECT_NE(list.find(wanted), std::string::npos) << wanted << " not in\n" << list;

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
    const std::string installedHelper = root + VEYRA_TEST_INSTALL_PREFIX "/libexec/veyra-purge/purge-helper";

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
    EXPECT_EQ(LastingFiles(ListTree(root)), withAgent);
    EXPECT_EQ(::waitpid(agent, nullptr, WNOHANG), 0);

    // The right one.
    pid = StartProgram(helper, {"VEYRA_ROOT=" + root}, in, out);
    run = FinishProgram(pid, in, out, "Right-Token-42\n");
    EXPECT_EQ(run.exitCode, 0) << run.output;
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

}  // namespace
}  // namespace veyra::test
