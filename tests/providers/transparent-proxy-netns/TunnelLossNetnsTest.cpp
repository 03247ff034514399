// Relayed downloads when their tunnel goes: the application's connection is reset at once (not
// left waiting for the relay's keepalive), and at a stop the far end gets the reset while the
// tunnel still carries it (no server socket left established).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ProxyNetnsFixture.h"

namespace veyra::provider {
namespace {

using veyra::test::EnterNetns;
using veyra::test::NetnsLab;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kTunnelledDownload = 8012, kDirectDownload = 8011;

// A server that sends every connection it accepts 16 KiB every 20 ms until the connection ends.
class DownloadServer {
public:
    // Binds in the calling thread's namespace.
    explicit DownloadServer(uint16_t port) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(port);
        ::inet_pton(AF_INET, NetnsLab::kServer, &bound.sin_addr);
        m_ok = ::bind(m_listener, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) == 0 &&
               ::listen(m_listener, 256) == 0;
        if (m_ok) m_thread = std::thread([this] { Run(); });
    }
    ~DownloadServer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        for (int fd : m_accepted) ::close(fd);
        if (m_listener >= 0) ::close(m_listener);
    }
    bool Ok() const { return m_ok; }
    // The kernel's state of each accepted connection (TCP_ESTABLISHED, TCP_CLOSE_WAIT, TCP_CLOSE ...).
    std::vector<int> States() {
        std::lock_guard lock(m_mutex);
        std::vector<int> states;
        for (int fd : m_accepted) {
            tcp_info info{};
            socklen_t size = sizeof(info);
            states.push_back(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 ? info.tcpi_state : -1);
        }
        return states;
    }
    std::size_t Accepted() {
        std::lock_guard lock(m_mutex);
        return m_accepted.size();
    }

private:
    void Run() {
        std::vector<char> chunk(16384, 'd');
        while (!m_stop) {
            pollfd ready{m_listener, POLLIN, 0};
            if (::poll(&ready, 1, 20) == 1) {
                const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                std::lock_guard lock(m_mutex);
                if (fd >= 0) m_accepted.push_back(fd);
            }
            std::lock_guard lock(m_mutex);
            for (int fd : m_accepted) (void)::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }

    int m_listener = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<int> m_accepted;
    std::thread m_thread;
};

// How a client's download ended: still running, by a reset, or by a clean end.
enum class Ending { eRunning, eReset, eEnded };

// Reads what arrives until the download ends or the time is up.
Ending ReadUntilEnd(int fd, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    std::vector<char> buffer(65536);
    while (Clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (::poll(&ready, 1, static_cast<int>(std::max<int64_t>(1, left))) != 1) continue;
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0 || (got < 0 && errno == EAGAIN)) continue;
        return got == 0 ? Ending::eEnded : Ending::eReset;
    }
    return Ending::eRunning;
}

class TunnelLossNetnsTest : public test::ProxyNetnsFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_lab.Ok()) << "lab set-up failed";
        {
            EnterNetns inServer(m_lab.server.Path());
            ASSERT_TRUE(inServer.Ok());
            m_tunnelled = std::make_unique<DownloadServer>(kTunnelledDownload);
            m_direct = std::make_unique<DownloadServer>(kDirectDownload);
        }
        ASSERT_TRUE(m_tunnelled->Ok() && m_direct->Ok());
        m_bridge.Decide(kTunnelledDownload, test::Decision(config::eActionCapture));
        m_bridge.Decide(kDirectDownload, test::Decision(config::eActionPassthru));
    }
    void TearDown() override {
        for (int fd : m_clients) ::close(fd);
    }

    // A download from the client namespace, under way once its first bytes arrived.
    int Download(uint16_t port) {
        EnterNetns inClient(m_lab.client.Path());
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        ::inet_pton(AF_INET, NetnsLab::kServer, &server.sin_addr);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        m_clients.push_back(fd);
        char first[1];
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 5000) != 1 || ::recv(fd, first, 1, 0) != 1) return -1;
        return fd;
    }
    // The client namespace's TCP sockets in a state (for "fin-wait-1": FINs no one acknowledges).
    std::size_t ClientSockets(const std::string& state) {
        int status = 0;
        const std::string out = m_lab.InClient({"ss", "-tanH", "state", state}, status);
        return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    }

    std::unique_ptr<DownloadServer> m_tunnelled;
    std::unique_ptr<DownloadServer> m_direct;
    std::vector<int> m_clients;
};

