// The transparent proxy on the real kernel: programs in a client namespace reach servers in a
// server namespace through the interception, by the decision for each destination port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ProxyFixture.h"
#include "providers/transparent-proxy/RelayCpus.h"

namespace veyra::provider {
namespace {

// End-to-end tests of the proxy in which real programs and raw sockets in the client namespace
// talk to servers in the server namespace. A test builds a provider from Deps(), starts it inside
// the client namespace, makes traffic there and stops it at the end. The outcome is read from two
// sides: the servers report the peer address they saw, which tells the direct path from the
// tunnel, and the scripted bridge records what it was asked and on which thread and CPU. The
// provider runs in the test process itself, so its sockets and threads can be inspected directly.
class TransparentProxyNetnsTest : public PortServersFixture {};

TEST_F(TransparentProxyNetnsTest, TcpFlowsFollowTheirDecision) {
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));

    int status = -1;
    const std::string direct = Curl(kDirect, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(direct.rfind("peer=10.231.0.1 ", 0), 0u) << direct;

    // Sampled just before the request, so that only packets sent from here on count as growth.
    const uint64_t before = m_lab.TunnelPackets();
    const std::string tunnelled = Curl(kTunnel, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tunnelled.rfind("peer=10.4.0.102 ", 0), 0u) << tunnelled;
    EXPECT_GT(m_lab.TunnelPackets(), before);

    const std::string blocked = Curl(kBlock, status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(blocked, "");
    // A failed curl alone could also mean a lost answer; the empty peer list shows that no
    // connection got as far as the server.
    EXPECT_TRUE(m_tcp[2]->Peers().empty()) << "a blocked flow reached its server";
    // Every client connection was decided by the agent: none went around it.
    for (const auto& peer : m_tcp[0]->Peers()) EXPECT_EQ(peer, NetnsLab::kClient);
    for (const auto& peer : m_tcp[1]->Peers()) EXPECT_EQ(peer, NetnsLab::kTunnel);
    Stop(provider);
}

// Connections that one application keeps open from one CPU are relayed by several threads: the
// first ones on the thread of that CPU, the later ones on the threads that relay fewer flows (over
// three threads at least, or over both where the process may run on two CPUs only, as CI's may).
TEST_F(TransparentProxyNetnsTest, OpenConnectionsFromOneCpuAreSpreadOverTheRelayThreads) {
    const std::vector<int> cpus = AllowedCpus();
    if (cpus.size() < 2) GTEST_SKIP() << "a single CPU";
    auto deps = Deps();
    deps.relaysOnApplicationCpus = true;
    TransparentProxyProvider provider(deps);
    ASSERT_FALSE(Start(provider));
    constexpr std::size_t kConnections = 12;
    std::vector<int> sockets;
    {
        EnterNetns inClient(m_lab.client.Path());
        ASSERT_TRUE(inClient.Ok());
        // A new thread inherits the network namespace of the thread that creates it, so it has to
        // be started while inClient is in scope. Pinning a separate thread leaves the test
        // thread's own CPU mask as it was.
        std::thread application([&] {
            // An early return here or below leaves fewer flows than kConnections, which the size
            // assertion after the join reports.
            if (KeepThreadOn({cpus[0]})) return;
            const sockaddr_in server = NetnsLab::ServerAddress(kDirect);
            for (std::size_t i = 0; i < kConnections; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0) return;
                // Stored before the connect, so the closing loop also covers a socket whose
                // connect or write fails.
                sockets.push_back(fd);
                // One byte is enough to cause an outbound check, which the wait below counts:
                // after flow i it needs i + 1 checks, for at most 5 s. The request stays
                // unfinished.
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0 ||
                    ::write(fd, "G", 1) != 1)
                    return;
                // Each flow is placed once the ones before it are relayed.
                for (int wait = 0; wait < 500 && m_bridge.OutboundChecks().size() <= i; ++wait)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        application.join();
    }
    const std::vector<int> relayed = m_bridge.OutboundCheckCpus();
    for (const int fd : sockets) ::close(fd);
    // One byte per connection gives one check each, so every entry of relayed stands for one flow.
    ASSERT_EQ(relayed.size(), kConnections);
    EXPECT_EQ(relayed.front(), cpus[0]) << "the first flow is relayed on its application's CPU";
    std::map<int, std::size_t> perCpu;
    for (const int cpu : relayed) ++perCpu[cpu];
    // With two CPUs both must have relayed something; with eight, at least three of them.
    EXPECT_GE(perCpu.size(), std::min<std::size_t>(cpus.size(), 3));
    // The even share plus two. If four threads share the twelve flows, that is 12 / 4 + 2 = 5
    // flows at most on one CPU; with two threads it is 8.
    for (const auto& [cpu, flows] : perCpu)
        EXPECT_LE(flows, kConnections / std::min(cpus.size(), TransparentProxyProvider::kMaxRelayThreads) + 2)
            << "cpu " << cpu;
    Stop(provider);
}

// The CPUs a thread of this process may run on, as the kernel lists them ("5-7", "2,4").
std::string AllowedCpusOf(int tid) {
    // CPU affinity belongs to a thread, not to the process, hence the status file under task/. If
    // the thread has ended, the file does not open and the result is empty.
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    // The label is 18 characters long, so the search for the first character that is neither space
    // nor tab starts right behind it.
    while (std::getline(status, line))
        if (line.rfind("Cpus_allowed_list:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 18));
    return "";
}

// Polls every 10 ms for about 5 s and returns early on success. The condition is evaluated once
// more for the result, so it must be repeatable; variables it fills hold the values of that last
// call.
template <class Done>
bool WaitFor(Done done) {
    for (int wait = 0; wait < 500 && !done(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// A relay thread runs on any CPU while it moves bulk data, and keeps to its own CPU again once the
// bulk flow ends.
TEST_F(TransparentProxyNetnsTest, RelayThreadWithBulkDataRunsAnywhereUntilItEnds) {
    const std::vector<int> cpus = AllowedCpus();
    if (cpus.size() < 2) GTEST_SKIP() << "a single CPU";
    auto deps = Deps();
    deps.relaysOnApplicationCpus = true;
    TransparentProxyProvider provider(deps);
    ASSERT_FALSE(Start(provider));
    int fd = -1;
    {
        EnterNetns inClient(m_lab.client.Path());
        ASSERT_TRUE(inClient.Ok());
        std::thread application([&] {
            // The second CPU, so that a relay thread found on it at the end was placed there by
            // the application's CPU and not by a default to the first one.
            if (KeepThreadOn({cpus[1]})) return;
            const sockaddr_in server = NetnsLab::ServerAddress(kDirect);
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The result is not checked here: on an unconnected socket the writes below fail their
            // assertion. The join makes fd visible to the test thread.
            if (fd >= 0) (void)::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server));
        });
        application.join();
    }
    ASSERT_GE(fd, 0);
    // A request without its end: the server reads on, the relay moves it in the kernel.
    const std::string chunk(256 * 1024, 'x');
    // Eight chunks of 256 KiB, 2 MiB in all. The socket is blocking, so each write returns once
    // its whole chunk is taken.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    // The counter is static, shared by all flows of the process; waiting for zero later works
    // because this test has just one flow.
    ASSERT_TRUE(WaitFor([] { return TcpFlowCopier::SplicingDirections() > 0; }));
    ASSERT_FALSE(m_bridge.OutboundCheckThreads().empty());
    // The check runs on the thread that relays the flow, so the id recorded there is the one to
    // look up under /proc.
    const int relay = m_bridge.OutboundCheckThreads().front();
    // Built in the order of cpus, which must be ascending to match the kernel's list once that is
    // expanded.
    std::string all;
    for (const int cpu : cpus) all += (all.empty() ? "" : ",") + std::to_string(cpu);
    const auto listed = [](const std::string& text) {
        // "5-7" and "5,6,7" name the same CPUs.
        std::string out;
        std::stringstream parts(text);
        for (std::string part; std::getline(parts, part, ',');) {
            const auto dash = part.find('-');
            // stoi stops at the dash, so "5-7" gives first 5 and last 7, while a single "2" is its
            // own last. "0-2,5" becomes "0,1,2,5"; an empty text stays empty and matches no CPU
            // list.
            const int first = std::stoi(part),
                      last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
            for (int cpu = first; cpu <= last; ++cpu) out += (out.empty() ? "" : ",") + std::to_string(cpu);
        }
        return out;
    };
    // Polled, since the thread's mask may change a moment after the splicing is first counted.
    EXPECT_TRUE(WaitFor([&] { return listed(AllowedCpusOf(relay)) == all; })) << AllowedCpusOf(relay);
    ::close(fd);
    // Closing the application's socket ends the flow; only then is the relay thread expected back
    // on its single CPU.
    ASSERT_TRUE(WaitFor([] { return TcpFlowCopier::SplicingDirections() == 0; }));
    EXPECT_TRUE(WaitFor([&] {
        return listed(AllowedCpusOf(relay)) == std::to_string(m_bridge.OutboundCheckCpus().front());
    })) << AllowedCpusOf(relay);
    EXPECT_EQ(m_bridge.OutboundCheckCpus().front(), cpus[1]);
    Stop(provider);
}

// openssl s_server in the server namespace with a certificate made for the test.
class TlsServer {
public:
    // Any failure returns early with m_server still null, so Ready() is false and the test stops
    // at its assertion.
    TlsServer(const NetnsLab& lab, uint16_t port) {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/tproxy-tls-XXXXXX";
        if (::mkdtemp(dir) == nullptr) return;
        // Set before openssl runs, so the destructor removes the directory even when making the
        // certificate fails.
        m_dir = dir;
        const std::string key = m_dir + "/key.pem", cert = m_dir + "/cert.pem";
        // -nodes leaves the key without a passphrase; otherwise s_server would ask for one at its
        // start.
        if (veyra::test::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=lab",
                                     "-days", "1", "-keyout", key, "-out", cert}) != 0)
            return;
        m_server = std::make_unique<veyra::test::BackgroundServer>(
            std::vector<std::string>{"ip", "netns", "exec", lab.server.Name(), "openssl", "s_server", "-quiet",
                                     "-accept", std::to_string(port), "-cert", cert, "-key", key, "-www"},
            lab.server.Name(), port);
    }
    ~TlsServer() {
        // Reset by hand because members are destroyed only after this body: the server goes before
        // the key and certificate it was started with.
        m_server.reset();
        if (!m_dir.empty()) veyra::test::RunCommand({"rm", "-rf", m_dir});
    }
    bool Ready() const { return m_server && m_server->Ready(); }

private:
    std::string m_dir;
    std::unique_ptr<veyra::test::BackgroundServer> m_server;
};

TEST_F(TransparentProxyNetnsTest, HttpsReachesItsServerDirectAndThroughTheTunnel) {
    constexpr uint16_t kTlsDirect = 8443, kTlsTunnel = 8444;
    m_bridge.Decide(kTlsDirect, test::Decision(config::eActionPassthru));
    m_bridge.Decide(kTlsTunnel, test::Decision(config::eActionCapture));
    TlsServer direct(m_lab, kTlsDirect);
    TlsServer tunnel(m_lab, kTlsTunnel);
    ASSERT_TRUE(direct.Ready() && tunnel.Ready());
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    for (uint16_t port : {kTlsDirect, kTlsTunnel}) {
        const uint64_t before = m_lab.TunnelPackets();
        int status = -1;
        // -k accepts the self-signed certificate, and --noproxy "*" keeps proxy variables in the
        // environment from diverting the request.
        const std::string page =
            m_lab.InClient({"curl", "-sk", "--noproxy", "*", "--max-time", "10",
                            "https://" + std::string(NetnsLab::kServer) + ":" + std::to_string(port) + "/"},
                           status);
        EXPECT_EQ(status, 0) << port;
        // The word comes from the status page that s_server's -www builds, so the TLS handshake
        // completed with the real server.
        EXPECT_NE(page.find("Ciphers"), std::string::npos) << port;
        // More than four further packets are asked for, so a stray one does not pass for a
        // tunnelled flow. The direct port must leave the counter exactly as it was.
        if (port == kTlsTunnel)
            EXPECT_GT(m_lab.TunnelPackets(), before + 4);
        else
            EXPECT_EQ(m_lab.TunnelPackets(), before);
    }
    Stop(provider);
}

// The process's TCP sockets whose peer is the endpoint, other than except.
std::vector<int> SocketsWithPeer(const sockaddr_in& peer, int except) {
    // Works because the provider's sockets are descriptors of this same process. Numbers that are
    // not open, or are not sockets, fail getsockopt and are passed over; listeners have no peer
    // and fail getpeername.
    std::vector<int> found;
    for (int fd = 0; fd < 4096; ++fd) {
        if (fd == except) continue;
        int type = 0;
        socklen_t size = sizeof(type);
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) continue;
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
            continue;
        // Both sides are in network byte order, so they compare without conversion.
        if (address.sin_addr.s_addr == peer.sin_addr.s_addr && address.sin_port == peer.sin_port) found.push_back(fd);
    }
    return found;
}

// Returns -1 when the option cannot be read, so a check for "> 0" fails for an unreadable option
// as well as for one that is off.
int IntOption(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof(value);
    return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}

// A relayed flow's two sockets have no-delay (the application's from the listener that accepted
// it), and the agent's own connection gets its keepalive, spread over the window, once it has been
// open for the time given: a short flow never needs one.
TEST_F(TransparentProxyNetnsTest, RelayedFlowsHaveNoDelayAndTheirConnectionGetsItsKeepAliveWhenDue) {
    auto deps = Deps();
    deps.tcpLimits.keepAliveAfter = std::chrono::milliseconds(300);
    TransparentProxyProvider provider(deps);
    ASSERT_FALSE(Start(provider));
    for (uint16_t port : {kDirect, kTunnel}) {
        SCOPED_TRACE(port);
        // Counted anew for each port, as the checks of the first flow are still in the list when
        // the second starts.
        const std::size_t checks = m_bridge.OutboundChecks().size();
        int application = -1;
        {
            // Only the creation of the socket needs the namespace: a socket stays in the one it
            // was created in, also after the thread has gone back.
            EnterNetns inClient(m_lab.client.Path());
            ASSERT_TRUE(inClient.Ok());
            const sockaddr_in server = NetnsLab::ServerAddress(port);
            application = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(application, 0);
            ASSERT_EQ(::connect(application, reinterpret_cast<const sockaddr*>(&server), sizeof(server)), 0);
            ASSERT_EQ(::write(application, "G", 1), 1);
        }
        ASSERT_TRUE(WaitFor([&] { return m_bridge.OutboundChecks().size() > checks; })) << "the flow was not relayed";
        // The application's own address is what the agent's accepted socket has as its peer, which
        // is how that socket is found below.
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        ASSERT_EQ(::getsockname(application, reinterpret_cast<sockaddr*>(&local), &length), 0);
        // The agent's end of the application's connection, and the agent's own connection to the server.
        std::vector<int> accepted, connection;
        // The application's socket has the server as its peer too, so it is excluded; what remains
        // must be exactly one socket on each side. No-delay is part of the condition because it
        // may be set after the connection appears.
        ASSERT_TRUE(WaitFor([&] {
            accepted = SocketsWithPeer(local, application);
            connection = SocketsWithPeer(NetnsLab::ServerAddress(port), application);
            return accepted.size() == 1 && connection.size() == 1 &&
                   IntOption(connection[0], IPPROTO_TCP, TCP_NODELAY) > 0;
        })) << accepted.size()
            << " accepted, " << connection.size() << " connections";
        EXPECT_GT(IntOption(accepted[0], IPPROTO_TCP, TCP_NODELAY), 0) << "the application's socket without no-delay";
        EXPECT_GT(IntOption(connection[0], IPPROTO_TCP, TCP_NODELAY), 0);
        ASSERT_TRUE(WaitFor([&] { return IntOption(connection[0], SOL_SOCKET, SO_KEEPALIVE) > 0; }))
            << "the connection never got its keepalive";
        // Default limits serve as the expected values, since deps changed only keepAliveAfter.
        const TcpFlowLimits limits;
        // The idle time lies from keepAliveIdle up to, but not including, keepAliveIdle +
        // keepAliveSpread, compared in whole seconds as the kernel keeps it.
        const int idle = IntOption(connection[0], IPPROTO_TCP, TCP_KEEPIDLE);
        EXPECT_GE(idle, std::chrono::duration_cast<std::chrono::seconds>(limits.keepAliveIdle).count());
        EXPECT_LT(
            idle,
            std::chrono::duration_cast<std::chrono::seconds>(limits.keepAliveIdle + limits.keepAliveSpread).count());
        EXPECT_EQ(IntOption(connection[0], IPPROTO_TCP, TCP_KEEPINTVL),
                  std::chrono::duration_cast<std::chrono::seconds>(limits.keepAliveInterval).count());
        EXPECT_EQ(IntOption(connection[0], IPPROTO_TCP, TCP_KEEPCNT), limits.keepAliveProbes);
        ::close(application);
    }
    Stop(provider);
}

TEST_F(TransparentProxyNetnsTest, HalfClosedClientStillGetsTheAnswer) {
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    for (uint16_t port : {kDirect, kTunnel}) {
        int status = -1;
        // nc ends its writing after the input; the server answers only after that end.
        const std::string answer = m_lab.InClient({"sh", "-c",
                                                   "printf 'half-closed request' | nc -N -w 5 " +
                                                       std::string(NetnsLab::kServer) + " " + std::to_string(port)},
                                                  status);
        EXPECT_EQ(status, 0) << port;
        // "half-closed request" is 19 bytes, as printf adds no newline: the whole request arrived
        // before the end of writing was passed on.
        EXPECT_NE(answer.find("bytes=19"), std::string::npos) << port << ": " << answer;
    }
    Stop(provider);
}

TEST_F(TransparentProxyNetnsTest, UdpAnswersComeFromTheOriginalDestination) {
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    int status = -1;
    // dig accepts an answer only from the server it asked.
    EXPECT_EQ(Dig(kDnsDirect, status), "10.231.0.1\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Dig(kDnsTunnel, status), "10.4.0.102\n");
    EXPECT_EQ(status, 0);
    // A blocked datagram is answered with nothing, so dig ends by its own timeout and a non-zero
    // status.
    EXPECT_NE(Dig(kDnsBlock, status).find("timed out"), std::string::npos);
    EXPECT_NE(status, 0);
    EXPECT_TRUE(m_udp[2]->Peers().empty()) << "a blocked datagram reached its server";
    Stop(provider);
}

TEST_F(TransparentProxyNetnsTest, AgentsOwnSocketsAreNotIntercepted) {
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    const std::size_t asked = m_bridge.Asked().size();
    {
        EnterNetns inClient(m_lab.client.Path());
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // The mark must be on the socket before connect, because the very first packet already
        // passes the interception rules.
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_MARK, &kAgentMark, sizeof(kAgentMark)), 0);
        const sockaddr_in server = NetnsLab::ServerAddress(kBlock);  // blocked for everyone else
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)), 0);
        const char request[] = "GET / HTTP/1.0\r\n\r\n";
        (void)::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
        char answer[256] = {};
        timeval wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        // MSG_WAITALL reads until the buffer is full, the server closes or 5 s pass without more
        // data. One byte less than the zeroed buffer is asked for, so the text stays terminated.
        EXPECT_GT(::recv(fd, answer, sizeof(answer) - 1, MSG_WAITALL), 0);
        ::close(fd);
        EXPECT_NE(std::string(answer).find("peer=10.231.0.1"), std::string::npos) << answer;
    }
    EXPECT_EQ(m_bridge.Asked().size(), asked) << "the agent's own connection was decided again";
    Stop(provider);
}

