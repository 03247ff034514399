// Straight TCP against the same traffic through the transparent proxy (the nftables TPROXY
// interception as the service installs it, flows relayed on the direct path), in one run, in
// network namespaces made here and removed on exit. Rounds interleave both sides; medians:
//   - iperf3 bulk throughput, 1 and 32 parallel flows;
//   - new-connection request/answer latency p50 and p99 (connect, 64-byte request, 64-byte answer,
//     close), then again while another process holds 10,000 descriptors.
// Prints each figure, the ratios and the goals. A failed run is reported as a failure (exit 1),
// never as 0. Needs root and iperf3. Not run in CI.
//
// Usage: transparent_proxy_throughput_bench [seconds per iperf3 run (0: latency only)] [rounds]
//        [connections per latency run] [relay threads] [relay placement: cpu (the service's) or hash]
//        [sending CPUs] [receiving CPUs] [iperf3 processes for the 32 flows]
// CPUs as taskset takes them ("5,6" or "5-6"; "-": not pinned). The 32 flows are spread over that
// many iperf3 clients (each with its own server, on its own port), the n-th process of each kind
// kept on the n-th of its CPUs (round robin), the same layout straight and proxied: one iperf3
// sends from one thread, so a single process would measure its own limit, not the path's. The
// relay threads run where this program may run (start it under taskset to give them cores of
// their own).
// (also started by itself as the latency client and as the descriptor holder). The latency client
// and the answer server also serve scripts/lab/new-connection-latency.sh, which measures the
// whole service (its decision path included) in the lab:
//        --latency-client SERVER CONNECTIONS PORT MARK    --answer-server ADDRESS PORT

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux/interception/NftInterceptionRules.h"
#include "linux/sockowner/SockDiagOwnerLookup.h"
#include "providers/transparent-proxy-netns/NetnsLab.h"
#include "providers/transparent-proxy/TransparentProxyProvider.h"

namespace {

using veyra::test::BackgroundServer;
using veyra::test::EnterNetns;
using veyra::test::NetnsLab;
using veyra::test::RunCapture;

constexpr uint16_t kIperfPort = 5201;
constexpr uint16_t kAnswerPort = 5300;
constexpr std::size_t kMessage = 64;

// The service's bridge as far as the relay needs it: every flow relayed directly, owners found
// in the kernel the way the service finds them.
class BenchBridge final : public veyra::provider::FlowBridge {
public:
    int32_t getPid(const veyra::platform::SocketPair& pair) override {
        uint32_t pid = 0;
        return m_owners.FindOwner(pair, pid) ? -1 : static_cast<int32_t>(pid);
    }
    veyra::provider::FlowDecision evalEndpoint(const boost::asio::ip::tcp::endpoint&, int64_t, int32_t pid) override {
        ++decided;
        if (pid > 0) ++owned;
        veyra::provider::FlowDecision decision;
        decision.action = veyra::config::eActionPassthru;
        decision.failOpen = true;
        return decision;
    }
    veyra::provider::FlowDecision evalUdpEndpoint(const uint8_t*, std::size_t, const boost::asio::ip::udp::endpoint&,
                                                  int64_t, int32_t, const boost::asio::ip::udp::endpoint&) override {
        veyra::provider::FlowDecision decision;
        decision.action = veyra::config::eActionPassthru;
        return decision;
    }
    std::shared_ptr<veyra::provider::DnsAnswerHold> handleInboundDnsData(
        const uint8_t* data, std::size_t length, const boost::asio::ip::address&, uint16_t,
        const boost::asio::ip::address&, uint16_t, int, veyra::provider::DnsAnswerDelivery deliver) override {
        veyra::util::AutoBuffer answer;
        if (length != 0) answer.reset(data, static_cast<uint32_t>(length));
        deliver(std::move(answer), {});
        return nullptr;
    }
    bool checkOutboundData(const uint8_t*, std::size_t, const boost::asio::ip::tcp::endpoint&, int32_t,
                           const boost::asio::ip::tcp::endpoint&, bool) override {
        return false;
    }
    void handleNoPacketTunnelInterface() override {}
    void sendFlowInfo(int32_t, const boost::asio::ip::address&, uint16_t) override {}
    bool flowLoggingEnabled() override { return false; }
    void sendNewFlowLog(int64_t, const std::string&, const boost::asio::ip::address&, uint16_t, int32_t,
                        std::optional<uint32_t>) override {}
    uint64_t ProcessesRead() const { return m_owners.ProcessesRead(); }

