// Runs the built veyra-sysext under a private VEYRA_ROOT: readiness, signals, exit codes and its log
// lines; and, where systemd runs, as a transient unit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/ConfigCoordinator.h"
#include "config/ConfigStore.h"
#include "fake/paths/FixedRootPathResolver.h"
#include "paths/PathResolver.h"
#include "util/preferences_us/Preferences.h"
#include "util/product_us/Product.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

class TempRoot {
public:
    TempRoot() {
        std::string pattern = (fs::temp_directory_path() / "veyra-sysext-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~TempRoot() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// The diagnostic-log files in the data directory under the root.
std::vector<fs::path> LogFiles(const fs::path& root) {
    std::vector<fs::path> files;
    const fs::path dataDir = root.string() + std::string(veyra::platform::kDataDirectory);
    std::error_code ec;
    for (fs::directory_iterator it(dataDir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("veyr-agent-log-", 0) == 0) files.push_back(it->path());
    return files;
}

std::vector<std::string> ReadLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "[MM-DD-YYYY HH:MM:SS (UTC+h:mm)]: " at the start of the line; returns the message after it, or
// nothing when the prefix does not have that shape.
std::optional<std::string> MessageAfterPrefix(const std::string& line) {
    const std::string_view head = "[00-00-0000 00:00:00 (UTC";  // '0' stands for any digit
    if (line.size() < head.size()) return std::nullopt;
    for (size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != head[i])
            return std::nullopt;
    }
    size_t pos = head.size();
    if (pos >= line.size() || (line[pos] != '+' && line[pos] != '-')) return std::nullopt;
    ++pos;
    const size_t hoursStart = pos;
    while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos]))) ++pos;
    if (pos - hoursStart < 1 || pos - hoursStart > 2) return std::nullopt;
    const std::string_view tail = ":00)]: ";
    if (line.size() < pos + tail.size()) return std::nullopt;
    for (size_t i = 0; i < tail.size(); ++i, ++pos) {
        if (tail[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[pos])) : line[pos] != tail[i])
            return std::nullopt;
    }
    return line.substr(pos);
}