// However the tunnel goes (torn down, or its device deleted), a tunnelled download is reset on the
// application's side within 2 s, and a direct one goes on. One lab per case: one deletes the device.
class TunnelLossCaseTest : public TunnelLossNetnsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TunnelLossCaseTest, TunnelledDownloadIsResetWithinTwoSecondsOfItsTunnelsLoss) {
    const std::string loss = GetParam();
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    const int tunnelled = Download(kTunnelledDownload);
    const int direct = Download(kDirectDownload);
    ASSERT_GE(tunnelled, 0);
    ASSERT_GE(direct, 0);
    ASSERT_EQ(ReadUntilEnd(tunnelled, std::chrono::milliseconds(300)), Ending::eRunning);

    const auto lost = Clock::now();
    m_lab.CutTunnel(true);
    if (loss == "TornDown") {
        EXPECT_EQ(provider.ResetTunnelledFlows(std::nullopt), 1u);
    } else {
        int status = -1;
        (void)m_lab.InClient({"ip", "link", "delete", m_lab.clientTun}, status);
        ASSERT_EQ(status, 0) << "the tunnel device could not be deleted";
    }
    EXPECT_EQ(ReadUntilEnd(tunnelled, std::chrono::seconds(2)), Ending::eReset)
        << "the application still waits on a download its tunnel can no longer carry";
    EXPECT_LT(Clock::now() - lost, std::chrono::seconds(2));
    EXPECT_EQ(ReadUntilEnd(direct, std::chrono::milliseconds(300)), Ending::eRunning)
        << "a direct download was ended with the tunnel";
    // The relay's own connection was reset too: no FIN left to retransmit into the tunnel.
    EXPECT_EQ(ClientSockets("fin-wait-1"), 0u);
    Stop(provider);
}

INSTANTIATE_TEST_SUITE_P(Losses, TunnelLossCaseTest, ::testing::Values("TornDown", "DeviceDeleted"));

// A tunnel of one user's flows resets that user's relays alone.
TEST_F(TunnelLossNetnsTest, TunnelOfOneUserResetsThatUsersFlowsAlone) {
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    const int mine = Download(kTunnelledDownload);  // the test's own user: root
    ASSERT_GE(mine, 0);
    EXPECT_EQ(provider.ResetTunnelledFlows(uint32_t{4711}), 0u);
    EXPECT_EQ(ReadUntilEnd(mine, std::chrono::milliseconds(500)), Ending::eRunning);
    EXPECT_EQ(provider.ResetTunnelledFlows(uint32_t{0}), 1u);
    EXPECT_EQ(ReadUntilEnd(mine, std::chrono::seconds(2)), Ending::eReset);
    Stop(provider);
}

// At a stop the relays are reset while the tunnel still carries the resets (as the agent's stop
// does before it closes its tunnels): after the tunnel has gone no server keeps a connection
// established, nor half-closed.
TEST_F(TunnelLossNetnsTest, CleanStopLeavesNoHalfOpenFarEnd) {
    constexpr std::size_t kDownloads = 40;
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    std::vector<int> downloads;
    for (std::size_t i = 0; i < kDownloads; ++i) {
        downloads.push_back(Download(kTunnelledDownload));
        ASSERT_GE(downloads.back(), 0);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (m_tunnelled->Accepted() < kDownloads && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(m_tunnelled->Accepted(), kDownloads);

    EXPECT_EQ(provider.ResetTunnelledFlows(std::nullopt), kDownloads);
    // The short moment the stop gives the tunnel, then the tunnel goes before the proxy stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    m_lab.CutTunnel(true);
    Stop(provider);
    for (int fd : downloads) EXPECT_EQ(ReadUntilEnd(fd, std::chrono::seconds(1)), Ending::eReset);

    std::size_t established = 0, halfClosed = 0;
    for (int state : m_tunnelled->States()) {
        established += state == TCP_ESTABLISHED;
        halfClosed += state == TCP_CLOSE_WAIT;
    }
    EXPECT_EQ(established, 0u) << "servers keep connections the agent no longer relays";
    EXPECT_EQ(halfClosed, 0u);
    EXPECT_EQ(ClientSockets("fin-wait-1"), 0u);
}

}  // namespace
}  // namespace veyra::provider