    std::atomic<uint64_t> decided{0};
    std::atomic<uint64_t> owned{0};

private:
    veyra::platform::SockDiagOwnerLookup m_owners;
};

std::string Self() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// The sending iperf3's share of one CPU in the last run of each kind (straight, proxied).
std::vector<double> g_senderCpu[2];

double Monotonic() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Where the iperf3 processes run: CPU lists for the clients and the servers (empty: anywhere), one
// CPU of the list per process, round robin.
struct IperfLayout {
    std::vector<std::string> senderCpus, receiverCpus;
    int processes = 1;  // for the 32-flow runs (the 1-flow run has one)
};

// "5,6,9-10" as single CPUs; "-" or empty: none.
std::vector<std::string> CpuList(const std::string& text) {
    std::vector<std::string> cpus;
    if (text.empty() || text == "-") return cpus;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const auto dash = item.find('-');
        if (dash == std::string::npos) {
            cpus.push_back(item);
            continue;
        }
        for (int cpu = std::atoi(item.substr(0, dash).c_str()); cpu <= std::atoi(item.substr(dash + 1).c_str()); ++cpu)
            cpus.push_back(std::to_string(cpu));
    }
    return cpus;
}

// The command, kept on the n-th CPU of the list when there is one.
std::vector<std::string> Pinned(const std::vector<std::string>& cpus, int n, std::vector<std::string> argv) {
    if (!cpus.empty()) argv.insert(argv.begin(), {"taskset", "-c", cpus[static_cast<std::size_t>(n) % cpus.size()]});
    return argv;
}

// Bits per second the servers received (all processes), or none when a run failed. With
// VEYRA_BENCH_PHASES set, each run's start and end (CLOCK_MONOTONIC, as `perf record -k
// CLOCK_MONOTONIC` stamps samples) go to stderr, so that a profile of the whole benchmark can be
// cut into its runs.
std::optional<double> Iperf(const NetnsLab& lab, const IperfLayout& layout, int seconds, int flows,
                            bool proxied = false) {
    const int processes = flows == 1 ? 1 : std::clamp(layout.processes, 1, flows);
    std::vector<std::string> outputs(static_cast<std::size_t>(processes));
    std::vector<int> statuses(static_cast<std::size_t>(processes), -1);
    const double started = Monotonic();
    std::vector<std::thread> clients;
    for (int i = 0; i < processes; ++i) {
        // The flows shared out as evenly as they go.
        const int streams = flows / processes + (i < flows % processes ? 1 : 0);
        clients.emplace_back([&, i, streams] {
            outputs[static_cast<std::size_t>(i)] =
                lab.InClient(Pinned(layout.senderCpus, i,
                                    {"iperf3", "-c", NetnsLab::kServer, "-p", std::to_string(kIperfPort + i), "-t",
                                     std::to_string(seconds), "-P", std::to_string(streams), "-J"}),
                             statuses[static_cast<std::size_t>(i)]);
        });
    }
    for (auto& client : clients) client.join();
    if (std::getenv("VEYRA_BENCH_PHASES") != nullptr)
        std::fprintf(stderr, "phase %s -P %d: %.6f %.6f\n", proxied ? "proxied" : "straight", flows, started,
                     Monotonic());
    static const std::regex received("\"sum_received\":\\s*\\{[^}]*\"bits_per_second\":\\s*([0-9.e+]+)");
    static const std::regex sender("\"host_total\":\\s*([0-9.e+]+)");
    double rate = 0;
    for (int i = 0; i < processes; ++i) {
        std::smatch match;
        const std::string& json = outputs[static_cast<std::size_t>(i)];
        if (statuses[static_cast<std::size_t>(i)] != 0 || !std::regex_search(json, match, received))
            return std::nullopt;
        const double one = std::stod(match[1]);
        if (one <= 0) return std::nullopt;
        rate += one;
        if (flows == 1 && std::regex_search(json, match, sender))
            g_senderCpu[proxied ? 1 : 0].push_back(std::stod(match[1]));
    }
    return rate;
}