TEST_F(TransparentProxyNetnsTest, StopRemovesEverythingAndAStartReplacesLeftovers) {
    // A killed agent's rules, with other listener ports (fail-closed: fail-open ones go with the
    // process that installed them).
    platform::InterceptionSettings stale;
    // The same table name as in Deps(), so that the start below really meets these leftovers.
    stale.tableName = "veyra_tproxy_test";
    stale.failClosed = true;
    // Ports other than the provider's own listeners: if these rules outlived the start, the curl
    // below would be sent to the wrong place and fail.
    stale.tcpPort = 1;
    stale.udpPort = 2;
    stale.rules = TransparentProxyProvider::FixedIncludeRules();
    {
        EnterNetns inClient(m_lab.client.Path());
        platform::NftInterceptionRules rules;
        std::string diagnostic;
        ASSERT_FALSE(rules.Apply(stale, diagnostic)) << diagnostic;
    }
    // Confirms the setup: the table is still there after the object that applied it is gone.
    EXPECT_NE(Leftovers().find("veyra_tproxy_test"), std::string::npos);

    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    int status = -1;
    EXPECT_EQ(Curl(kDirect, status).rfind("peer=10.231.0.1 ", 0), 0u);
    int status2 = -1;
    const std::string rules = m_lab.InClient({"ip", "rule", "show"}, status2);
    // First and last position differ as soon as the rule is listed twice, which happens if a start
    // adds its own beside an old one.
    EXPECT_EQ(rules.find("fwmark 0x1 lookup 100"), rules.rfind("fwmark 0x1 lookup 100")) << "rule doubled: " << rules;
    Stop(provider);

    const std::string left = Leftovers();
    // Three separate pieces of kernel state have to go: the nftables table, the policy rule for
    // the mark and the local route it leads to.
    EXPECT_EQ(left.find("veyra_tproxy_test"), std::string::npos) << left;
    EXPECT_EQ(left.find("fwmark"), std::string::npos) << left;
    EXPECT_EQ(left.find("local default"), std::string::npos) << left;
    // Traffic flows without the agent again, untouched.
    EXPECT_EQ(Curl(kBlock, status).rfind("peer=10.231.0.1 ", 0), 0u);
}

TEST_F(TransparentProxyNetnsTest, RefusedRulesetFailsTheStartWithADiagnostic) {
    auto deps = Deps();
    // The spaces make this an invalid table name, so the ruleset as a whole is refused.
    deps.interception.tableName = "not a table name";
    TransparentProxyProvider provider(std::move(deps));
    const auto error = Start(provider);
    EXPECT_TRUE(error);
    EXPECT_FALSE(provider.IsStarted());
    EXPECT_FALSE(TransparentProxyProvider::ChangeTunnelSettings(true, 0));
    // A failed start must not leave its policy rule behind, whichever step failed.
    EXPECT_EQ(Leftovers().find("fwmark"), std::string::npos);
}

}  // namespace
}  // namespace veyra::provider
