// Fail-closed rules across the agent's stops and starts: a stop leaves them in force, where they block
// what they divert (no listener takes it, and no other local socket of its port answers it); a start
// replaces them in one transaction, so that an application sending all the while never finds the
// machine without them; only the forced cleanup lifts them. The server namespace counts every packet
// that arrives from the client's own address on the tunnelled ports (what left directly).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProxyFixture.h"

namespace veyra::provider {
namespace {

using namespace std::chrono_literals;

class FailClosedStopStartTest : public PortServersFixture {
protected:
    void SetUp() override {
        PortServersFixture::SetUp();
        if (HasFatalFailure()) return;
        m_failOpen = false;
        // What arrives at the server from the client's own address on the tunnelled ports.
        const std::string direct = "ip saddr " + std::string(NetnsLab::kClient);
        for (const std::string& command :
             {std::string("add table inet seen"),
              std::string("add chain inet seen input { type filter hook input priority filter; policy accept; }"),
              std::string("add counter inet seen direct"),
              "add rule inet seen input " + direct + " tcp dport " + std::to_string(kTunnel) + " counter name direct",
              "add rule inet seen input " + direct + " udp dport " + std::to_string(kDnsTunnel) +
                  " counter name direct"}) {
            std::vector<std::string> argv{"ip", "netns", "exec", m_lab.server.Name(), "nft", command};
            ASSERT_EQ(veyra::test::RunCommand(argv), 0) << command;
        }
    }
    // The packets that left directly so far.
    uint64_t Direct() {
        int status = -1;
        const std::string out = veyra::test::RunCapture(
            {"ip", "netns", "exec", m_lab.server.Name(), "nft", "list", "counter", "inet", "seen", "direct"}, status);
        // "counter <name> { packets N bytes M }": the word on its own.
        for (std::size_t at = out.find("packets "); at != std::string::npos; at = out.find("packets ", at + 1))
            if (at > 0 && std::isspace(static_cast<unsigned char>(out[at - 1])))
                return std::strtoull(out.c_str() + at + 8, nullptr, 10);
        return ~0ull;
    }
    // A TCP connection attempt and a datagram of a new flow to the tunnelled ports every 2 ms, as the
    // unprivileged user, until stopped.
    void StartSender() {
        m_sender = std::thread([this] {
            EnterNetns inClient(m_lab.client.Path());
            // Only this thread takes the user's identity (the raw system calls, not glibc's, which
            // change every thread of the process).
            if (!inClient.Ok() || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
                ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0)
                return;
            const sockaddr_in tcp = NetnsLab::ServerAddress(kTunnel);
            const sockaddr_in udp = NetnsLab::ServerAddress(kDnsTunnel);
            std::vector<int> open;
            while (!m_stop) {
                const int stream = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (stream >= 0) {
                    (void)::connect(stream, reinterpret_cast<const sockaddr*>(&tcp), sizeof(tcp));
                    open.push_back(stream);
                }
                const int datagram = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                if (datagram >= 0) {
                    if (::sendto(datagram, "x", 1, 0, reinterpret_cast<const sockaddr*>(&udp), sizeof(udp)) == 1)
                        ++m_sent;
                    ::close(datagram);
                }
                // Connections are kept a while (their SYNs retried), then closed.
                if (open.size() > 200) {
                    ::close(open.front());
                    open.erase(open.begin());
                }
                std::this_thread::sleep_for(2ms);
            }
            for (const int fd : open) ::close(fd);
        });
    }
    void StopSender() {
        m_stop = true;
        if (m_sender.joinable()) m_sender.join();
    }
    void TearDown() override { StopSender(); }

