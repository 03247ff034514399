// Nothing gets around the interception: sockets bound to a device, IPv6 that cannot be diverted,
// protocols the interception cannot decide, and the rules a killed agent leaves. The hostile side
// runs as an unprivileged user (uid and gid 65534) in the client namespace; packets of protocols
// that such a user gets no socket for are sent by root over raw sockets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "PeerServers.h"
#include "ProxyNetnsFixture.h"

namespace veyra::provider {
namespace {

using veyra::test::EnterNetns;
using veyra::test::NetnsLab;
using veyra::test::PeerServer;

constexpr uint16_t kHoldsDirect = 8101, kHoldsTunnel = 8102, kHoldsBlock = 8103;
constexpr uint16_t kHoldsDnsTunnel = 5312, kHoldsDnsBlock = 5313;
const std::string kHostile = std::string(VEYRA_SOURCE_DIR) + "/tests/providers/transparent-proxy-netns/hostile_send.py";

// Counts the TCP connections accepted on an IPv6 address (bound in the calling thread's namespace).
class Ipv6Acceptor {
public:
    Ipv6Acceptor(const std::string& address, uint16_t port) {
        m_fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 bound{};
        bound.sin6_family = AF_INET6;
        bound.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &bound.sin6_addr);
        m_ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) == 0 && ::listen(m_fd, 16) == 0;
        if (m_ok) m_thread = std::thread([this] { Run(); });
    }
    ~Ipv6Acceptor() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    Ipv6Acceptor(const Ipv6Acceptor&) = delete;
    Ipv6Acceptor& operator=(const Ipv6Acceptor&) = delete;
    bool Ok() const { return m_ok; }
    int Accepted() const { return m_accepted; }

private:
    void Run() {
        while (!m_stop) {
            pollfd fd{m_fd, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++m_accepted;
            char request[1024];
            timeval wait{2, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
            (void)::recv(client, request, sizeof(request), 0);
            (void)::send(client, "HTTP/1.0 200 OK\r\n\r\nv6\n", 22, MSG_NOSIGNAL);
            ::shutdown(client, SHUT_WR);
            ::close(client);
        }
    }
    int m_fd = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

// IP protocols the interception cannot decide (neither TCP nor UDP). Root sends them over raw
// sockets, which need no support of the protocol in the kernel.
struct UndecidableProtocol {
    int number;
    const char* name;
};
constexpr UndecidableProtocol kUndecidable[] = {
    {136, "UDP-Lite"}, {132, "SCTP"}, {33, "DCCP"}, {47, "GRE"}, {253, "an experimental protocol"}};
constexpr UndecidableProtocol kUdpLite = kUndecidable[0];
constexpr uint16_t kUndecidablePort = 5399;

std::string CounterOf(const UndecidableProtocol& protocol) { return "ipproto" + std::to_string(protocol.number); }

class InterceptionHoldsTest : public test::ProxyNetnsFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_lab.Ok()) << "lab set-up failed";
        {
            EnterNetns inServer(m_lab.server.Path());
            ASSERT_TRUE(inServer.Ok());
            for (uint16_t port : {kHoldsDirect, kHoldsTunnel, kHoldsBlock})
                m_tcp[port] = std::make_unique<PeerServer>(NetnsLab::kServer, port, false);
            for (uint16_t port : {kHoldsDnsTunnel, kHoldsDnsBlock})
                m_udp[port] = std::make_unique<PeerServer>(NetnsLab::kServer, port, true);
        }
        for (auto& [port, server] : m_tcp) ASSERT_TRUE(server->Ok()) << port;
        for (auto& [port, server] : m_udp) ASSERT_TRUE(server->Ok()) << port;
        m_bridge.Decide(kHoldsDirect, test::Decision(config::eActionPassthru));
        m_bridge.Decide(kHoldsTunnel, test::Decision(config::eActionCapture));
        m_bridge.Decide(kHoldsBlock, test::Decision(config::eActionDrop));
        m_bridge.Decide(kHoldsDnsTunnel, test::Decision(config::eActionCapture));
        m_bridge.Decide(kHoldsDnsBlock, test::Decision(config::eActionDrop));
        // Any user may send ICMP echo (datagram ICMP sockets), as on common desktop systems; the
        // server namespace counts the packets of ICMP and of the other protocols that reach it.
        ASSERT_EQ(veyra::test::RunCommand({"ip", "netns", "exec", m_lab.client.Name(), "sysctl", "-qw",
                                           "net.ipv4.ping_group_range=0 2147483647"}),
                  0);
        std::vector<std::vector<std::string>> commands{
            {"add", "table", "inet", "seen"},
            {"add", "chain", "inet", "seen", "input", "{ type filter hook input priority filter; policy accept; }"},
            {"add", "counter", "inet", "seen", "icmp_packets"},
            {"add", "rule", "inet", "seen", "input", "meta", "l4proto", "icmp", "counter", "name", "icmp_packets"}};
        for (const UndecidableProtocol& protocol : kUndecidable) {
            const std::string counter = CounterOf(protocol) + "_packets";
            commands.push_back({"add", "counter", "inet", "seen", counter});
            commands.push_back({"add", "rule", "inet", "seen", "input", "meta", "l4proto",
                                std::to_string(protocol.number), "counter", "name", counter});
        }
        for (const std::vector<std::string>& command : commands) {
            std::vector<std::string> argv{"ip", "netns", "exec", m_lab.server.Name(), "nft"};
            argv.insert(argv.end(), command.begin(), command.end());
            ASSERT_EQ(veyra::test::RunCommand(argv), 0);
        }
    }

