/*
 * Builds the two-namespace network the tests run in, with the process helpers that drive it.
 * NetnsLab's constructor wires the namespaces step by step and gives up at the first failed step
 * it checks, so Ok() has to be asked before the lab is used. A relay thread then moves packets
 * between the two tunnel devices until the destructor wakes it through a pipe. Commands reach the
 * client side through InClient and RunCapture, while EnterNetns moves the calling thread itself,
 * for sockets and devices that must be opened inside a namespace.
 */
#pragma once
// A client and a server network namespace joined by a veth pair, a tunnel device pair (one in
// each namespace, with a relay copying packets between them in place of the tunnel), and small
// servers in the server namespace that tell each client which address they saw. Everything is
// removed when the lab goes, also when a test fails.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/TunDevice.h"
#include "util/netchange_us/NetnsTestSupport.h"

namespace veyra::test {

// Runs a program and returns its standard output (stderr dropped); status receives the exit code.
inline std::string RunCapture(const std::vector<std::string>& argv, int& status) {
    int pipes[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; dup2 gives the child
    // a standard output without that flag. A stray copy of the write end would hold back the end
    // of file the read loop waits for.
    if (::pipe2(pipes, O_CLOEXEC) != 0) return {};
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipes[1]);
    std::string out;
    // The output is read to its end before the child is waited for: waiting first would hang both
    // sides once the child had filled the pipe.
    if (spawned == 0) {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(pipes[0], buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<std::size_t>(got));
        int raw = 0;
        while (waitpid(pid, &raw, 0) < 0) {
        }
        // A child ended by a signal has no exit code and gives -1, the same as one that could not
        // be started.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    } else {
        status = -1;
    }
    ::close(pipes[0]);
    return out;
}

// A server program run in the background (output dropped) until the guard goes; ready once the
// namespace lists its TCP listener on port.
class BackgroundServer {
public:
    // The program starts in the calling thread's namespace; netns only says where the listener is
    // looked for, so argv must enter it itself or the caller must already be there.
    BackgroundServer(std::vector<std::string> argv, const std::string& netns, uint16_t port) {
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The trailing space ends the number: port 80 looks for ":80 " and does not match a
        // listener on 8080.
        const std::string listening = ":" + std::to_string(port) + " ";
        // At most 100 looks with 50 ms between them, so about five seconds plus the run time of
        // ss; after that Ready() stays false.
        for (int i = 0; i < 100 && m_pid > 0 && !m_ready; ++i) {
            int status = 0;
            m_ready =
                RunCapture({"ip", "netns", "exec", netns, "ss", "-ltnH"}, status).find(listening) != std::string::npos;
            if (!m_ready) ::usleep(50000);
        }
    }
    ~BackgroundServer() {
        // A failed start leaves -1 here, and kill with -1 would signal every process the test is
        // allowed to signal.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    BackgroundServer(const BackgroundServer&) = delete;
    BackgroundServer& operator=(const BackgroundServer&) = delete;
    bool Ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

// Enters a namespace for the calling thread until the guard goes.
class EnterNetns {
public:
    explicit EnterNetns(const std::string& path) {
        // The way back is opened before the switch. A network namespace belongs to a thread, hence
        // thread-self: plain self would name the main thread's.
        m_back = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Only this thread moves. A socket made while the guard lives keeps this namespace, and a
        // thread started meanwhile inherits it, so both stay here after the guard goes.
        m_ok = m_back >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~EnterNetns() {
        if (m_back >= 0) {
            (void)::setns(m_back, CLONE_NEWNET);
            ::close(m_back);
        }
    }
    EnterNetns(const EnterNetns&) = delete;
    EnterNetns& operator=(const EnterNetns&) = delete;
    bool Ok() const { return m_ok; }

private:
    int m_back = -1;
    bool m_ok = false;
};

class NetnsLab {
public:
    static constexpr const char* kClient = "10.231.0.1";
    static constexpr const char* kServer = "10.231.0.2";
    static constexpr const char* kTunnel = "10.4.0.102";

    // The server's address with one of its ports.
    static sockaddr_in ServerAddress(uint16_t port) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        ::inet_pton(AF_INET, kServer, &server.sin_addr);
        return server;
    }

    NetnsLab() : client("tproxy-c"), server("tproxy-s") {
        static std::atomic<int> counter{0};
        // Device names may have 15 characters at most, hence the shortened process id: 123456 with
        // counter 0 gives "vtpt23456x0", 11 characters. The counter keeps labs of one process
        // apart.
        const std::string n = std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
        clientTun = "vtpt" + n;
        // The chain stops at the first command that fails. Order matters: vtpc needs its address
        // and must be up before the default route through the server can be added.
        m_ok = client.Ok() && server.Ok() && client.DisableIpv6() && server.DisableIpv6() &&
               client.Ip({"link", "add", "vtpc", "type", "veth", "peer", "name", "vtps", "netns", server.Name()}) &&
               client.Ip({"addr", "add", std::string(kClient) + "/24", "dev", "vtpc"}) &&
               client.Ip({"link", "set", "vtpc", "up"}) && client.Ip({"link", "set", "lo", "up"}) &&
               client.Ip({"route", "add", "default", "via", kServer}) &&
               server.Ip({"addr", "add", std::string(kServer) + "/24", "dev", "vtps"}) &&
               server.Ip({"link", "set", "vtps", "up"}) && server.Ip({"link", "set", "lo", "up"});
        if (!m_ok) return;
        for (const auto* key : {"net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0"}) {
            RunCommand({"ip", "netns", "exec", client.Name(), "sysctl", "-qw", key});
            RunCommand({"ip", "netns", "exec", server.Name(), "sysctl", "-qw", key});
        }
        // The tunnel stand-in: a device on each side, packets copied between them.
        {
            EnterNetns inClient(client.Path());
            m_clientFd = inClient.Ok() ? OpenTun(clientTun) : -1;
        }
        {
            EnterNetns inServer(server.Path());
            m_serverFd = inServer.Ok() ? OpenTun("vtptsrv") : -1;
        }
        m_ok = m_clientFd >= 0 && m_serverFd >= 0 &&
               client.Ip({"addr", "add", std::string(kTunnel) + "/32", "dev", clientTun}) &&
               client.Ip({"link", "set", clientTun, "up"}) && server.Ip({"link", "set", "vtptsrv", "up"}) &&
               server.Ip({"route", "add", std::string(kTunnel) + "/32", "dev", "vtptsrv"});
        if (!m_ok) return;
        RunCommand(
            {"ip", "netns", "exec", client.Name(), "sysctl", "-qw", "net.ipv4.conf." + clientTun + ".rp_filter=0"});
        ::pipe2(m_wake, O_CLOEXEC);
        m_relay = std::thread([this] { Relay(); });
    }
    ~NetnsLab() {
        // The relay polls without a time limit, so only the byte in the pipe ends it. It is joined
        // before its descriptors are closed, lest it work on reused numbers.
        if (m_relay.joinable()) {
            (void)::write(m_wake[1], "x", 1);
            m_relay.join();
        }
        for (int fd : {m_clientFd, m_serverFd, m_wake[0], m_wake[1]})
            if (fd >= 0) ::close(fd);
    }
    NetnsLab(const NetnsLab&) = delete;
    NetnsLab& operator=(const NetnsLab&) = delete;

    bool Ok() const { return m_ok; }
    uint64_t TunnelPackets() const { return m_packets; }
    // While cut, the tunnel stand-in carries nothing (packets are read and dropped), as a tunnel
    // whose datapod has died.
    void CutTunnel(bool cut) { m_cut = cut; }
    // ip replaces itself with the given program, so status is that program's own exit code once
    // the namespace was entered.
    std::string InClient(std::vector<std::string> argv, int& status) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", client.Name()});
        return RunCapture(argv, status);
    }

    // Members are destroyed after the destructor's body, so the namespaces outlast the relay that
    // works on their devices.
    ScopedNetns client;
    ScopedNetns server;
    std::string clientTun;

private:
    void Relay() {
        pollfd fds[3] = {{m_clientFd, POLLIN, 0}, {m_serverFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        uint8_t packet[65536];
        for (;;) {
            if (::poll(fds, 3, -1) < 0) continue;
            if (fds[2].revents != 0) return;
            for (int side = 0; side < 2; ++side) {
                // Input that is still waiting is read first; a device with only an error left is
                // taken out, since poll skips negative descriptors and would otherwise return at
                // once for ever.
                if ((fds[side].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[side].revents & POLLIN) == 0) {
                    fds[side].fd = -1;
                    continue;
                }
                if ((fds[side].revents & POLLIN) == 0) continue;
                const ssize_t got = ::read(fds[side].fd, packet, sizeof(packet));
                // A device that was deleted answers nothing more: no longer looked at.
                if (got < 0 && errno != EAGAIN && errno != EINTR) fds[side].fd = -1;
                if (got <= 0 || m_cut) continue;
                // Counts packets of both directions, and none that were dropped while the tunnel
                // was cut.
                ++m_packets;
                (void)::write(fds[1 - side].fd, packet, static_cast<std::size_t>(got));
            }
        }
    }

    bool m_ok = false;
    int m_clientFd = -1;
    int m_serverFd = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<uint64_t> m_packets{0};
    std::atomic<bool> m_cut{false};
    std::thread m_relay;
};

}  // namespace veyra::test
