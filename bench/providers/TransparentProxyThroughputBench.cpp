// iperf3 TCP throughput from a client namespace to a server namespace, once straight and once
// through the transparent proxy on the direct path, in one run. Prints both rates, their ratio
// and the share of one CPU that the agent's process used while relaying. Needs root and iperf3.

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <regex>

#include "linux/interception/NftInterceptionRules.h"
#include "providers/flow-core/FakeFlowBridge.h"
#include "providers/transparent-proxy-netns/NetnsLab.h"
#include "providers/transparent-proxy/TransparentProxyProvider.h"

namespace {

using veyra::test::EnterNetns;
using veyra::test::NetnsLab;

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Bits per second the server received, or 0.
double Iperf(const NetnsLab& lab, int seconds) {
    int status = 0;
    const std::string json =
        lab.InClient({"iperf3", "-c", NetnsLab::kServer, "-p", "5201", "-t", std::to_string(seconds), "-J"}, status);
    std::smatch match;
    static const std::regex received("\"sum_received\":\\s*\\{[^}]*\"bits_per_second\":\\s*([0-9.e+]+)");
    if (status != 0 || !std::regex_search(json, match, received)) return 0;
    return std::stod(match[1]);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
    NetnsLab lab;
    if (!lab.Ok()) {
        std::fprintf(stderr, "lab set-up failed (root and /dev/net/tun needed)\n");
        return 1;
    }
    // The iperf3 server, started and ended here.
    std::vector<std::string> serverArgs{"ip", "netns", "exec", lab.server.Name(), "iperf3", "-s", "-p", "5201"};
    std::vector<char*> args;
    for (auto& arg : serverArgs) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t server = -1;
    if (posix_spawnp(&server, args[0], &actions, nullptr, args.data(), environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    ::usleep(500000);  // the server's start; a failed first run is reported as 0 below

    const double straight = Iperf(lab, seconds);

    veyra::provider::test::FakeFlowBridge bridge;
    bridge.Decide(5201, veyra::provider::test::Decision(2));
    veyra::provider::TransparentProxyProvider::Dependencies deps;
    deps.bridge = &bridge;
    deps.rules = std::make_shared<veyra::platform::NftInterceptionRules>();
    deps.resolvedTunnelInterface = [&] { return std::optional<std::string>(lab.clientTun); };
    deps.storedTunnelInterface = deps.resolvedTunnelInterface;
    deps.interception.tableName = "veyra_tproxy_bench";
    veyra::provider::TransparentProxyProvider provider(deps);
    {
        EnterNetns inClient(lab.client.Path());
        if (provider.StartProxy()) {
            std::fprintf(stderr, "the transparent proxy did not start\n");
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
            return 1;
        }
    }
    const double cpuBefore = CpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    const double proxied = Iperf(lab, seconds);
    const double cpu = CpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const bool intercepted = !bridge.Asked().empty();
    {
        EnterNetns inClient(lab.client.Path());
        provider.StopProxy(0);
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);

    std::printf("straight:            %10.1f Mbit/s\n", straight / 1e6);
    std::printf("transparent proxy:   %10.1f Mbit/s (flows decided by the agent: %s)\n", proxied / 1e6,
                intercepted ? "yes" : "NO");
    std::printf("ratio:               %10.2f (goal: at least 0.50)\n", straight > 0 ? proxied / straight : 0.0);
    std::printf("agent CPU share:     %10.0f %% of one CPU\n", wall > 0 ? 100.0 * cpu / wall : 0.0);
    return straight > 0 && proxied > 0 && intercepted ? 0 : 1;
}
