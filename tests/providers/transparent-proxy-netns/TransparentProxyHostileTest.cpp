// The transparent proxy against an unprivileged local user: flows it cannot be made to relay to
// itself, a flow budget one user cannot exhaust, UDP flows that belong to one socket, and DNS
// flows that end with their answer. The hostile side runs as nobody in the client namespace.

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "ProxyFixture.h"

namespace veyra::provider {
namespace {

using Clock = std::chrono::steady_clock;

// Descriptors this process holds.
std::size_t OpenDescriptors() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count;
}

// Resident memory of this process in KiB.
std::size_t ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

// Waits up to limit for done to hold; true when it did.
template <class Done>
bool WaitFor(Done done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        ::usleep(50000);
    }
    return true;
}

// A program in the lab's client namespace as an unprivileged user, with room for many sockets;
// its standard output is read line by line.
class Hostile {
public:
    Hostile(const NetnsLab& lab, const std::string& script, const std::string& uid = "65534") {
        std::vector<std::string> argv{
            "ip",      "netns",          "exec",           lab.client.Name(), "prlimit",          "--nofile=8192:8192",
            "setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",  "/usr/bin/python3", "-c",
            script};
        int pipes[2];
        if (::pipe2(pipes, O_CLOEXEC) != 0) return;
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipes[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipes[1]);
        m_out = ::fdopen(pipes[0], "r");
    }
    ~Hostile() {
        Kill();
        if (m_out != nullptr) ::fclose(m_out);
    }
    // The next line the program writes ("" at its end).
    std::string Line() {
        char buffer[256];
        if (m_out == nullptr || std::fgets(buffer, sizeof buffer, m_out) == nullptr) return {};
        return buffer;
    }
    int Wait() {
        int status = -1;
        if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid) m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Ends the program (ip netns exec keeps its pid through exec).
    void Kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
};

class TransparentProxyHostileTest : public PortServersFixture {};