// CPU time of each thread of this process so far (clock ticks), by thread id.
std::map<int, double> ThreadTicks() {
    std::map<int, double> ticks;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return ticks;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
        FILE* file = std::fopen(path.c_str(), "r");
        if (file == nullptr) continue;
        char line[1024] = {};
        const std::size_t n = std::fread(line, 1, sizeof(line) - 1, file);
        std::fclose(file);
        line[n] = 0;
        // The fields after the name: state is the third; utime and stime the 14th and 15th.
        const char* after = std::strrchr(line, ')');
        if (after == nullptr) continue;
        unsigned long utime = 0, stime = 0;
        if (std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
            ticks[std::atoi(entry->d_name)] = static_cast<double>(utime + stime);
    }
    ::closedir(tasks);
    return ticks;
}

// The busiest thread's share of one CPU between two readings over seconds.
double BusiestThread(const std::map<int, double>& before, const std::map<int, double>& after, double seconds) {
    double most = 0;
    for (const auto& [tid, ticks] : after) {
        const auto was = before.find(tid);
        most = std::max(most, ticks - (was == before.end() ? 0.0 : was->second));
    }
    return seconds > 0 ? 100.0 * most / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds : 0;
}

struct Latency {
    double p50 = 0;  // microseconds
    double p99 = 0;
};

// Runs the latency client in the client namespace (a process of its own, as an application).
std::optional<Latency> MeasureLatency(const NetnsLab& lab, int connections) {
    int status = 0;
    const std::string out =
        lab.InClient({Self(), "--latency-client", NetnsLab::kServer, std::to_string(connections)}, status);
    Latency latency;
    if (status != 0 || std::sscanf(out.c_str(), "p50 %lf p99 %lf", &latency.p50, &latency.p99) != 2)
        return std::nullopt;
    return latency;
}

// The latency client: connections one after another, each timed from connect to the whole answer.
// A mark other than 0 goes on each socket (SO_MARK; the agent's own mark passes the interception).
int LatencyClient(const char* server, int connections, uint16_t port = kAnswerPort, uint32_t mark = 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, server, &address.sin_addr) != 1) return 2;
    std::vector<double> samples;
    char request[kMessage] = {'q'};
    char answer[kMessage];
    for (int i = 0; i < connections + 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) return 6;
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 3;
        if (::write(fd, request, sizeof(request)) != static_cast<ssize_t>(sizeof(request))) return 4;
        std::size_t got = 0;
        while (got < sizeof(answer)) {
            const ssize_t n = ::read(fd, answer + got, sizeof(answer) - got);
            if (n <= 0) return 5;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        // The first few warm the caches and the server.
        if (i >= 20)
            samples.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    std::printf("p50 %.1f p99 %.1f\n", samples[samples.size() / 2], samples[samples.size() * 99 / 100]);
    return 0;
}

// The descriptor holder: opens count sockets, says so, and keeps them until its input ends.
int HoldDescriptors(int count) {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(count) + 64;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    for (int i = 0; i < count; ++i)
        if (::socket(AF_INET, SOCK_DGRAM, 0) < 0) return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}

// A process holding descriptors until the guard goes.
class DescriptorHolder {
public:
    explicit DescriptorHolder(int count) {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        const std::string self = Self(), flag = "--hold", number = std::to_string(count);
        char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(flag.c_str()),
                        const_cast<char*>(number.c_str()), nullptr};
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_input = toChild[1];
        char line[16] = {};
        m_ready = m_pid > 0 && ::read(fromChild[0], line, sizeof(line) - 1) > 0 && std::string(line) == "ready\n";
        ::close(fromChild[0]);
    }
    ~DescriptorHolder() {
        if (m_input >= 0) ::close(m_input);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }
    bool Ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    bool m_ready = false;
};

