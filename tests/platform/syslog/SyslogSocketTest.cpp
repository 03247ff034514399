// The system log's socket: one connection for all lines, lines in the form syslog(3) writes, no
// connection tried per line (or per question whether it can be reached) while the socket is missing,
// and a new connection after the log service went away and came back.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "linux/syslog/SyslogSystemLog.h"
#include "support/TestSupport.h"

namespace veyra::platform {
namespace {

namespace fs = std::filesystem;

// A datagram socket bound at a path, as journald's /dev/log is.
class LogReceiver {
public:
    explicit LogReceiver(const fs::path& path) : m_path(path) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        fs::remove(path);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        timeval wait{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~LogReceiver() {
        ::close(m_fd);
        std::error_code ignored;
        fs::remove(m_path, ignored);
    }
    std::string Receive() {
        char buffer[8192];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

private:
    fs::path m_path;
    int m_fd = -1;
};

// The sockets of a test in a directory of its own, removed with the test (also when it fails).
class SyslogSocketTest : public ::testing::Test {
protected:
    fs::path TempSocketPath(const std::string& name) const { return m_directory.Path() / name; }

private:
    veyra::test::TempDir m_directory;
};

TEST_F(SyslogSocketTest, LinesArriveOverOneConnectionInTheSyslogForm) {
    const fs::path path = TempSocketPath("log-a");
    LogReceiver receiver(path);
    SyslogSystemLog log(path.string());
    for (int i = 0; i < 100; ++i) {
        log.WriteTraceLine("INFO", "File.cpp", "Function", i, "hello");
        const std::string line = receiver.Receive();
        ASSERT_EQ(line.rfind("<13>", 0), 0u) << line;
        const std::string tail = "INFO (File.cpp : Function : " + std::to_string(i) + "): hello\n";
        ASSERT_GE(line.size(), tail.size());
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
        EXPECT_NE(line.find(std::string(" ") + program_invocation_short_name + ": "), std::string::npos) << line;
    }
    EXPECT_EQ(log.ConnectAttempts(), 1u);
}

TEST_F(SyslogSocketTest, AMissingSocketIsNotTriedForEveryLine) {
    const fs::path path = TempSocketPath("missing");
    fs::remove(path);
    SyslogSystemLog log(path.string());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000; ++i) log.WriteTraceLine("INFO", "File.cpp", "Function", i, "dropped");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // One attempt, and one more for each second the loop took.
    EXPECT_LE(log.ConnectAttempts(), 1u + static_cast<unsigned>(seconds.count()) + 1u);

    // Once the log service is there, lines reach it again within the retry interval.
    LogReceiver receiver(path);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        log.WriteTraceLine("INFO", "File.cpp", "Function", 1, "back");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (log.ConnectAttempts() > 1u) break;
    }
    line = receiver.Receive();
    EXPECT_NE(line.find("): back\n"), std::string::npos) << line;
}

TEST_F(SyslogSocketTest, AMissingSocketIsUnreachableUntilATryFindsIt) {
    const fs::path path = TempSocketPath("later");
    fs::remove(path);
    SyslogSystemLog log(path.string());
    EXPECT_FALSE(log.Reachable());
    const unsigned tried = log.ConnectAttempts();
    // Asked again within the retry interval: no new try.
    for (int i = 0; i < 1000 && log.ConnectAttempts() == tried; ++i) EXPECT_FALSE(log.Reachable());
    EXPECT_LE(log.ConnectAttempts(), tried + 1u);
    LogReceiver receiver(path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool reachable = false;
    while (!reachable && std::chrono::steady_clock::now() < deadline) {
        reachable = log.Reachable();
        if (!reachable) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(reachable);
    log.WriteTraceLine("INFO", "File.cpp", "Function", 3, "found");
    EXPECT_NE(receiver.Receive().find("): found\n"), std::string::npos);
}

TEST_F(SyslogSocketTest, AServiceThatRestartedIsReconnectedAtOnce) {
    const fs::path path = TempSocketPath("log-b");
    SyslogSystemLog log(path.string());
    {
        LogReceiver first(path);
        log.WriteTraceLine("INFO", "File.cpp", "Function", 1, "first");
        EXPECT_NE(first.Receive().find("first"), std::string::npos);
    }
    LogReceiver second(path);
    log.WriteTraceLine("INFO", "File.cpp", "Function", 2, "second");
    EXPECT_NE(second.Receive().find("second"), std::string::npos);
    EXPECT_EQ(log.ConnectAttempts(), 2u);
}

}  // namespace
}  // namespace veyra::platform