TEST_F(TransparentProxyHostileTest, FlowsToTheProxysOwnListenersAreRefusedAtOnce) {
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    const std::size_t before = OpenDescriptors();
    const std::string tcp = std::to_string(provider.TcpPort()), udp = std::to_string(provider.UdpPort());
    // The reset may come while connecting, sending or reading.
    Hostile user(m_lab,
                 "import socket\n"
                 "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                 "u.sendto(b'x' * 64, ('127.0.0.1', " +
                     udp +
                     "))\n"
                     "try:\n"
                     "    t = socket.create_connection(('127.0.0.1', " +
                     tcp +
                     "), timeout=3)\n"
                     "    t.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
                     "    print('read', len(t.recv(100)), flush=True)\n"
                     "except OSError as e:\n"
                     "    print('error', e.errno, flush=True)\n");
    const std::string outcome = user.Line();
    EXPECT_EQ(user.Wait(), 0);
    // The connection is reset (or ended) without a relay; nothing loops on.
    EXPECT_TRUE(outcome == "error 104\n" || outcome == "read 0\n") << outcome;
    ::usleep(1000000);
    EXPECT_EQ(provider.Core()->TcpCopierCount(), 0u);
    EXPECT_EQ(provider.Core()->UdpCopierCount(), 0u);
    EXPECT_LE(OpenDescriptors(), before + 4);
    EXPECT_LE(m_bridge.Asked().size(), 2u) << "the flow was relayed to the listener again";
    Stop(provider);
}

TEST_F(TransparentProxyHostileTest, HeldConnectionsOfOneUserLeaveTheOthersWorkingAndGoWithTheUser) {
    constexpr uint16_t kHold = 8010;
    // A server that completes connections and never answers or closes them.
    int holder = -1;
    {
        EnterNetns inServer(m_lab.server.Path());
        ASSERT_TRUE(inServer.Ok());
        holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(kHold);
        ::inet_pton(AF_INET, NetnsLab::kServer, &bound.sin_addr);
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
        ASSERT_EQ(::listen(holder, 4096), 0);
    }
    auto deps = Deps();
    deps.flowLimits = FlowBudget::Limits{1024, 256};
    deps.tcpLimits.halfClosedTimeout = std::chrono::seconds(2);
    TransparentProxyProvider provider(std::move(deps));
    ASSERT_FALSE(Start(provider));
    const std::size_t descriptors = OpenDescriptors();
    const std::size_t resident = ResidentKiB();

    Hostile user(m_lab,
                 "import socket, time\n"
                 "held = []\n"
                 "for i in range(2000):\n"
                 "    s = socket.socket()\n"
                 "    s.settimeout(2)\n"
                 "    try:\n"
                 "        s.connect(('" +
                     std::string(NetnsLab::kServer) + "', " + std::to_string(kHold) +
                     "))\n"
                     "        held.append(s)\n"
                     "    except OSError:\n"
                     "        s.close()\n"
                     "print('held', len(held), flush=True)\n"
                     "time.sleep(600)\n");
    const std::string held = user.Line();
    EXPECT_EQ(held.rfind("held ", 0), 0u) << held;
    // The proxy keeps its budget: this user has its share, the others theirs.
    EXPECT_TRUE(WaitFor([&] { return provider.Budget()->InUse() == 256; }, std::chrono::seconds(20)))
        << provider.Budget()->InUse();
    const auto started = Clock::now();
    int status = -1;
    EXPECT_EQ(Curl(kDirect, status).rfind("peer=10.231.0.1 ", 0), 0u);
    const auto rootMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    EXPECT_EQ(status, 0);
    const std::size_t heldDescriptors = OpenDescriptors();
    const std::size_t heldResident = ResidentKiB();
    EXPECT_LE(heldDescriptors, descriptors + 2 * 256 + 16);
    EXPECT_LE(heldResident, resident + 64 * 1024);
    std::printf("[ figures ] %s 2000 held: root's curl %lld ms, descriptors %zu -> %zu, RSS %zu -> %zu KiB\n",
                held.substr(0, held.size() - 1).c_str(), static_cast<long long>(rootMs), descriptors, heldDescriptors,
                resident, heldResident);

    // The user's process ends: its flows and their descriptors go.
    user.Kill();
    EXPECT_TRUE(WaitFor([&] { return provider.Budget()->InUse() == 0; }, std::chrono::seconds(15)))
        << provider.Budget()->InUse();
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= descriptors + 4; }, std::chrono::seconds(5)))
        << OpenDescriptors() << " descriptors, " << descriptors << " before";
    std::printf("[ figures ] after the user's exit: descriptors %zu, RSS %zu KiB\n", OpenDescriptors(), ResidentKiB());
    Stop(provider);
    ::close(holder);
}

// CPU time this process has used, in milliseconds.
long CpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
}

TEST_F(TransparentProxyHostileTest, OutOfDescriptorsTheProxyPausesAndRecovers) {
    auto deps = Deps();
    deps.flowLimits = FlowBudget::Limits{4096, 4096};  // the descriptor limit is reached first
    deps.tcpLimits.halfClosedTimeout = std::chrono::seconds(1);
    TransparentProxyProvider provider(std::move(deps));
    ASSERT_FALSE(Start(provider));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = OpenDescriptors() + 60;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    {
        Hostile user(m_lab,
                     "import socket, time\n"
                     "held = []\n"
                     "for i in range(200):\n"
                     "    try:\n"
                     "        held.append(socket.create_connection(('" +
                         std::string(NetnsLab::kServer) + "', " + std::to_string(kDirect) +
                         "), timeout=2))\n"
                         "    except ConnectionResetError:\n"
                         "        pass\n"
                         "print('held', flush=True)\n"
                         "time.sleep(600)\n");
        // A connection accepted with the last free descriptor has none left for its upstream side and is
        // reset; the application may see that reset while its connect is still completing.
        EXPECT_EQ(user.Line(), "held\n");
        // Connections wait in the listener's backlog; the accept loop does not spin meanwhile.
        const long cpu = CpuMs();
        ::usleep(2000000);
        const long used = CpuMs() - cpu;
        EXPECT_LT(used, 600) << "the accept loop spun while out of descriptors";
        std::printf("[ figures ] out of descriptors: %ld ms of CPU in 2 s\n", used);
    }
    // The user's connections are gone: the proxy accepts and relays again.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(WaitFor([&] { return provider.Budget()->InUse() == 0; }, std::chrono::seconds(20)))
        << provider.Budget()->InUse();
    int status = -1;
    EXPECT_EQ(Curl(kDirect, status).rfind("peer=10.231.0.1 ", 0), 0u);
    Stop(provider);
}