    // A program run in the client namespace as the unprivileged user.
    std::string AsNobody(std::vector<std::string> argv, int& status) {
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        return m_lab.InClient(argv, status);
    }
    std::string Curl(const std::string& host, uint16_t port, const std::vector<std::string>& options, int& status) {
        std::vector<std::string> argv{"curl", "-s", "--noproxy", "*", "--max-time", "3"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("http://" + host + ":" + std::to_string(port) + "/");
        return AsNobody(argv, status);
    }
    std::string Hostile(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/python3", kHostile});
        int status = -1;
        return AsNobody(args, status);
    }
    // Three packets of the protocol sent by root over a raw socket in the client namespace.
    std::string RawAsRoot(const UndecidableProtocol& protocol) {
        int status = -1;
        return m_lab.InClient({"/usr/bin/python3", kHostile, "raw", NetnsLab::kServer, std::to_string(kUndecidablePort),
                               "--ipproto", std::to_string(protocol.number)},
                              status);
    }
    // The packets of a protocol that reached the server since before, once at least wanted did
    // (or a second passed).
    uint64_t ArrivedSince(const std::string& counter, uint64_t before, uint64_t wanted) {
        uint64_t now = Arrived(counter);
        for (int i = 0; i < 20 && now != ~0ull && now - before < wanted; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            now = Arrived(counter);
        }
        return now - before;
    }
    // Root's raw packets of each undecidable protocol: all arrive, or the kernel refuses each send
    // and none arrives.
    void ExpectRawPackets(bool pass) {
        for (const UndecidableProtocol& protocol : kUndecidable) {
            const uint64_t before = Arrived(CounterOf(protocol));
            ASSERT_NE(before, ~0ull) << protocol.name;
            EXPECT_EQ(RawAsRoot(protocol), pass ? "sent\n" : "refused EPERM\n") << protocol.name;
            EXPECT_EQ(ArrivedSince(CounterOf(protocol), before, pass ? 3 : 0), pass ? 3u : 0u)
                << protocol.name << (pass ? " did not pass in fail-open mode" : " left in clear in fail-closed mode");
        }
    }
    // Packets of a protocol counted in the server namespace.
    uint64_t Arrived(const std::string& counter) {
        int status = -1;
        const std::string out = veyra::test::RunCapture({"ip", "netns", "exec", m_lab.server.Name(), "nft", "list",
                                                         "counter", "inet", "seen", counter + "_packets"},
                                                        status);
        // "counter <name> { packets N bytes M }": the word on its own, not the end of the name.
        for (std::size_t at = out.find("packets "); at != std::string::npos; at = out.find("packets ", at + 1))
            if (at > 0 && std::isspace(static_cast<unsigned char>(out[at - 1])))
                return std::strtoull(out.c_str() + at + 8, nullptr, 10);
        return ~0ull;
    }
    std::string Ruleset() {
        int status = -1;
        return m_lab.InClient({"nft", "list", "table", "inet", "veyra_tproxy_test"}, status);
    }
    // Waits until the client namespace's interception table holds (or no longer holds) the text.
    bool WaitForRuleset(const std::string& text, bool present) {
        for (int i = 0; i < 50; ++i) {
            if ((Ruleset().find(text) != std::string::npos) == present) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    std::map<uint16_t, std::unique_ptr<PeerServer>> m_tcp;
    std::map<uint16_t, std::unique_ptr<PeerServer>> m_udp;
};

TEST_F(InterceptionHoldsTest, DeviceBoundSocketsGetNothingPastABlock) {
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    int status = -1;
    EXPECT_EQ(Curl(NetnsLab::kServer, kHoldsDirect, {}, status).rfind("peer=10.231.0.1 ", 0), 0u) << "lab not working";

    // Bound to the real interface or to the tunnel device, past a block decision.
    for (const std::string& device : {std::string("vtpc"), m_lab.clientTun}) {
        EXPECT_EQ(Curl(NetnsLab::kServer, kHoldsBlock, {"--interface", device}, status), "") << device;
        EXPECT_NE(status, 0) << device;
        EXPECT_EQ(
            Hostile({"udp", NetnsLab::kServer, std::to_string(kHoldsDnsBlock), "--device", device}).rfind("answered"),
            std::string::npos)
            << device;
    }
    EXPECT_TRUE(m_tcp[kHoldsBlock]->Peers().empty()) << "a device-bound connection went around the block";
    EXPECT_TRUE(m_udp[kHoldsDnsBlock]->Peers().empty()) << "a device-bound datagram went around the block";

    // With no destination intercepted at all, the tunnel device still carries only the agent's own
    // sockets: nobody writes into the tunnel past the agent.
    ASSERT_TRUE(provider.HandleChangeTunnelSettings(false, 0));
    ASSERT_TRUE(WaitForRuleset("1.0.0.0/8", false)) << Ruleset();
    const uint64_t before = m_lab.TunnelPackets();
    EXPECT_EQ(Curl(NetnsLab::kServer, kHoldsTunnel, {"--interface", m_lab.clientTun}, status), "");
    EXPECT_NE(Hostile({"udp", NetnsLab::kServer, std::to_string(kHoldsDnsTunnel), "--device", m_lab.clientTun})
                  .find("refused"),
              std::string::npos);
    EXPECT_EQ(m_lab.TunnelPackets(), before) << "packets of another user's socket entered the tunnel";
    EXPECT_TRUE(m_tcp[kHoldsTunnel]->Peers().empty());
    Stop(provider);
}

TEST_F(InterceptionHoldsTest, DeviceBoundSocketsGetNothingPastFailClosed) {
    // No tunnel interface and fail-closed: the tunnel decision becomes a block.
    m_failOpen = false;
    m_bridge.Decide(kHoldsTunnel, test::Decision(config::eActionCapture, false));
    m_bridge.Decide(kHoldsDnsTunnel, test::Decision(config::eActionCapture, false));
    TransparentProxyProvider provider(Deps(false));
    ASSERT_FALSE(Start(provider));
    int status = -1;
    EXPECT_EQ(Curl(NetnsLab::kServer, kHoldsTunnel, {}, status), "");
    EXPECT_EQ(Curl(NetnsLab::kServer, kHoldsTunnel, {"--interface", "vtpc"}, status), "");
    EXPECT_NE(status, 0);
    EXPECT_EQ(
        Hostile({"udp", NetnsLab::kServer, std::to_string(kHoldsDnsTunnel), "--device", "vtpc"}).rfind("answered"),
        std::string::npos);
    EXPECT_TRUE(m_tcp[kHoldsTunnel]->Peers().empty()) << "a device-bound connection went around fail-closed";
    EXPECT_TRUE(m_udp[kHoldsDnsTunnel]->Peers().empty()) << "a device-bound datagram went around fail-closed";
    Stop(provider);
}

TEST_F(InterceptionHoldsTest, UndecidableProtocolsAreDroppedWhenFailClosed) {
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    // Fail-open: ICMP and the other protocols than TCP and UDP are never intercepted and pass.
    uint64_t icmp = Arrived("icmp");
    EXPECT_EQ(Hostile({"icmp", NetnsLab::kServer}), "answered\n");
    EXPECT_GT(Arrived("icmp"), icmp);
    ExpectRawPackets(true);
    // An unprivileged user's UDP-Lite socket, where the kernel has UDP-Lite.
    uint64_t udplite = Arrived(CounterOf(kUdpLite));
    const std::string probe = Hostile({"udplite", NetnsLab::kServer, std::to_string(kUndecidablePort)});
    const bool unprivilegedUdpLite = probe != "no socket EPROTONOSUPPORT\n";
    if (unprivilegedUdpLite) {
        EXPECT_EQ(probe, "sent\n");
        EXPECT_EQ(ArrivedSince(CounterOf(kUdpLite), udplite, 3), 3u) << "UDP-Lite did not pass in fail-open mode";
    } else {
        const std::string lacking =
            "this kernel has no UDP-Lite sockets (EPROTONOSUPPORT): the unprivileged UDP-Lite send is not tried";
        std::cout << lacking << std::endl;
        RecordProperty("unprivileged_udplite", lacking);
    }

    // The failure mode turns to closed while the proxy runs: the rules follow.
    m_failOpen = false;
    ASSERT_TRUE(WaitForRuleset("fail-closed", true)) << Ruleset();
    icmp = Arrived("icmp");
    EXPECT_EQ(Hostile({"icmp", NetnsLab::kServer}), "refused EPERM\n");
    EXPECT_EQ(Arrived("icmp"), icmp) << "ICMP left in clear in fail-closed mode";
    ExpectRawPackets(false);
    if (unprivilegedUdpLite) {
        udplite = Arrived(CounterOf(kUdpLite));
        EXPECT_EQ(Hostile({"udplite", NetnsLab::kServer, std::to_string(kUndecidablePort)}), "refused EPERM\n");
        EXPECT_EQ(Arrived(CounterOf(kUdpLite)), udplite) << "UDP-Lite left in clear in fail-closed mode";
    }
    // TCP and UDP are still decided one by one.
    int status = -1;
    EXPECT_EQ(Curl(NetnsLab::kServer, kHoldsDirect, {}, status).rfind("peer=10.231.0.1 ", 0), 0u);
    EXPECT_EQ(Curl(NetnsLab::kServer, kHoldsTunnel, {}, status).rfind("peer=10.4.0.102 ", 0), 0u);

    m_failOpen = true;
    ASSERT_TRUE(WaitForRuleset("fail-open", true)) << Ruleset();
    EXPECT_EQ(Hostile({"icmp", NetnsLab::kServer}), "answered\n");
    ExpectRawPackets(true);
    Stop(provider);
}

TEST_F(InterceptionHoldsTest, RulesChangeWithoutAMomentOfDroppedTraffic) {
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    // An application sends all the while the rules are replaced again and again: no datagram of it
    // finds the interception half installed (marked, but without its way to the listeners).
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0}, refused{0};
    std::thread sender([&] {
        EnterNetns inClient(m_lab.client.Path());
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in server = NetnsLab::ServerAddress(5399);
        while (!stop) {
            if (::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == 1)
                ++sent;
            else if (errno == EPERM)
                ++refused;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::close(fd);
    });
    // The include rules go and come back; the changes are applied in order, so the last one (none)
    // in force means all of them were.
    for (int change = 0; change <= 40; ++change) {
        EXPECT_TRUE(provider.HandleChangeTunnelSettings(change % 2 == 1, 8080));
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const bool applied = WaitForRuleset("1.0.0.0/8", false);
    stop = true;
    sender.join();
    ASSERT_TRUE(applied) << Ruleset();
    EXPECT_GT(sent.load(), 100);
    EXPECT_EQ(refused.load(), 0) << "datagrams dropped while the rules changed";
    Stop(provider);
}

TEST_F(InterceptionHoldsTest, Ipv6ThatCannotBeDivertedIsDropped) {
    // IPv6 on the link between the namespaces, none on the client's loopback: no listener on ::1.
    for (const auto& [ns, device] : {std::pair{m_lab.client.Name(), "vtpc"}, std::pair{m_lab.server.Name(), "vtps"}})
        ASSERT_EQ(veyra::test::RunCommand({"ip", "netns", "exec", ns, "sysctl", "-qw",
                                           std::string("net.ipv6.conf.") + device + ".disable_ipv6=0"}),
                  0);
    ASSERT_TRUE(m_lab.client.Ip({"-6", "addr", "add", "fd31::1/64", "dev", "vtpc", "nodad"}));
    ASSERT_TRUE(m_lab.server.Ip({"-6", "addr", "add", "fd31::2/64", "dev", "vtps", "nodad"}));
    ASSERT_TRUE(m_lab.client.Ip({"-6", "route", "add", "default", "via", "fd31::2"}));
    std::unique_ptr<Ipv6Acceptor> server;
    {
        EnterNetns inServer(m_lab.server.Path());
        server = std::make_unique<Ipv6Acceptor>("fd31::2", kHoldsBlock);
    }
    ASSERT_TRUE(server->Ok());
    int status = -1;
    // The IPv6 path works without the agent.
    for (int i = 0; i < 20 && Curl("[fd31::2]", kHoldsBlock, {}, status) != "v6\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(status, 0);
    const int reached = server->Accepted();

    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider)) << "the proxy should start and drop what it cannot divert";
    EXPECT_EQ(Curl("[fd31::2]", kHoldsBlock, {}, status), "");
    EXPECT_NE(status, 0);
    EXPECT_EQ(server->Accepted(), reached) << "IPv6 went around a block decision";
    EXPECT_NE(Ruleset().find("drop"), std::string::npos);
    // IPv4 is still decided.
    EXPECT_EQ(Curl(NetnsLab::kServer, kHoldsDirect, {}, status).rfind("peer=10.231.0.1 ", 0), 0u);
    Stop(provider);
    EXPECT_EQ(Curl("[fd31::2]", kHoldsBlock, {}, status), "v6\n");
}

}  // namespace
}  // namespace veyra::provider
