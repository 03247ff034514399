// Relayed downloads when their tunnel goes: the application's connection is reset at once (not
// left waiting for the relay's keepalive), and at a stop the far end gets the reset while the
// tunnel still carries it (no server socket left established).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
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

// A download of another account's (run under setpriv in the client namespace): "OPEN" once its first
// bytes came, then "reset" or "end" as soon as it ends.
const char* const kDownloadAs = R"PY(
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
s.settimeout(None)
s.recv(1)
print("OPEN", flush=True)
try:
    while s.recv(65536):
        pass
    print("end", flush=True)
except ConnectionResetError:
    print("reset", flush=True)
)PY";

class AccountDownload {
public:
    AccountDownload(const std::string& netns, uint32_t uid, uint16_t port) {
        const std::string id = std::to_string(uid);
        std::vector<std::string> argv{"ip",
                                      "netns",
                                      "exec",
                                      netns,
                                      "setpriv",
                                      "--reuid=" + id,
                                      "--regid=" + id,
                                      "--clear-groups",
                                      "/usr/bin/python3",
                                      "-c",
                                      kDownloadAs,
                                      NetnsLab::kServer,
                                      std::to_string(port)};
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        int pipes[2];
        if (::pipe2(pipes, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipes[1], STDOUT_FILENO);
        // The proxy's own sockets stay with the proxy: a copy held by the download would keep a
        // relay's socket open past its reset.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipes[1]);
        m_out = pipes[0];
    }
    ~AccountDownload() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }
    AccountDownload(const AccountDownload&) = delete;
    AccountDownload& operator=(const AccountDownload&) = delete;
    // The next line the download prints within the time; empty when none came.
    std::string NextLine(Clock::duration within) {
        const auto deadline = Clock::now() + within;
        while (m_buffered.find('\n') == std::string::npos && Clock::now() < deadline && m_out >= 0) {
            pollfd ready{m_out, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (::poll(&ready, 1, static_cast<int>(std::max<int64_t>(1, left))) != 1) continue;
            char chunk[256];
            const ssize_t got = ::read(m_out, chunk, sizeof(chunk));
            if (got <= 0) break;
            m_buffered.append(chunk, static_cast<std::size_t>(got));
        }
        const auto end = m_buffered.find('\n');
        if (end == std::string::npos) return {};
        std::string line = m_buffered.substr(0, end);
        m_buffered.erase(0, end + 1);
        return line;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffered;
};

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

// The system tunnel's end with several users at once: every account's tunnelled flows are reset
// but those of the users whose flows go through tunnels of their own; then that user's tunnel's end
// resets that user's.
TEST_F(TunnelLossNetnsTest, AResetThatKeepsAUsersFlowsLeavesThemRunning) {
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "[needs package] util-linux (setpriv) and python3";
    constexpr uint32_t kNobody = 65534;
    TransparentProxyProvider provider(Deps());
    ASSERT_FALSE(Start(provider));
    const int mine = Download(kTunnelledDownload);  // the test's own user: root
    ASSERT_GE(mine, 0);
    AccountDownload theirs(m_lab.client.Name(), kNobody, kTunnelledDownload);
    ASSERT_EQ(theirs.NextLine(std::chrono::seconds(10)), "OPEN");

    EXPECT_EQ(provider.ResetTunnelledFlows(std::nullopt, {kNobody}), 1u);
    EXPECT_EQ(ReadUntilEnd(mine, std::chrono::seconds(2)), Ending::eReset);
    EXPECT_EQ(theirs.NextLine(std::chrono::milliseconds(500)), "")
        << "the download of a user whose flows another tunnel carries was ended";

    EXPECT_EQ(provider.ResetTunnelledFlows(kNobody), 1u);
    EXPECT_EQ(theirs.NextLine(std::chrono::seconds(2)), "reset");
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