TEST_F(TransparentProxyHostileTest, AUdpFlowBelongsToTheSocketThatSentIt) {
    m_bridge.flowLogging = true;  // every new flow is logged
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    const std::string send =
        "import socket\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('0.0.0.0', 40123))\n"
        "s.settimeout(3)\n"
        "s.sendto(b'\\x12\\x34\\x01\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x01a\\x00\\x00\\x01\\x00\\x01', ('" +
        std::string(NetnsLab::kServer) + "', " + std::to_string(kDnsDirect) +
        "))\n"
        "print('answer', len(s.recv(512)), flush=True)\n";
    // One process sends from the port and ends; another user's process then binds the same port.
    for (const char* uid : {"65534", "65533"}) {
        Hostile user(m_lab, send, uid);
        EXPECT_EQ(user.Line().rfind("answer ", 0), 0u) << uid;
        EXPECT_EQ(user.Wait(), 0);
    }
    // Each socket's flow was its own, with its own owner looked up and decided.
    const auto flows = m_bridge.FlowLogs();
    EXPECT_EQ(std::count(flows.begin(), flows.end(), "udp 10.231.0.2:" + std::to_string(kDnsDirect)), 2);
    EXPECT_GE(m_bridge.udpPidLookups.load(), 2);
    // Each flow's log names its own socket's owner, the account the routing log charges.
    const auto owners = m_bridge.FlowLogOwners();
    for (const char* uid : {"65534", "65533"})
        EXPECT_EQ(std::count(owners.begin(), owners.end(),
                             "udp 10.231.0.2:" + std::to_string(kDnsDirect) + " uid " + std::string(uid)),
                  1)
            << uid << ::testing::PrintToString(owners);
    Stop(provider);
}

// Heap bytes this process has in use (every arena, and the blocks mapped of their own).
std::size_t HeapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A program that sends count datagrams of size bytes from each of sockets sockets of its own to
// the server's port, a round (one from each socket) every pause seconds, then says "sent".
std::string SendDatagrams(int sockets, int count, int size, uint16_t port, double pause) {
    return "import socket, time\n"
           "socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(" +
           std::to_string(sockets) +
           ")]\n"
           "for i in range(" +
           std::to_string(count) +
           "):\n"
           "    for s in socks:\n"
           "        s.sendto(b'x' * " +
           std::to_string(size) + ", ('" + std::string(NetnsLab::kServer) + "', " + std::to_string(port) +
           "))\n"
           "    time.sleep(" +
           std::to_string(pause) +
           ")\n"
           "print('sent', flush=True)\n"
           "time.sleep(60)\n";
}

// Waits until the bytes queued of uid reach want, or (when datagrams were lost on the way, as a
// busy machine's socket buffers lose them) stop changing for two seconds; the bytes then queued.
std::size_t WaitForQueued(TransparentProxyProvider& provider, std::optional<uint32_t> uid, std::size_t want) {
    std::size_t last = provider.UdpQueue(uid).queuedOfUser;
    auto still = Clock::now();
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (last != want && Clock::now() < until && Clock::now() - still < std::chrono::seconds(2)) {
        ::usleep(20000);
        const std::size_t now = provider.UdpQueue(uid).queuedOfUser;
        if (now != last) still = Clock::now();
        last = now;
    }
    return last;
}

