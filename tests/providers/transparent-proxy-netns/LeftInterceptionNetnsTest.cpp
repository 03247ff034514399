// What an agent killed with SIGKILL leaves of its interception, and the service's cleanup command
// (`veyra-sysext --remove-interception`, run by its unit before each start and after each stop):
// fail-open rules go with the process, so that the machine has its network back at once without
// any command; fail-closed rules stay and block until the agent runs again, or until an
// administrator forces their removal.
//
// The agent is this test program itself, started again in the client namespace with the one test
// below that holds the interception until it is killed.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "../flow-core/FakeFlowBridge.h"
#include "NetnsLab.h"
#include "PeerServers.h"
#include "linux/interception/NftInterceptionRules.h"
#include "providers/transparent-proxy/TransparentProxyProvider.h"

namespace veyra::provider {
namespace {

using veyra::test::NetnsLab;
using veyra::test::PeerServer;

constexpr uint16_t kWeb = 8201;
constexpr const char* kChildMode = "VEYRA_TEST_INTERCEPTION_AGENT";  // "fail-open" or "fail-closed"
constexpr const char* kChildTunnel = "VEYRA_TEST_INTERCEPTION_TUNNEL";

// The agent of the tests below: runs only when started by them.
TEST(InterceptionAgentProcess, HoldsTheInterceptionUntilKilled) {
    const char* mode = std::getenv(kChildMode);
    if (mode == nullptr) GTEST_SKIP() << "started only as the agent process of the tests below";
    test::FakeFlowBridge bridge;
    TransparentProxyProvider::Dependencies deps;
    deps.bridge = &bridge;
    deps.rules = std::make_shared<platform::NftInterceptionRules>();
    const std::optional<std::string> tunnel = std::getenv(kChildTunnel);
    deps.resolvedTunnelInterface = [tunnel] { return tunnel; };
    deps.storedTunnelInterface = deps.resolvedTunnelInterface;
    const bool failOpen = std::string(mode) == "fail-open";
    deps.failOpen = [failOpen] { return failOpen; };
    deps.interception.agentMark = 0x5a;  // the service's names otherwise
    TransparentProxyProvider provider(std::move(deps));
    ASSERT_FALSE(provider.StartProxy());
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
}

class LeftInterceptionTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
#ifndef VEYRA_SYSEXT_PATH
        GTEST_SKIP() << "the service program is not built in this preset";
#endif
        ASSERT_TRUE(m_lab.Ok()) << "lab set-up failed";
        {
            veyra::test::EnterNetns inServer(m_lab.server.Path());
            m_web = std::make_unique<PeerServer>(NetnsLab::kServer, kWeb, false);
        }
        ASSERT_TRUE(m_web->Ok());
    }
    void TearDown() override {
        if (m_agent > 0) {
            ::kill(m_agent, SIGKILL);
            ::waitpid(m_agent, nullptr, 0);
        }
        // Whatever the test left in its own namespace goes with it.
    }

    // Starts the agent in the client namespace and waits until its interception holds.
    bool StartAgent(bool failOpen) {
        char self[4096] = {};
        if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return false;
        const std::string mode = std::string(kChildMode) + "=" + (failOpen ? "fail-open" : "fail-closed");
        const std::string tunnel = std::string(kChildTunnel) + "=" + m_lab.clientTun;
        std::vector<std::string> argv{
            "ip", "netns", "exec", m_lab.client.Name(), self, "--gtest_filter=InterceptionAgentProcess.*"};
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        std::vector<std::string> env{mode, tunnel};
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        int pipes[2];
        if (::pipe2(pipes, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipes[1], STDOUT_FILENO);
        const bool spawned = posix_spawnp(&m_agent, args[0], &actions, nullptr, args.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipes[1]);
        if (!spawned) m_agent = -1;
        std::string out;
        for (int waited = 0; spawned && waited < 200 && out.find("ready\n") == std::string::npos; ++waited) {
            pollfd fd{pipes[0], POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            char buffer[512];
            const ssize_t got = ::read(pipes[0], buffer, sizeof(buffer));
            if (got <= 0) break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(pipes[0]);
        return out.find("ready\n") != std::string::npos;
    }
    void KillAgent() {
        ::kill(m_agent, SIGKILL);
        ::waitpid(m_agent, nullptr, 0);
        m_agent = -1;
    }
    // A page fetched by an unprivileged user of the client namespace; empty when none came.
    std::string Fetch() {
        int status = -1;
        return m_lab.InClient(
            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-s", "--noproxy", "*",
             "--max-time", "3", "http://" + std::string(NetnsLab::kServer) + ":" + std::to_string(kWeb) + "/"},
            status);
    }
    std::string Cleanup(bool force, int& status) {
#ifdef VEYRA_SYSEXT_PATH
        std::vector<std::string> argv{VEYRA_SYSEXT_PATH, "--remove-interception"};
        if (force) argv.push_back("--force");
        return m_lab.InClient(argv, status);
#else
        (void)force;
        status = -1;
        return {};
#endif
    }
    std::string Leftovers() {
        int status = 0;
        return m_lab.InClient({"nft", "list", "tables"}, status) + m_lab.InClient({"ip", "rule", "show"}, status);
    }

    NetnsLab m_lab;
    std::unique_ptr<PeerServer> m_web;
    pid_t m_agent = -1;
};

TEST_P(LeftInterceptionTest, KilledAgentLeavesNetworkOnlyWhenFailOpen) {
    const bool failOpen = GetParam();
    ASSERT_TRUE(StartAgent(failOpen));
    EXPECT_EQ(Fetch().rfind("peer=10.231.0.1 ", 0), 0u) << "the agent did not relay";

    KillAgent();
    int status = -1;
    if (failOpen) {
        // Nothing diverts any more once the process is gone: the network works, no command run.
        EXPECT_EQ(Leftovers().find("veyra_tproxy"), std::string::npos) << Leftovers();
        EXPECT_EQ(Fetch().rfind("peer=10.231.0.1 ", 0), 0u) << "the network did not come back by itself";
        // The cleanup finds no rules and takes the policy rule, which nothing used any more.
        const std::string report = Cleanup(false, status);
        EXPECT_EQ(status, 0) << report;
        EXPECT_NE(report.find("no interception rules were left behind"), std::string::npos) << report;
        EXPECT_EQ(Leftovers().find("fwmark"), std::string::npos);
    } else {
        // The rules outlive the process and divert every flow to a listener that is gone.
        EXPECT_NE(Leftovers().find("veyra_tproxy"), std::string::npos);
        EXPECT_EQ(Fetch(), "");
        const std::string report = Cleanup(false, status);
        EXPECT_EQ(status, 0) << report;
        EXPECT_NE(report.find("stay in force"), std::string::npos) << report;
        EXPECT_EQ(Fetch(), "") << "fail-closed rules must keep blocking after a crash";
        const std::string forced = Cleanup(true, status);
        EXPECT_EQ(status, 0) << forced;
        EXPECT_EQ(Leftovers().find("veyra_tproxy"), std::string::npos);
        EXPECT_EQ(Fetch().rfind("peer=10.231.0.1 ", 0), 0u);
    }
    // Nothing left: the command says so and succeeds.
    EXPECT_NE(Cleanup(false, status).find("no interception rules were left behind"), std::string::npos);
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(FailModes, LeftInterceptionTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("FailOpen") : std::string("FailClosed");
                         });

}  // namespace
}  // namespace veyra::provider