// The request/answer server in the server namespace: one answer per connection.
class AnswerServer {
public:
    explicit AnswerServer(const std::string& netnsPath, const char* listenAddress = nullptr,
                          uint16_t port = kAnswerPort) {
        EnterNetns inServer(netnsPath);
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        (void)::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (listenAddress != nullptr && ::inet_pton(AF_INET, listenAddress, &address.sin_addr) != 1) m_listener = -1;
        m_ok = inServer.Ok() && m_listener >= 0 &&
               ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
               ::listen(m_listener, 1024) == 0;
        if (m_ok) m_thread = std::thread([this] { Serve(); });
    }
    ~AnswerServer() {
        if (m_listener >= 0) ::shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        if (m_listener >= 0) ::close(m_listener);
    }
    bool Ok() const { return m_ok; }

private:
    void Serve() {
        char buffer[kMessage];
        for (;;) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            const int on = 1;
            (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            std::size_t got = 0;
            while (got < sizeof(buffer)) {
                const ssize_t n = ::read(fd, buffer + got, sizeof(buffer) - got);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (got == sizeof(buffer)) (void)::write(fd, buffer, sizeof(buffer));
            ::close(fd);
        }
    }
    int m_listener = -1;
    bool m_ok = false;
    std::thread m_thread;
};

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A run with the share of one CPU this process (the agent's relay) used meanwhile.
// busiest: the share of its busiest thread.
template <class Run>
auto WithCpu(std::vector<double>& shares, std::vector<double>& busiest, Run run) {
    const double cpu = CpuSeconds();
    const auto threads = ThreadTicks();
    const auto wall = std::chrono::steady_clock::now();
    auto result = run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    if (seconds > 0) shares.push_back(100.0 * (CpuSeconds() - cpu) / seconds);
    busiest.push_back(BusiestThread(threads, ThreadTicks(), seconds));
    return result;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Side {
    std::vector<double> bulk1, bulk32, p50, p99, heldP50, heldP99;
    std::vector<double> cpu1, cpu32;          // the relay's share of one CPU during the bulk runs
    std::vector<double> busiest1, busiest32;  // its busiest thread's
};

// The answer server alone, in the namespace this process runs in, until its input ends (for a
// measurement of the whole service in the lab: scripts/lab/new-connection-latency.sh).
int ServeAnswers(const char* address, int port) {
    AnswerServer server("/proc/self/ns/net", address, static_cast<uint16_t>(port));
    if (!server.Ok()) return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--latency-client" && argc == 4)
        return LatencyClient(argv[2], std::atoi(argv[3]));
    // --latency-client SERVER CONNECTIONS PORT MARK: the same against any port, with a socket mark.
    if (argc > 1 && std::string(argv[1]) == "--latency-client" && argc == 6)
        return LatencyClient(argv[2], std::atoi(argv[3]), static_cast<uint16_t>(std::atoi(argv[4])),
                             static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0)));
    if (argc > 1 && std::string(argv[1]) == "--answer-server" && argc == 4)
        return ServeAnswers(argv[2], std::atoi(argv[3]));
    if (argc > 1 && std::string(argv[1]) == "--hold" && argc == 3) return HoldDescriptors(std::atoi(argv[2]));
    // 0 seconds: the latency figures only.
    const int seconds = argc > 1 ? std::max(0, std::atoi(argv[1])) : 3;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int connections = argc > 3 ? std::max(100, std::atoi(argv[3])) : 1000;
    ::signal(SIGPIPE, SIG_IGN);
    (void)veyra::provider::FlowBudget::RaiseDescriptorLimit(65536);

    NetnsLab lab;
    if (!lab.Ok()) {
        std::fprintf(stderr, "FAILED: lab set-up (root and /dev/net/tun needed)\n");
        return 1;
    }
    IperfLayout layout;
    if (argc > 6) layout.senderCpus = CpuList(argv[6]);
    if (argc > 7) layout.receiverCpus = CpuList(argv[7]);
    layout.processes = argc > 8 ? std::clamp(std::atoi(argv[8]), 1, 32) : 4;
    std::vector<std::unique_ptr<BackgroundServer>> iperfServers;
    bool serversReady = true;
    for (int i = 0; i < layout.processes && serversReady; ++i) {
        const uint16_t port = static_cast<uint16_t>(kIperfPort + i);
        std::vector<std::string> argv = {"ip", "netns", "exec", lab.server.Name()};
        for (auto& arg : Pinned(layout.receiverCpus, i, {"iperf3", "-s", "-p", std::to_string(port)}))
            argv.push_back(arg);
        iperfServers.push_back(std::make_unique<BackgroundServer>(argv, lab.server.Name(), port));
        serversReady = iperfServers.back()->Ready();
    }
    AnswerServer answers(lab.server.Path());
    if (!serversReady || !answers.Ok()) {
        std::fprintf(stderr, "FAILED: the servers did not start (iperf3 needed)\n");
        return 1;
    }

    BenchBridge bridge;
    veyra::provider::TransparentProxyProvider::Dependencies deps;
    deps.bridge = &bridge;
    deps.rules = std::make_shared<veyra::platform::NftInterceptionRules>();
    deps.resolvedTunnelInterface = [&] { return std::optional<std::string>(lab.clientTun); };
    deps.storedTunnelInterface = deps.resolvedTunnelInterface;
    // The relay threads (0: one per CPU the process may run on).
    if (argc > 4) deps.relayThreads = static_cast<std::size_t>(std::max(0, std::atoi(argv[4])));
    // cpu: each relay thread on its CPUs, a connection taken on the CPU it came from; hash: threads
    // anywhere, connections spread by the kernel.
    if (argc > 5) deps.relaysOnApplicationCpus = std::string(argv[5]) != "hash";
    deps.interception.tableName = "veyra_tproxy_bench" + std::to_string(::getpid());
    veyra::provider::TransparentProxyProvider provider(deps);
    auto startProxy = [&] {
        EnterNetns inClient(lab.client.Path());
        return inClient.Ok() && !provider.StartProxy();
    };
    auto stopProxy = [&] {
        EnterNetns inClient(lab.client.Path());
        provider.StopProxy(0);
    };

    std::vector<std::string> failures;
    auto record = [&](std::vector<double>& into, std::optional<double> value, const std::string& what) {
        if (value)
            into.push_back(*value);
        else
            failures.push_back(what);
    };
    auto latency = [&](std::vector<double>& p50, std::vector<double>& p99, const std::string& what) {
        const auto measured = MeasureLatency(lab, connections);
        record(p50, measured ? std::optional<double>(measured->p50) : std::nullopt, what);
        record(p99, measured ? std::optional<double>(measured->p99) : std::nullopt, what);
    };
    Side straight, proxied;
    const uint64_t readBefore = bridge.ProcessesRead();
    for (int round = 0; round < rounds; ++round) {
        if (seconds > 0) {
            record(straight.bulk1, Iperf(lab, layout, seconds, 1), "straight iperf3 -P 1");
            record(straight.bulk32, Iperf(lab, layout, seconds, 32), "straight iperf3 -P 32");
        }
        latency(straight.p50, straight.p99, "straight latency");
        if (!startProxy()) {
            std::fprintf(stderr, "FAILED: the transparent proxy did not start\n");
            return 1;
        }
        if (seconds > 0) {
            record(proxied.bulk1,
                   WithCpu(proxied.cpu1, proxied.busiest1, [&] { return Iperf(lab, layout, seconds, 1, true); }),
                   "proxied iperf3 -P 1");
            record(proxied.bulk32,
                   WithCpu(proxied.cpu32, proxied.busiest32, [&] { return Iperf(lab, layout, seconds, 32, true); }),
                   "proxied iperf3 -P 32");
        }
        latency(proxied.p50, proxied.p99, "proxied latency");
        stopProxy();
    }
    const uint64_t read = bridge.ProcessesRead() - readBefore;
    const uint64_t decidedBefore = bridge.decided;
    {
        DescriptorHolder holder(10000);
        if (!holder.Ready()) {
            std::fprintf(stderr, "FAILED: the process holding 10,000 descriptors did not start\n");
            return 1;
        }
        for (int round = 0; round < rounds; ++round) {
            latency(straight.heldP50, straight.heldP99, "straight latency, 10,000 descriptors held");
            if (!startProxy()) {
                std::fprintf(stderr, "FAILED: the transparent proxy did not start\n");
                return 1;
            }
            latency(proxied.heldP50, proxied.heldP99, "proxied latency, 10,000 descriptors held");
            stopProxy();
        }
    }
    if (bridge.decided == 0) failures.push_back("no flow went through the transparent proxy");
    if (!failures.empty()) {
        for (const auto& failure : failures) std::fprintf(stderr, "FAILED: %s\n", failure.c_str());
        return 1;
    }

    std::printf(
        "medians of %d interleaved rounds (%d s per iperf3 run, %d connections per latency run; relay threads "
        "%s; 32 flows from %d iperf3 processes)\n",
        rounds, seconds, connections,
        deps.relaysOnApplicationCpus ? "on the CPUs of their flows' applications" : "anywhere, flows by hash",
        layout.processes);
    std::printf("%-44s %12s %12s %8s\n", "", "straight", "proxied", "ratio");
    bool met = true;
    if (seconds > 0) {
        const double s1 = Median(straight.bulk1), p1 = Median(proxied.bulk1);
        const double s32 = Median(straight.bulk32), p32 = Median(proxied.bulk32);
        std::printf("%-44s %12.0f %12.0f %8.2f   goal >= 0.90\n", "bulk, 1 flow (Mbit/s)", s1 / 1e6, p1 / 1e6, p1 / s1);
        std::printf("%-44s %12.0f %12.0f %8.2f   goal >= 0.90\n", "bulk, 32 flows (Mbit/s)", s32 / 1e6, p32 / 1e6,
                    p32 / s32);
        std::printf(
            "relay CPU during the proxied bulk runs: %.0f %% (1 flow), %.0f %% (32 flows) of one CPU; "
            "busiest thread %.0f %%, %.0f %%\n",
            Median(proxied.cpu1), Median(proxied.cpu32), Median(proxied.busiest1), Median(proxied.busiest32));
        if (!g_senderCpu[0].empty() && !g_senderCpu[1].empty())
            std::printf("sending iperf3's CPU, 1 flow: %.0f %% straight, %.0f %% proxied\n", Median(g_senderCpu[0]),
                        Median(g_senderCpu[1]));
        met = p1 / s1 >= 0.9 && p32 / s32 >= 0.9;
    }
    struct Row {
        const char* name;
        double straight, proxied, goal;
    };
    const Row rows[] = {
        {"new connection p50 (us)", Median(straight.p50), Median(proxied.p50), 200},
        {"new connection p99 (us)", Median(straight.p99), Median(proxied.p99), 1000},
        {"new connection p50, 10,000 fds held (us)", Median(straight.heldP50), Median(proxied.heldP50), 200},
        {"new connection p99, 10,000 fds held (us)", Median(straight.heldP99), Median(proxied.heldP99), 1000},
    };
    for (const Row& row : rows) {
        std::printf("%-44s %12.1f %12.1f %8.2f   added %.1f us, goal < %.0f us\n", row.name, row.straight, row.proxied,
                    row.proxied / row.straight, row.proxied - row.straight, row.goal);
        met = met && row.proxied - row.straight < row.goal;
    }
    std::printf("owners found for %llu of %llu flows; process descriptor tables read per flow: %.2f\n",
                static_cast<unsigned long long>(bridge.owned.load()),
                static_cast<unsigned long long>(bridge.decided.load()),
                decidedBefore > 0 ? static_cast<double>(read) / static_cast<double>(decidedBefore) : 0.0);
    std::printf("goals %s\n", met ? "met" : "NOT met");
    return 0;
}