// Lets the held owner look-ups go on, also when the test ends early (before the provider stops).
struct ReleaseUdpLookups {
    test::FakeFlowBridge& bridge;
    ~ReleaseUdpLookups() { bridge.HoldUdpLookups(false); }
};

// A local user's UDP flows kept full (their decisions wait): each queued datagram holds its own
// bytes, not the size of the largest datagram there could be.
TEST_F(TransparentProxyHostileTest, QueuedUdpDatagramsHoldOnlyTheirOwnBytes) {
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    m_bridge.HoldUdpLookups(true);
    ReleaseUdpLookups release{m_bridge};
    constexpr int kSockets = 4, kCount = 256, kSize = 10;
    constexpr std::size_t kCost = kSize + QueuedDatagramBytes::kDatagramOverhead;
    const std::size_t heapBefore = HeapInUse(), rssBefore = ResidentKiB();
    Hostile user(m_lab, SendDatagrams(kSockets, kCount, kSize, kDnsBlock, 0.002));
    ASSERT_EQ(user.Line(), "sent\n");
    const std::size_t queued = WaitForQueued(provider, 65534, kSockets * kCount * kCost) / kCost;
    const std::size_t heap = HeapInUse() - std::min(HeapInUse(), heapBefore);
    const std::size_t rss = ResidentKiB() - std::min(ResidentKiB(), rssBefore);
    ASSERT_GE(queued, static_cast<std::size_t>(kCount)) << "too few datagrams reached the proxy";
    const std::size_t perDatagram = heap / queued;
    std::printf(
        "[ figures ] %zu queued %d-byte datagrams: heap +%zu KiB (%zu bytes each, 256 of them %.1f KiB), "
        "RSS +%zu KiB\n",
        queued, kSize, heap / 1024, perDatagram, 256.0 * static_cast<double>(perDatagram) / 1024, rss);
    EXPECT_LT(perDatagram, 512u) << "a queued datagram holds far more than its bytes";
    EXPECT_EQ(provider.UdpQueue(65534).dropped, 0u);
    // Decided at last, the flows take their datagrams and the bytes are given back.
    m_bridge.HoldUdpLookups(false);
    EXPECT_TRUE(WaitFor([&] { return provider.UdpQueue(std::nullopt).queued == 0; }, std::chrono::seconds(20)))
        << provider.UdpQueue(std::nullopt).queued;
    Stop(provider);
}

// Flows that wait for their answers (a socket each toward the server) hold no receive buffer each:
// the answers are received into one buffer and keep only their own bytes.
TEST_F(TransparentProxyHostileTest, UdpFlowsWaitingForAnswersHoldNoBufferOfTheirOwn) {
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    constexpr std::size_t kFlows = 256;
    const std::size_t heapBefore = HeapInUse();
    Hostile user(m_lab, SendDatagrams(kFlows, 1, 10, kDnsDirect, 0.001));
    ASSERT_EQ(user.Line(), "sent\n");
    ASSERT_TRUE(WaitFor([&] { return provider.Core()->UdpCopierCount() >= kFlows; }, std::chrono::seconds(30)))
        << provider.Core()->UdpCopierCount();
    const std::size_t perFlow = (HeapInUse() - std::min(HeapInUse(), heapBefore)) / kFlows;
    std::printf("[ figures ] %zu UDP flows waiting for answers: %zu heap bytes each\n", kFlows, perFlow);
    EXPECT_LT(perFlow, 16u * 1024) << "each waiting flow holds a buffer of the largest datagram";
    Stop(provider);
}

