// The system log's socket: one connection for all lines, lines in the form syslog(3) writes, no
// connection tried per line (or per question whether it can be reached) while the socket is missing,
// and a new connection after the log service went away and came back. A reader that does not read
// holds no tracing thread up: what does not fit the queue is dropped and counted, the count arrives
// once the reader reads again, and a stop with such a reader still ends.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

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
    // The next line, waiting for it at most 5 s (empty then).
    std::string Receive() { return ReceiveFlags(0); }
    // The next line that is already there (empty if none is).
    std::string ReceiveNow() { return ReceiveFlags(MSG_DONTWAIT); }

private:
    std::string ReceiveFlags(int flags) {
        char buffer[8192];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, flags);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

    fs::path m_path;
    int m_fd = -1;
};

// "(N log messages dropped" in a line: N, or -1 for a line of another kind.
long long DroppedCount(const std::string& line) {
    const auto at = line.find("): (");
    if (at == std::string::npos) return -1;
    unsigned long long count = 0;
    char tail[32] = {};
    if (std::sscanf(line.c_str() + at + 4, "%llu log messages dropped%31[^\n]", &count, tail) != 2) return -1;
    return static_cast<long long>(count);
}

// The writer and the number of a line "t<writer> n<number>", false for a line of another kind.
bool BurstLine(const std::string& line, int& writer, int& number) {
    const auto at = line.find("): t");
    return at != std::string::npos && std::sscanf(line.c_str() + at + 3, "t%d n%d", &writer, &number) == 2;
}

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

TEST_F(SyslogSocketTest, ABurstWhileTheReaderDoesNotReadReturnsAndTheDroppedLinesAreCounted) {
    const fs::path path = TempSocketPath("stuck");
    LogReceiver receiver(path);
    constexpr std::size_t kBound = 64;
    constexpr int kWriters = 4;
    constexpr int kLinesEach = 500;  // together far more than the kernel holds for a reader
    SyslogSystemLog log(path.string(), kBound);
    // Nothing reads while the writers run: a call that waited for the reader would never return.
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([&log, t] {
            for (int i = 0; i < kLinesEach; ++i) {
                const std::string message = "t" + std::to_string(t) + " n" + std::to_string(i);
                log.WriteTraceLine("INFO", "File.cpp", "Burst", i, message.c_str());
            }
        });
    }
    for (auto& writer : writers) writer.join();

    // Now the reader reads: every line either arrives, in its writer's order, or is in a count.
    std::map<int, int> lastOfWriter;
    long long arrived = 0;
    long long dropped = 0;
    long long countLines = 0;
    while (arrived + dropped < kWriters * kLinesEach) {
        const std::string line = receiver.Receive();
        ASSERT_FALSE(line.empty()) << "stopped after " << arrived << " lines and " << dropped << " dropped";
        ASSERT_EQ(line.rfind("<13>", 0), 0u) << line;
        int writer = -1;
        int number = -1;
        if (BurstLine(line, writer, number)) {
            const auto last = lastOfWriter.find(writer);
            if (last != lastOfWriter.end()) {
                EXPECT_GT(number, last->second) << line;
            }
            lastOfWriter[writer] = number;
            ++arrived;
            continue;
        }
        const long long count = DroppedCount(line);
        ASSERT_GT(count, 0) << line;
        EXPECT_NE(line.find("WARNING ("), std::string::npos) << line;
        dropped += count;
        ++countLines;
    }
    EXPECT_EQ(arrived + dropped, kWriters * kLinesEach);
    // The queue was full (the kernel holds a few more for the reader), and the lines beyond it went.
    EXPECT_GE(arrived, static_cast<long long>(kBound));
    EXPECT_GT(dropped, 0);
    EXPECT_GE(countLines, 1);

    // The reader keeps up again: the next line comes as it is, with no count before it.
    log.WriteTraceLine("INFO", "File.cpp", "Function", 1, "after the burst");
    const std::string next = receiver.Receive();
    EXPECT_NE(next.find("): after the burst\n"), std::string::npos) << next;
}

TEST_F(SyslogSocketTest, AReaderThatStoppedReadingAndWentAwayIsReplacedByOneThatReads) {
    const fs::path path = TempSocketPath("replaced");
    SyslogSystemLog log(path.string(), 16);
    {
        LogReceiver stuck(path);
        for (int i = 0; i < 200; ++i) log.WriteTraceLine("INFO", "File.cpp", "Function", i, "never read");
    }
    LogReceiver reader(path);
    // The writer waits for room at the old socket; its going wakes the writer, whose next send fails
    // and connects again (at once, or after the retry interval if the new socket was not there yet).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(log.ConnectAttempts() >= 2u && log.Reachable()) && std::chrono::steady_clock::now() < deadline) {
        log.WriteTraceLine("INFO", "File.cpp", "Function", 2, "probe");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(log.ConnectAttempts(), 2u);
    log.WriteTraceLine("INFO", "File.cpp", "Function", 3, "read at last");
    // Lines still queued for the old socket may come first.
    std::string line;
    for (int i = 0; i < 1000 && line.find("): read at last\n") == std::string::npos; ++i) {
        line = reader.Receive();
        ASSERT_FALSE(line.empty());
    }
    EXPECT_NE(line.find("): read at last\n"), std::string::npos) << line;
}

TEST_F(SyslogSocketTest, AStopWithAReaderThatDoesNotReadEnds) {
    const fs::path path = TempSocketPath("stop");
    LogReceiver stuck(path);
    constexpr int kLines = 2000;  // far more than the kernel holds for a reader
    {
        SyslogSystemLog log(path.string(), 32);
        for (int i = 0; i < kLines; ++i) log.WriteTraceLine("INFO", "File.cpp", "Function", i, "pending");
        EXPECT_TRUE(log.Reachable());
        log.Shutdown(std::chrono::milliseconds(50));
        // Stopped: nothing is taken any more, and nothing waits.
        EXPECT_FALSE(log.Reachable());
        log.WriteTraceLine("INFO", "File.cpp", "Function", 1, "after the stop");
    }
    // The lines the kernel held are there; those still queued went with the log.
    int held = 0;
    for (std::string line = stuck.ReceiveNow(); !line.empty(); line = stuck.ReceiveNow()) {
        // (A count may be among them: while the writer still sent, room came now and then.)
        if (DroppedCount(line) > 0) continue;
        EXPECT_NE(line.find("): pending\n"), std::string::npos) << line;
        ++held;
    }
    EXPECT_GT(held, 0);
    EXPECT_LT(held, kLines);
}

TEST_F(SyslogSocketTest, LinesQueuedBeforeTheStopReachAReaderThatReads) {
    const fs::path path = TempSocketPath("flush");
    LogReceiver receiver(path);
    constexpr int kLines = 300;
    std::vector<std::string> lines;
    std::thread reader([&] {
        while (lines.size() < static_cast<std::size_t>(kLines)) {
            std::string line = receiver.Receive();
            if (line.empty()) return;
            lines.push_back(std::move(line));
        }
    });
    {
        SyslogSystemLog log(path.string());
        for (int i = 0; i < kLines; ++i) log.WriteTraceLine("INFO", "File.cpp", "Flush", i, "queued");
        // A bound far above what the lines need on a loaded machine: the stop waits for them.
        log.Shutdown(std::chrono::seconds(30));
    }
    reader.join();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i)
        EXPECT_NE(lines[i].find("(File.cpp : Flush : " + std::to_string(i) + "): queued\n"), std::string::npos)
            << lines[i];
}

}  // namespace
}  // namespace veyra::platform