bool IsLogFileName(const std::string& name) {
    const std::string prefix = "veyr-agent-log-";
    if (name.size() != prefix.size() + 12 || name.rfind(prefix, 0) != 0 || name.substr(name.size() - 4) != ".log")
        return false;
    for (size_t i = prefix.size(); i < prefix.size() + 8; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path& path) : m_path(path.string()) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_path.c_str());
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        timeval timeout{20, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~NotifySocket() { ::close(m_fd); }
    // The next message, empty after 20 s without one.
    std::string Receive() {
        char buffer[512];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    // The next message, empty when none came within the wait.
    std::string ReceiveWithin(std::chrono::milliseconds wait) {
        pollfd ready{m_fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return std::string();
        return Receive();
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
};

struct Spawned {
    pid_t pid = -1;
    int stderrFd = -1;
};

// loopbackUp false leaves the namespace's loopback device down (a machine the proxy cannot work on).
// extraEnvironment: further NAME=value entries (made by the test).
Spawned Spawn(const fs::path& root, const std::string& notifySocket = std::string(), bool loopbackUp = true,
              const std::vector<std::string>& extraEnvironment = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (entry.rfind("VEYRA_ROOT=", 0) != 0 && entry.rfind("NOTIFY_SOCKET=", 0) != 0 &&
            entry.rfind("WATCHDOG_", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("VEYRA_ROOT=" + root.string());
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    if (!notifySocket.empty()) env.push_back("NOTIFY_SOCKET=" + notifySocket);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The service runs in a network namespace of its own that has nothing but its loopback device
    // (up, as on every machine; the transparent proxy's listeners and local route need it): whatever
    // its lookup client or tunnels try, no request leaves this machine. `unshare` and the shell exec
    // the service in place, so the pid is the service's.
    std::string unshare = "/usr/bin/unshare";
    std::string netOption = "--net";
    std::string shell = "/bin/sh";
    std::string shellOption = "-c";
    std::string script = loopbackUp ? "ip link set lo up && exec \"$0\"" : "exec \"$0\"";
    std::string program = VEYRA_SYSEXT_PATH;
    char* argv[] = {unshare.data(), netOption.data(), shell.data(), shellOption.data(),
                    script.data(),  program.data(),   nullptr};
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    Spawned spawned;
    if (posix_spawn(&spawned.pid, unshare.c_str(), &actions, nullptr, argv, envp.data()) != 0) spawned.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    spawned.stderrFd = pipeFds[0];
    return spawned;
}

// Waits for the process; returns its wait status and what it wrote to standard error.
int Wait(const Spawned& spawned, std::string* errorText = nullptr) {
    std::string text;
    char buffer[1024];
    for (ssize_t n; (n = ::read(spawned.stderrFd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    ::close(spawned.stderrFd);
    int status = 0;
    ::waitpid(spawned.pid, &status, 0);
    if (errorText) *errorText = text;
    return status;
}

// The messages of the diagnostic log, in order.
std::vector<std::string> Messages(const fs::path& root) {
    std::vector<std::string> messages;
    for (const auto& file : LogFiles(root))
        for (const auto& line : ReadLines(file))
            if (auto message = MessageAfterPrefix(line)) messages.push_back(*message);
    return messages;
}

bool WaitForMessage(const fs::path& root, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& message : Messages(root))
            if (message == text) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

const std::string kShutdownLine = "Veyr Agent has completed its shutdown routine";

std::string StartLine() { return std::string("---- Starting Service (") + veyra::GetAgentVersion() + ") ----"; }

class SysextTest : public ::testing::TestWithParam<int> {};

TEST_P(SysextTest, ReadyAnswersSignalsAndStopsCleanly) {
    TempRoot root;
    NotifySocket notify(root.Path() / "notify");
    // An action written by another program: tamper protection (on without a configuration store)
    // shields it, and the service says so in its log.
    {
        veyra::platform::SetPathResolver(std::make_shared<veyra::platform::FixedRootPathResolver>(root.Path()));
        fs::create_directories(veyra::platform::DataDirectory());
        auto prefs = veyra::util::Preferences::Create(veyra::util::kVeyraAppKey);
        ASSERT_TRUE(prefs);
        prefs->SetPref(veyra::util::kVeyraAppKey, "signalAction", "startTracing");
        ASSERT_TRUE(prefs->Commit(veyra::util::kVeyraAppKey));
        veyra::platform::SetPathResolver(nullptr);
    }
    const Spawned service = Spawn(root.Path(), notify.Path());
    ASSERT_GT(service.pid, 0);
    EXPECT_EQ(notify.Receive(), "READY=1");
    ASSERT_TRUE(WaitForMessage(root.Path(), StartLine()));

    // SIGUSR1 (a reconnect) and SIGUSR2 (the actions) leave the service running.
    ASSERT_EQ(kill(service.pid, SIGUSR1), 0);
    ASSERT_EQ(kill(service.pid, SIGUSR2), 0);
    EXPECT_TRUE(WaitForMessage(root.Path(), "Option signalAction is protected - returning default"));
    EXPECT_EQ(::waitpid(service.pid, nullptr, WNOHANG), 0);

    ASSERT_EQ(kill(service.pid, GetParam()), 0);
    const int status = Wait(service);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const auto files = LogFiles(root.Path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(IsLogFileName(files[0].filename().string())) << files[0];
    const auto messages = Messages(root.Path());
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.front(), StartLine());
    EXPECT_EQ(messages.back(), kShutdownLine);
    // Reported once, and only for the shielded key that holds a value.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Option signalAction is protected - returning default"), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Option qaa is protected - returning default"), 0);
}

INSTANTIATE_TEST_SUITE_P(StopSignals, SysextTest, ::testing::Values(SIGQUIT, SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string("SIG") + sigabbrev_np(info.param);
                         });

TEST(SysextStart, FailedStartExitsNonZeroAndSaysWhy) {
    TempRoot root;
    std::ofstream(root.Path() / "file") << "x";
    const Spawned service = Spawn(root.Path() / "file");
    ASSERT_GT(service.pid, 0);
    std::string errorText;
    const int status = Wait(service, &errorText);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(errorText.find("veyra-sysext: cannot create the data directory"), std::string::npos) << errorText;
    EXPECT_NE(errorText.find("(errno 20)"), std::string::npos) << errorText;
}

// Without a loopback device the transparent proxy cannot open its listeners and local route: the
// service says so, stops what it started and exits 1 instead of running without interception.
TEST(SysextStart, ProxyThatCannotStartEndsTheServiceWithTheReason) {
    TempRoot root;
    const Spawned service = Spawn(root.Path(), std::string(), false);
    ASSERT_GT(service.pid, 0);
    std::string errorText;
    const int status = Wait(service, &errorText);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(errorText.find("veyra-sysext: cannot start the transparent proxy: "), std::string::npos) << errorText;
    EXPECT_TRUE(WaitForMessage(root.Path(), kShutdownLine));
}

TEST(SysextStart, UnwritableLogIsReportedOnStandardError) {
    TempRoot root;
    // The data directory on a read-only file system: a read-only bind mount in a mount namespace of
    // the test's own would need more than this test owns, so the log's name is taken by a folder.
    const fs::path dataDir = root.Path().string() + std::string(veyra::platform::kDataDirectory);
    fs::create_directories(dataDir);
    for (int day = -1; day <= 1; ++day) {
        const auto date = std::chrono::system_clock::now() + std::chrono::hours(24 * day);
        const std::time_t t = std::chrono::system_clock::to_time_t(date);
        std::tm local{};
        localtime_r(&t, &local);
        char name[64];
        std::strftime(name, sizeof name, "veyr-agent-log-%Y%m%d.log", &local);
        fs::create_directories(dataDir / name);
    }
    NotifySocket notify(root.Path() / "notify");
    const Spawned service = Spawn(root.Path(), notify.Path());
    ASSERT_GT(service.pid, 0);
    EXPECT_EQ(notify.Receive(), "READY=1");
    ASSERT_EQ(kill(service.pid, SIGTERM), 0);
    std::string errorText;
    const int status = Wait(service, &errorText);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(errorText.find("veyra-sysext: cannot open the diagnostic log " + dataDir.string() + "/veyr-agent-log-"),
              std::string::npos)
        << errorText;
    EXPECT_NE(errorText.find("Is a directory (errno 21)"), std::string::npos) << errorText;
}

// The stop signals are blocked before anything else runs: a SIGTERM at any moment after the program
// began ends it cleanly, never by the signal's default action.
TEST(SysextStart, EarlyStopSignalEndsCleanly) {
    for (int round = 0; round < 20; ++round) {
        TempRoot root;
        const Spawned service = Spawn(root.Path());
        ASSERT_GT(service.pid, 0);
        // Wait until the program's main thread runs with the signals blocked (exec done).
        const std::string statusPath = "/proc/" + std::to_string(service.pid) + "/status";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool blocked = false;
        while (!blocked && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(statusPath);
            std::string name;
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("Name:", 0) == 0) name = line;
                if (line.rfind("SigBlk:", 0) == 0 && name.find("veyra-sysext") != std::string::npos) {
                    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
                    blocked = (mask >> (SIGTERM - 1)) & 1u;
                }
            }
            if (!blocked) std::this_thread::yield();
        }
        ASSERT_TRUE(blocked);
        ASSERT_EQ(kill(service.pid, SIGTERM), 0);
        const int status = Wait(service);
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round << " status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
        EXPECT_TRUE(WaitForMessage(root.Path(), kShutdownLine)) << "round " << round;
    }
}

// The service's configuration is the configuration coordinator's: a configuration store whose
// customer-ID file is missing has that file restored at start (a line of the diagnostic log says so),
// and the real components (among them the connection manager) start and stop with the service.
TEST(SysextStart, RealConfigurationCoordinatorRestoresTheCustomerIdFile) {
    TempRoot root;
    NotifySocket notify(root.Path() / "notify");
    fs::path customerIdFile;
    {
        veyra::platform::SetPathResolver(std::make_shared<veyra::platform::FixedRootPathResolver>(root.Path()));
        fs::create_directories(veyra::platform::DataDirectory());
        veyra::config::ConfigCoordinator::InitializeConfigStoreWith(4711, false);
        customerIdFile = veyra::config::ConfigStore::CustomerIDFilePath();
        veyra::platform::SetPathResolver(nullptr);
    }
    ASSERT_FALSE(fs::exists(customerIdFile));
    const Spawned service = Spawn(root.Path(), notify.Path());
    ASSERT_GT(service.pid, 0);
    EXPECT_EQ(notify.Receive(), "READY=1");
    EXPECT_TRUE(WaitForMessage(root.Path(), "Warning: Customer ID restored from backup"));
    EXPECT_TRUE(fs::exists(customerIdFile));
    // The real connection manager runs: it watches the route towards the lookup host (the built-in
    // one here, which the service's private network namespace never reaches).
    EXPECT_TRUE(WaitForMessage(root.Path(), "Initial routing configuration - waiting for route to " +
                                                veyra::config::ConfigCoordinator::GetTolkHostForEnvironment("")));
    ASSERT_EQ(kill(service.pid, SIGTERM), 0);
    const int status = Wait(service);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto messages = Messages(root.Path());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), kShutdownLine);
}

// The signal action "dcmvs" has the configuration coordinator write its state dump ("cgdp.lic",
// obfuscated) into the data directory.
TEST(SysextStart, StateDumpActionWritesTheCoordinatorsObfuscatedDump) {
    TempRoot root;
    NotifySocket notify(root.Path() / "notify");
    fs::path dump;
    {
        veyra::platform::SetPathResolver(std::make_shared<veyra::platform::FixedRootPathResolver>(root.Path()));
        fs::create_directories(veyra::platform::DataDirectory());
        // Tamper protection off: the action in the preferences is honoured.
        veyra::config::ConfigCoordinator::InitializeConfigStoreWith(4711, true);
        auto prefs = veyra::util::Preferences::Create(veyra::util::kVeyraAppKey);
        ASSERT_TRUE(prefs);
        prefs->SetPref(veyra::util::kVeyraAppKey, "signalAction", "dcmvs");
        ASSERT_TRUE(prefs->Commit(veyra::util::kVeyraAppKey));
        dump = fs::path(veyra::platform::DataDirectory()) / "cgdp.lic";
        veyra::platform::SetPathResolver(nullptr);
    }
    const Spawned service = Spawn(root.Path(), notify.Path());
    ASSERT_GT(service.pid, 0);
    EXPECT_EQ(notify.Receive(), "READY=1");
    ASSERT_FALSE(fs::exists(dump));
    ASSERT_EQ(kill(service.pid, SIGUSR2), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dump) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(dump));
    EXPECT_GT(fs::exists(dump) ? fs::file_size(dump) : 0u, 0u);
    ASSERT_EQ(kill(service.pid, SIGTERM), 0);
    const int status = Wait(service);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const auto& message : Messages(root.Path()))
        EXPECT_EQ(message.find("state dump is not available"), std::string::npos) << message;
}

// Under a watchdog of 1.5 s the running service sends WATCHDOG=1 about every half second, from its
// traffic loops; stopped (SIGSTOP, as a hung agent) it sends none, and continued it sends them again.
TEST(SysextWatchdog, KeepAlivesComeWhileTheTrafficLoopsRunAndStopWhenTheyDoNot) {
    TempRoot root;
    NotifySocket notify(root.Path() / "notify");
    const Spawned service = Spawn(root.Path(), notify.Path(), true, {"WATCHDOG_USEC=1500000"});
    ASSERT_GT(service.pid, 0);
    // A failed assertion leaves no stopped service behind.
    struct Stopper {
        pid_t pid;
        ~Stopper() {
            if (pid <= 0) return;
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGTERM);
        }
    } stopper{service.pid};
    // Ready, and keep-alives from then on.
    bool ready = false;
    int keepAlives = 0;
    const auto counted = [&](std::chrono::milliseconds span) {
        int count = 0;
        const auto end = std::chrono::steady_clock::now() + span;
        for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
            const std::string message =
                notify.ReceiveWithin(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
            if (message == "READY=1") ready = true;
            if (message == "WATCHDOG=1") ++count;
        }
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready && std::chrono::steady_clock::now() < deadline) keepAlives += counted(std::chrono::milliseconds(500));
    ASSERT_TRUE(ready);
    keepAlives = counted(std::chrono::seconds(3));
    EXPECT_GE(keepAlives, 4) << "keep-alives in 3 s";
    EXPECT_LE(keepAlives, 7) << "keep-alives in 3 s (one per half second at most)";

    ASSERT_EQ(::kill(service.pid, SIGSTOP), 0);
    (void)counted(std::chrono::milliseconds(200));  // one that left before the stop took hold
    EXPECT_EQ(counted(std::chrono::seconds(3)), 0) << "keep-alives of a stopped service";
    ASSERT_EQ(::kill(service.pid, SIGCONT), 0);
    EXPECT_GE(counted(std::chrono::seconds(2)), 2) << "keep-alives after SIGCONT";

    ASSERT_EQ(::kill(service.pid, SIGTERM), 0);
    stopper.pid = -1;
    const int status = Wait(service);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// As a transient systemd unit of type notify, where systemd is the running service manager.
TEST(SysextSystemd, RunsAsTransientNotifyUnit) {
    if (!fs::exists("/run/systemd/system")) GTEST_SKIP() << "systemd is not running here: transient-unit test skipped";
    TempRoot root;
    const std::string unit = "veyra-sysext-test-" + std::to_string(::getpid());
    const std::string start = "systemd-run --unit=" + unit +
                              " --property=Type=notify --property=KillSignal=SIGTERM "
                              // A private network namespace: no request of the agent leaves this machine.
                              "--property=PrivateNetwork=yes "
                              "--setenv=VEYRA_ROOT=" +
                              root.Path().string() + " " + VEYRA_SYSEXT_PATH;
    ASSERT_EQ(std::system(start.c_str()), 0);  // returns once READY=1 arrived
    EXPECT_TRUE(WaitForMessage(root.Path(), StartLine()));
    EXPECT_EQ(std::system(("systemctl stop " + unit).c_str()), 0);
    EXPECT_TRUE(WaitForMessage(root.Path(), kShutdownLine));
    std::system(("systemctl reset-failed " + unit + " 2>/dev/null").c_str());
}

}  // namespace