// A new UDP flow whose owner a quick look finds is decided on the proxy's queue at once, even while
// the full owner lookups (those of the delivery thread) wait; its pid is the quick look's.
TEST_F(TransparentProxyHostileTest, UdpFlowsOfOwnersFoundAtOnceDoNotWaitForTheFullLookup) {
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    m_bridge.HoldUdpLookups(true);
    ReleaseUdpLookups release{m_bridge};
    m_bridge.SetQuickPid(4343);
    constexpr std::size_t kFlows = 8;
    Hostile user(m_lab, SendDatagrams(kFlows, 1, 10, kDnsDirect, 0.001));
    ASSERT_EQ(user.Line(), "sent\n");
    EXPECT_TRUE(WaitFor([&] { return provider.Core()->UdpCopierCount() >= kFlows; }, std::chrono::seconds(20)))
        << provider.Core()->UdpCopierCount();
    EXPECT_EQ(m_bridge.udpPidLookups.load(), 0);
    EXPECT_GE(m_bridge.quickPidLookups.load(), static_cast<int>(kFlows));
    const std::string asked = "udp " + std::string(NetnsLab::kServer) + ":" + std::to_string(kDnsDirect) + " pid 4343";
    EXPECT_TRUE(WaitFor(
        [&] {
            const auto all = m_bridge.Asked();
            return std::find(all.begin(), all.end(), asked) != all.end();
        },
        std::chrono::seconds(10)));
    Stop(provider);
}

// One user's flows kept full reach the bounds in bytes, of each flow and of the user, while
// another user's flow still queues all it sends.
TEST_F(TransparentProxyHostileTest, QueuedUdpBytesAreBoundedPerFlowAndPerUser) {
    auto deps = Deps();
    deps.udpQueueLimits.perFlow = 64 * 1024;
    deps.udpQueueLimits.perUser = 256 * 1024;
    deps.udpQueueLimits.total = 320 * 1024;
    TransparentProxyProvider provider(std::move(deps));
    ASSERT_FALSE(Start(provider));
    m_bridge.HoldUdpLookups(true);
    ReleaseUdpLookups release{m_bridge};
    // 8 flows of 48 datagrams of 2,000 bytes: 99 KB each, 792 KB in all.
    Hostile flooder(m_lab, SendDatagrams(8, 48, 2000, kDnsBlock, 0.005));
    ASSERT_EQ(flooder.Line(), "sent\n");
    const std::size_t flooded = WaitForQueued(provider, 65534, 256 * 1024);
    EXPECT_LE(flooded, 256u * 1024);
    // Each flow holds at most 31 of its datagrams (64 KiB): short of the user's bound only when the
    // machine lost many on the way.
    EXPECT_GT(provider.UdpQueue(65534).dropped, 0u);
    // 16 datagrams of 1,000 bytes of another user: all queued.
    constexpr std::size_t kOther = 16 * (1000 + QueuedDatagramBytes::kDatagramOverhead);
    Hostile other(m_lab, SendDatagrams(1, 16, 1000, kDnsBlock, 0.002), "65533");
    ASSERT_EQ(other.Line(), "sent\n");
    EXPECT_EQ(WaitForQueued(provider, 65533, kOther), kOther);
    const auto state = provider.UdpQueue(65534);
    EXPECT_LE(state.queued, 320u * 1024);
    EXPECT_EQ(state.queued, state.queuedOfUser + kOther);
    std::printf("[ figures ] queued: flooding user %zu KiB (bound 256 KiB), other user %zu bytes, %llu dropped\n",
                state.queuedOfUser / 1024, kOther, static_cast<unsigned long long>(state.dropped));
    m_bridge.HoldUdpLookups(false);
    EXPECT_TRUE(WaitFor([&] { return provider.UdpQueue(std::nullopt).queued == 0; }, std::chrono::seconds(20)))
        << provider.UdpQueue(std::nullopt).queued;
    Stop(provider);
}

