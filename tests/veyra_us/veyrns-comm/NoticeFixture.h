/*
 * Runs the notice server and the proxy as child processes, and records what the client under test
 * reports and schedules. SetUp makes a scratch directory with certificates, which the later
 * helpers rely on. StartRig then starts the server, starts the proxy and builds client settings
 * from both ports. The test and its children exchange data through files in that directory:
 * messages go in through one, while request headers and the proxy's log come back through others.
 * The sink and the timer may be called from client threads, so they guard their records with a
 * mutex and wake waiting tests through a condition variable.
 */
#pragma once
// Processes and certificates for the block-notification client tests: a TLS websocket notice
// server (python3-websockets) with a CA made at test time, behind a CONNECT proxy on loopback (of a
// network namespace of the test when run as root).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "veyra_us/veyrns-comm/VeyrNSComm.h"

namespace veyra::veyrns::test {

// A child process whose first output line is read (a port).
class Child {
public:
    // The program path in argv[0] must be absolute, as execv doesn't search PATH. With readPort
    // the constructor blocks until the child prints a line or closes its output.
    Child(const std::vector<std::string>& argv, bool readPort) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> args;
            // execv takes pointers to non-const char but doesn't write to the strings.
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
            // that fork copied from the test program.
            _exit(127);
        }
        // Without this close the parent would itself keep the pipe open, and a child that dies
        // before printing would never give end of file.
        close(fds[1]);
        if (readPort) {
            std::string line;
            char c;
            while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
            // Port 0 means that the child ended its output without printing anything; StartServer
            // checks for it.
            port = line.empty() ? 0 : std::stoi(line);
        }
        close(fds[0]);
    }
    ~Child() {
        // m_pid is -1 after a failed fork, and kill(-1, ...) would signal every process the caller
        // is allowed to signal.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // A copy would signal and wait for the same process a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    int port = 0;

private:
    pid_t m_pid = -1;
};

// Returns the wait status from system, not the exit code: a command that exits with 1 gives 256.
// Callers therefore compare with 0 only. The redirection covers just the last command of a list.
inline int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Binds to port 0 of the loopback address, so the kernel picks an unused port, and reads the
// choice back. The socket is closed again so that the caller's program can bind the port; nothing
// reserves it in between.
inline int FreePort(bool v6 = false) {
    int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage storage{};
    socklen_t length;
    // The length must fit the address family: bind gets it as the size of the address, and
    // getsockname as the room available.
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        length = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(*a);
    }
    bind(s, reinterpret_cast<sockaddr*>(&storage), length);
    getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length);
    const int port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    close(s);
    return port;
}

// NotifyUser fills this by position, so the order of the fields must match its arguments.
struct Notice {
    std::string title, message, url, user;
};

class RecordingSink : public BlockNotificationSink {
public:
    void NotifyUser(const std::string& title, const std::string& message, const std::string& url,
                    const std::string& user) override {
        std::lock_guard guard(m_lock);
        notices.push_back({title, message, url, user});
        m_changed.notify_all();
    }
    // Counts all notices since the sink was made, not just new ones: after two notices WaitFor(2)
    // returns at once and WaitFor(3) waits for another. False means the time ran out.
    bool WaitFor(size_t count, std::chrono::seconds timeout) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, timeout, [&] { return notices.size() >= count; });
    }
    // Returns a copy, because client threads may still add notices while the test looks at them.
    std::vector<Notice> Snapshot() {
        std::lock_guard guard(m_lock);
        return notices;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Notice> notices;
};

// Records every scheduled reconnect; Fire runs the last one.
class FakeTimer : public ReconnectTimer {
public:
    // A new task replaces the pending one, while the delays accumulate. Nothing runs until the
    // test calls Fire.
    void ScheduleOnce(std::chrono::seconds delay, std::function<void()> task) override {
        std::lock_guard guard(m_lock);
        delays.push_back(delay.count());
        m_task = std::move(task);
        m_changed.notify_all();
    }
    // Drops the task only; the recorded delays stay, so WaitForSchedules still counts a cancelled
    // reconnect.
    void Cancel() override {
        std::lock_guard guard(m_lock);
        m_task = nullptr;
    }
    bool WaitForSchedules(size_t count, std::chrono::seconds timeout) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, timeout, [&] { return delays.size() >= count; });
    }
    void Fire() {
        std::function<void()> task;
        {
            std::lock_guard guard(m_lock);
            // The task is taken out under the lock but run after its release, since it may call
            // ScheduleOnce, which locks the same non-recursive mutex. Clearing m_task makes a
            // second Fire do nothing until something is scheduled again.
            task = std::move(m_task);
            m_task = nullptr;
        }
        if (task) task();
    }
    std::vector<long long> Delays() {
        std::lock_guard guard(m_lock);
        return delays;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::function<void()> m_task;
    std::vector<long long> delays;
};

class NoticeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // As root each test has a network namespace of its own (the thread's, shared by the servers
        // and the client's threads started from it); otherwise the machine's loopback is used.
        if (geteuid() == 0) {
            ASSERT_EQ(0, unshare(CLONE_NEWNET));
            ASSERT_EQ(0, Shell("ip link set lo up"));
        }
        // mkdtemp replaces the X characters in place, so it needs a writable array.
        char pattern[] = "/tmp/veyrns-test-XXXXXX";
        dir = mkdtemp(pattern);
        // A CA made now, and server certificates it signs: one for localhost, one for another name.
        ASSERT_EQ(0, Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=TestRoot -keyout " + dir +
                           "/ca.key -out " + dir + "/ca.pem"));
        // Signs neither of the leaf certificates below, so it can serve as a trusted root that
        // doesn't match the server.
        ASSERT_EQ(0, Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=OtherRoot -keyout " + dir +
                           "/other-ca.key -out " + dir + "/other-ca.pem"));
        MakeLeaf("server", "localhost");
        // Issued by the same CA as "server"; only the host name fails to match the localhost in
        // the client's address.
        MakeLeaf("wrong", "elsewhere.example");
        std::ofstream(dir + "/messages.txt") << "";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Needs ca.pem and ca.key in place. A failed ASSERT here ends only this helper, not SetUp,
    // though the test still counts as failed.
    void MakeLeaf(const std::string& name, const std::string& host) {
        ASSERT_EQ(0, Shell("openssl req -newkey rsa:2048 -nodes -subj /CN=" + host + " -keyout " + dir + "/" + name +
                           ".key -out " + dir + "/" + name + ".csr"));
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before openssl reads it.
        std::ofstream(dir + "/" + name + ".ext") << "subjectAltName=DNS:" << host << "\n";
        ASSERT_EQ(0, Shell("openssl x509 -req -days 1 -in " + dir + "/" + name + ".csr -CA " + dir + "/ca.pem -CAkey " +
                           dir + "/ca.key -CAcreateserial -extfile " + dir + "/" + name + ".ext -out " + dir + "/" +
                           name + ".pem"));
    }

    // Replaces the earlier contents rather than adding to them.
    void WriteMessages(const std::vector<std::string>& lines) {
        std::ofstream out(dir + "/messages.txt");
        for (const auto& l : lines) out << l << "\n";
    }

    std::unique_ptr<Child> StartServer(const std::string& plan, const std::string& leaf = "server") {
        auto child = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/python3",
                                     std::string(VEYRA_SOURCE_DIR) + "/tests/veyra_us/veyrns-comm/notice_server.py",
                                     dir + "/" + leaf + ".pem", dir + "/" + leaf + ".key", dir + "/headers.jsonl", plan,
                                     dir + "/messages.txt"},
            true);
        // EXPECT rather than ASSERT, which can't be used in a function that returns a value.
        EXPECT_NE(0, child->port);
        return child;
    }

    // tinyproxy on loopback (IPv4 or IPv6); its log records the CONNECT requests.
    std::unique_ptr<Child> StartTinyproxy(bool v6, int& port) {
        // tinyproxy isn't asked for its port as the notice server is, so the port is chosen
        // beforehand and written into its configuration.
        port = FreePort(v6);
        std::ofstream(dir + "/tinyproxy.conf")
            << "Port " << port << "\nListen " << (v6 ? "::1" : "127.0.0.1") << "\nTimeout 30\nLogFile \"" << dir
            << "/tinyproxy.log\"\nLogLevel Connect\nMaxClients 10\nAllow 127.0.0.1\nAllow ::1\n";
        // With -d tinyproxy stays in the foreground, so the process Child stops is the proxy
        // itself.
        auto child = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, false);
        // Tries to connect up to 50 times, 100 ms apart, about 5 seconds in all, with a new socket
        // each time. If the proxy never answers, the child is returned all the same and the test
        // fails later.
        for (int i = 0; i < 50; ++i) {
            int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
            int rc;
            if (v6) {
                sockaddr_in6 a{};
                a.sin6_family = AF_INET6;
                a.sin6_addr = in6addr_loopback;
                a.sin6_port = htons(port);
                rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            } else {
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(port);
                rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            }
            close(s);
            if (rc == 0) break;
            usleep(100000);
        }
        return child;
    }

    VeyrNSSettings Settings(int serverPort, const std::string& proxy) {
        VeyrNSSettings s;
        s.url = "wss://localhost:" + std::to_string(serverPort) + "/notify";
        s.proxy = proxy;
        s.authUser = "YWxpY2U=";
        s.userName = "alice";
        s.instanceId = "device-guid-1";
        s.agentType = "desktop";
        s.tunnelName = "Tunnel#1(pod)";
        s.trustedRootsFile = dir + "/ca.pem";
        s.attemptPause = std::chrono::milliseconds(100);
        return s;
    }

    // The notice server behind tinyproxy, and the client settings that reach it.
    struct Rig {
        std::unique_ptr<Child> server;
        std::unique_ptr<Child> proxy;
        VeyrNSSettings settings;
    };
    Rig StartRig(const std::string& plan, const std::string& leaf = "server", bool v6Proxy = false) {
        Rig rig;
        rig.server = StartServer(plan, leaf);
        int proxyPort = 0;
        rig.proxy = StartTinyproxy(v6Proxy, proxyPort);
        rig.settings = Settings(rig.server->port, (v6Proxy ? "[::1]:" : "127.0.0.1:") + std::to_string(proxyPort));
        return rig;
    }

    // A file that doesn't exist yet reads as an empty string, so this can be polled from
    // WaitUntil.
    std::string ReadFile(const std::string& name) {
        std::ifstream in(dir + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // One last check catches a condition that came true during the final sleep, and with a
        // zero timeout it is the only one.
        return condition();
    }

    std::string dir;
};

}  // namespace veyra::veyrns::test