    std::thread m_sender;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sent{0};
};

TEST_F(FailClosedStopStartTest, AStopLeavesRulesThatBlockWhatTheyDivertUntilTheForcedCleanup) {
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    int status = -1;
    EXPECT_EQ(Curl(kTunnel, status).rfind("peer=10.4.0.102 ", 0), 0u);
    Stop(provider);
    const std::string left = Leftovers();
    EXPECT_NE(left.find("veyra_tproxy_test"), std::string::npos) << left;
    EXPECT_NE(left.find("fwmark 0x1 lookup 100"), std::string::npos) << left;

    // A local server on the tunnelled port (any address): what the rules divert is not answered by
    // it in place of the agent's listeners, nor does it leave.
    int local = -1;
    {
        EnterNetns inClient(m_lab.client.Path());
        local = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        ::setsockopt(local, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(kTunnel);
        ASSERT_EQ(::bind(local, reinterpret_cast<const sockaddr*>(&any), sizeof(any)), 0);
        ASSERT_EQ(::listen(local, 16), 0);
    }
    const uint64_t before = Direct();
    ASSERT_NE(before, ~0ull);
    EXPECT_EQ(Curl(kTunnel, status), "");
    EXPECT_NE(status, 0);
    pollfd waiting{local, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a local socket answered a diverted connection";
    ::close(local);
    EXPECT_EQ(Direct(), before) << "a connection left directly past the fail-closed rules";

    // The unit's cleanup leaves them; only the forced one lifts them.
    platform::NftInterceptionRules rules;
    std::string report;
    {
        EnterNetns inClient(m_lab.client.Path());
        ASSERT_TRUE(TransparentProxyProvider::RemoveLeftInterception(rules, Deps().interception, false, report));
    }
    EXPECT_NE(report.find("stay in force"), std::string::npos) << report;
    EXPECT_NE(Leftovers().find("veyra_tproxy_test"), std::string::npos);
    {
        EnterNetns inClient(m_lab.client.Path());
        ASSERT_TRUE(TransparentProxyProvider::RemoveLeftInterception(rules, Deps().interception, true, report));
    }
    EXPECT_EQ(Leftovers().find("veyra_tproxy_test"), std::string::npos);
    EXPECT_EQ(Leftovers().find("fwmark"), std::string::npos);
    EXPECT_EQ(Curl(kTunnel, status).rfind("peer=10.231.0.1 ", 0), 0u);
}

// A start whose rules nftables refuses (here: a rule of no network) leaves the machine blocked: the
// rules a stopped run left stay, and without any, blocking ones are installed.
TEST_F(FailClosedStopStartTest, ARefusedStartKeepsOrInstallsRulesThatBlock) {
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    platform::InterceptionSettings refused = provider.MakeSettings(true, 0);
    refused.rules.push_back({"1.0.0.999", 8, 0, 0});
    Stop(provider);
    int status = -1;
    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "after the forced cleanup" : "with the rules a stop left");
        if (forced) {
            platform::NftInterceptionRules rules;
            std::string report;
            EnterNetns inClient(m_lab.client.Path());
            ASSERT_TRUE(TransparentProxyProvider::RemoveLeftInterception(rules, Deps().interception, true, report));
        }
        {
            EnterNetns inClient(m_lab.client.Path());
            platform::NftInterceptionRules next;
            std::string diagnostic;
            EXPECT_TRUE(next.Apply(refused, diagnostic));
            EXPECT_FALSE(diagnostic.empty());
        }
        EXPECT_NE(Leftovers().find("veyra_tproxy_test"), std::string::npos);
        const uint64_t before = Direct();
        ASSERT_NE(before, ~0ull);
        EXPECT_EQ(Curl(kTunnel, status), "");
        EXPECT_NE(status, 0);
        EXPECT_EQ(Direct(), before) << "a connection left directly after the refused rules";
    }
}

// Stops and starts, one after the other, and the rules replaced again and again by new processes'
// connections (a killed agent's next start): nothing leaves directly at any moment.
TEST_F(FailClosedStopStartTest, NothingLeavesDirectlyAcrossStopsStartsAndReplacements) {
    // The counter counts: with no rules, the sender's packets arrive directly.
    StartSender();
    for (int wait = 0; wait < 100 && Direct() == 0; ++wait) std::this_thread::sleep_for(10ms);
    StopSender();
    const uint64_t counted = Direct();
    ASSERT_NE(counted, ~0ull);
    ASSERT_GT(counted, 0u) << "the server's counter saw nothing";
    m_stop = false;

    // The connections of the replacements below, opened as a starting process opens its own: before
    // the traffic, whose relayed connections take hundreds of this process's descriptors.
    std::vector<std::unique_ptr<platform::NftInterceptionRules>> replacements;
    {
        EnterNetns inClient(m_lab.client.Path());
        for (int round = 0; round < 20; ++round) {
            replacements.push_back(std::make_unique<platform::NftInterceptionRules>());
            std::string diagnostic;
            ASSERT_FALSE(replacements.back()->Open(diagnostic)) << diagnostic;
        }
    }

    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    const uint64_t before = Direct();
    const auto tunnelledBefore = m_tcp[1]->Peers().size();
    StartSender();
    for (int round = 0; round < 5; ++round) {
        std::this_thread::sleep_for(100ms);
        Stop(provider);
        std::this_thread::sleep_for(50ms);
        ASSERT_FALSE(Start(provider));
    }
    // As a killed agent's next start replaces its rules: a new connection each time.
    auto settings = provider.MakeSettings(true, 0);
    for (int round = 0; round < 20; ++round) {
        EnterNetns inClient(m_lab.client.Path());
        settings.tcpPort = static_cast<uint16_t>(40000 + round);
        std::string diagnostic;
        ASSERT_FALSE(replacements[static_cast<std::size_t>(round)]->Apply(settings, diagnostic)) << diagnostic;
        replacements[static_cast<std::size_t>(round)].reset();
        std::this_thread::sleep_for(5ms);
    }
    Stop(provider);
    std::this_thread::sleep_for(100ms);
    StopSender();
    // Retried SYNs of connections made while nothing listened reach the started agent's listeners.
    EXPECT_GT(m_sent.load(), 200);
    EXPECT_GT(m_tcp[1]->Peers().size(), tunnelledBefore) << "no connection was tunnelled";
    EXPECT_EQ(Direct(), before) << "packets left directly across the stops, starts and replacements";
    const auto peers = m_tcp[1]->Peers();
    for (auto peer = peers.begin() + static_cast<std::ptrdiff_t>(tunnelledBefore); peer != peers.end(); ++peer)
        EXPECT_EQ(*peer, NetnsLab::kTunnel);
}

}  // namespace
}  // namespace veyra::provider