// dnsmasq in the server namespace on port 53, over UDP and TCP, answering every name.
class DnsServer : public veyra::test::BackgroundServer {
public:
    explicit DnsServer(const NetnsLab& lab)
        : BackgroundServer(
              {"ip", "netns", "exec", lab.server.Name(), "dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv",
               "--no-hosts", "-u", "root", "--pid-file=", "--listen-address=" + std::string(NetnsLab::kServer),
               "--bind-interfaces", "--address=/#/198.51.100.9"},
              lab.server.Name(), 53) {}
};

// The first name of a DNS message (after the two-byte length over TCP).
std::string QuestionName(const util::AutoBuffer& message, std::size_t at) {
    std::string name;
    at += 12;
    while (at < message.Size() && message.Data()[at] != 0) {
        const std::size_t length = message.Data()[at];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(message.Data()) + at + 1, std::min(length, message.Size() - at - 1));
        at += length + 1;
    }
    return name;
}

class TransparentProxyDnsTest : public PortServersFixture {
protected:
    void SetUp() override {
        PortServersFixture::SetUp();
        m_dns = std::make_unique<DnsServer>(m_lab);
        ASSERT_TRUE(m_dns->Ready());
        m_bridge.Decide(53, test::Decision(config::eActionPassthru));
    }
    std::string DigName(const std::string& name, bool tcp, int& status, int seconds = 2) {
        return m_lab.InClient({"dig", "@" + std::string(NetnsLab::kServer), "+short", "+tries=1",
                               "+time=" + std::to_string(seconds), tcp ? "+tcp" : "+notcp", "+noedns", name, "A"},
                              status);
    }
    std::unique_ptr<DnsServer> m_dns;
};

TEST_F(TransparentProxyDnsTest, DnsOverTcpPassesTheAgentsDnsHandling) {
    // The core's part: a never-resolve name gets no answer, a split-DNS name its inside address.
    m_bridge.SetAnswerHook([](int protocol, const std::string&, util::AutoBuffer& answer,
                              DnsAnswerDelivery& deliver) -> std::shared_ptr<DnsAnswerHold> {
        const std::string name = QuestionName(answer, protocol == 6 ? 2 : 0);
        if (name == "never.example") {
            deliver(util::AutoBuffer(), std::nullopt);
            deliver = nullptr;
        } else if (name == "split.example" && answer.Size() >= 4) {
            const uint8_t inside[] = {10, 9, 9, 9};
            answer.SetData(answer.Size() - 4, inside, 4);
        }
        return nullptr;
    });
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    int status = -1;
    EXPECT_EQ(DigName("plain.example", true, status), "198.51.100.9\n");
    EXPECT_EQ(DigName("split.example", true, status), "10.9.9.9\n");
    EXPECT_EQ(DigName("never.example", true, status).find("198.51.100.9"), std::string::npos);
    // The questions went through the outbound check, each connection's first chunk marked first.
    const auto checks = m_bridge.OutboundChecks();
    ASSERT_GE(checks.size(), 3u);
    for (const auto& check : checks) EXPECT_EQ(check.rfind("10.231.0.2:53 ", 0), 0u) << check;
    EXPECT_NE(checks.front().find(" first"), std::string::npos) << checks.front();
    Stop(provider);
}

TEST_F(TransparentProxyDnsTest, AnswersWaitingForDecisionsDelayNoOtherFlow) {
    // Every UDP answer waits for a decision that never comes.
    struct Hold final : DnsAnswerHold {
        Hold(util::AutoBuffer a, DnsAnswerDelivery d) : answer(std::move(a)), deliver(std::move(d)) {}
        void Expire() override {
            if (deliver) deliver(answer, std::nullopt);
            deliver = nullptr;
        }
        util::AutoBuffer answer;
        DnsAnswerDelivery deliver;
    };
    m_bridge.SetAnswerHook([](int protocol, const std::string&, util::AutoBuffer& answer,
                              DnsAnswerDelivery& deliver) -> std::shared_ptr<DnsAnswerHold> {
        if (protocol != 17) return nullptr;
        auto hold = std::make_shared<Hold>(answer, std::move(deliver));
        deliver = nullptr;
        return hold;
    });
    auto deps = Deps();
    // The held answers wait 2.5 s: an unrelated flow queued behind them would take at least 2.2 s, far
    // above what a loaded machine adds to a curl on its own.
    deps.dnsDecisionWait = std::chrono::milliseconds(2500);
    TransparentProxyProvider provider(std::move(deps));
    ASSERT_FALSE(Start(provider));
    const std::size_t before = OpenDescriptors();
    std::vector<std::thread> lookups;
    std::atomic<int> answered{0};
    for (int i = 0; i < 5; ++i)
        lookups.emplace_back([&, i] {
            int status = -1;
            if (DigName("held" + std::to_string(i) + ".example", false, status, 4) == "198.51.100.9\n") ++answered;
        });
    // Five lookups wait, with a socket each toward the server (and the pipes of the five digs,
    // which this process runs); a loaded machine may take a while to start the digs.
    const auto waiting = Clock::now() + std::chrono::milliseconds(2000);
    while (provider.Core()->UdpCopierCount() < 5 && Clock::now() < waiting) ::usleep(10000);
    EXPECT_EQ(provider.Core()->UdpCopierCount(), 5u);
    const auto started = Clock::now();
    int status = -1;
    EXPECT_EQ(Curl(kDirect, status).rfind("peer=10.231.0.1 ", 0), 0u);
    const auto delayMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    // The unrelated flow's own sockets close on its relay thread once it has ended: give them a
    // moment, the held lookups' sockets stay.
    const auto settle = Clock::now() + std::chrono::seconds(1);
    while (OpenDescriptors() > before + 5 + 5 && Clock::now() < settle) ::usleep(10000);
    EXPECT_LE(OpenDescriptors(), before + 5 + 5);
    for (auto& lookup : lookups) lookup.join();
    EXPECT_LT(delayMs, 1500) << "an unrelated flow waited for held answers";
    // The held answers are delivered as they came once their wait is over.
    EXPECT_EQ(answered.load(), 5);
    std::printf("[ figures ] unrelated curl took %lld ms while 5 DNS answers waited for decisions\n",
                static_cast<long long>(delayMs));
    Stop(provider);
}

TEST_F(TransparentProxyDnsTest, ADnsFlowEndsWithItsAnswer) {
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    const std::size_t before = OpenDescriptors();
    for (int i = 0; i < 20; ++i) {
        int status = -1;
        EXPECT_EQ(DigName("lookup" + std::to_string(i) + ".example", false, status), "198.51.100.9\n");
    }
    // Each lookup came from a port of its own: a flow each, none left once answered.
    EXPECT_TRUE(WaitFor([&] { return provider.Core()->UdpCopierCount() == 0; }, std::chrono::seconds(2)))
        << provider.Core()->UdpCopierCount();
    EXPECT_LE(OpenDescriptors(), before + 2);
    Stop(provider);
}

// A measurement rather than a check (five minutes): run with --gtest_also_run_disabled_tests.
TEST_F(TransparentProxyDnsTest, DISABLED_TenLookupsASecondForFiveMinutes) {
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    const std::size_t before = OpenDescriptors();
    std::size_t most = before;
    int failed = 0;
    const auto start = Clock::now();
    for (int i = 0; i < 3000; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * i));
        int status = -1;
        if (DigName("load" + std::to_string(i) + ".example", false, status) != "198.51.100.9\n") ++failed;
        most = std::max(most, OpenDescriptors());
    }
    std::printf("[ figures ] 3000 lookups at 10/s: %d failed, descriptors %zu before, at most %zu, %zu after\n", failed,
                before, most, OpenDescriptors());
    EXPECT_EQ(failed, 0);
    EXPECT_LE(most, before + 16);
    Stop(provider);
}

}  // namespace
}  // namespace veyra::provider
