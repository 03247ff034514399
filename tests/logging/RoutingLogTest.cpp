#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "logging/RoutingLog.h"

namespace veyra::logging {
namespace {

using test::LocalTimePoint;
using test::ReadAll;
using test::ReadLines;
using test::ScopedTimeZone;
using test::TempDir;
using test::TraceCapture;

namespace fs = std::filesystem;

constexpr const char* kTime = "2025-03-15 14:02:33";

class RoutingLogTest : public ::testing::Test {
protected:
    void SetUp() override { CloseRouteLog(); }
    void TearDown() override { CloseRouteLog(); }

    // 23:30 local on the 15th is already the 16th in UTC: the file takes the local date.
    fs::path Open() {
        OpenRouteLog(m_dir.Path().string(), LocalTimePoint(2025, 3, 15, 23, 30, 0));
        return m_dir.Path() / "veyr-agent-routing-20250315.log";
    }

    ScopedTimeZone m_zone{"MST7"};
    TempDir m_dir;
    TraceCapture m_trace;
};

TEST_F(RoutingLogTest, OffWritesNothing) {
    EXPECT_FALSE(IsRouteLogOpen());
    LogFlowReceived(kTime, "TCP", 1, "10.0.0.1", 443, "/usr/bin/curl");
    LogFlowRouted(kTime, "TCP", 1, "10.0.0.1", 443, 1, 2);
    LogDomainResolved(kTime, "example.com", {"10.0.0.1"});
    CloseRouteLog();  // nothing open: nothing happens
    EXPECT_TRUE(fs::is_empty(m_dir.Path()));
    EXPECT_TRUE(m_trace.Sink().Lines().empty());
}

TEST_F(RoutingLogTest, LineTexts) {
    const fs::path file = Open();
    EXPECT_TRUE(IsRouteLogOpen());
    LogFlowReceived(kTime, "TCP", 42, "10.0.0.1", 443, "/usr/bin/curl");
    LogFlowReceived(kTime, "UDP", 18446744073709551615ull, "2001:db8::1", 53, "pid(123)");
    for (int decision : {1, 2, 3, 0, 7}) LogFlowRouted(kTime, "TCP", 42, "10.0.0.1", 443, decision, 5);
    LogFlowRouted(kTime, "TCP", 42, "10.0.0.1", 443, 1, 99);  // reason 99: no line
    LogDomainResolved(kTime, "example.com", {"93.184.216.34", "2606:2800:220:1::", "10.1.2.3"});
    LogDomainResolved(kTime, "none.example", {});
    CloseRouteLog();
    EXPECT_FALSE(IsRouteLogOpen());

    const std::string expected =
        "2025-03-15 14:02:33 TCP Flow 42 (10.0.0.1:443) from /usr/bin/curl received\n"
        "2025-03-15 14:02:33 UDP Flow 18446744073709551615 (2001:db8::1:53) from pid(123) received\n"
        "2025-03-15 14:02:33 TCP Flow 42 (10.0.0.1:443) sent via tunnel (R5)\n"
        "2025-03-15 14:02:33 TCP Flow 42 (10.0.0.1:443) sent direct (R5)\n"
        "2025-03-15 14:02:33 TCP Flow 42 (10.0.0.1:443) blocked (R5)\n"
        "2025-03-15 14:02:33 TCP Flow 42 (10.0.0.1:443) unknown (R5)\n"
        "2025-03-15 14:02:33 TCP Flow 42 (10.0.0.1:443) unknown (R5)\n"
        "2025-03-15 14:02:33 Domain example.com resolved to 93.184.216.34\n"
        "2025-03-15 14:02:33 Domain example.com resolved to 2606:2800:220:1::\n"
        "2025-03-15 14:02:33 Domain example.com resolved to 10.1.2.3\n";
    EXPECT_EQ(ReadAll(file), expected);

    // Traces name the routing-log unit and the function.
    const auto collecting = m_trace.Sink().LinesContaining("Collecting Routing logs at: " + file.string());
    ASSERT_EQ(collecting.size(), 1u);
    EXPECT_EQ(collecting[0].rfind("INFO (routing-log_us : RouteLogger : ", 0), 0u) << collecting[0];
    EXPECT_EQ(m_trace.Count("INFO (routing-log_us : Log : "), 10u);
    EXPECT_EQ(m_trace.Count(": RoutingLog: 2025-03-15 14:02:33 TCP Flow 42 (10.0.0.1:443) sent direct (R5)"), 1u);
    EXPECT_EQ(m_trace.Count("INFO (routing-log_us : Close : "), 1u);
}

TEST_F(RoutingLogTest, ReopeningSwitchesFilesAndAppends) {
    const fs::path first = Open();
    std::ofstream(m_dir.Path() / "veyr-agent-routing-20250316.log") << "kept from before\n";
    LogFlowRouted(kTime, "TCP", 1, "10.0.0.1", 443, 2, 5);

    OpenRouteLog(m_dir.Path().string(), LocalTimePoint(2025, 3, 16, 0, 0, 5));
    const fs::path second = m_dir.Path() / "veyr-agent-routing-20250316.log";
    EXPECT_EQ(m_trace.Count("Stopping Routing log collection"), 1u);
    LogFlowRouted(kTime, "TCP", 2, "10.0.0.2", 80, 3, 6);

    EXPECT_EQ(ReadLines(first),
              std::vector<std::string>{"2025-03-15 14:02:33 TCP Flow 1 (10.0.0.1:443) sent direct (R5)"});
    EXPECT_EQ(ReadLines(second), (std::vector<std::string>{
                                     "kept from before", "2025-03-15 14:02:33 TCP Flow 2 (10.0.0.2:80) blocked (R6)"}));
}

TEST_F(RoutingLogTest, FileIsReadableByItsOwnerOnly) {
    struct UmaskZero {
        mode_t old = ::umask(0);
        ~UmaskZero() { ::umask(old); }
    } umaskZero;
    const fs::path file = Open();
    LogFlowRouted(kTime, "TCP", 1, "10.0.0.1", 443, 2, 5);
    CloseRouteLog();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A file left readable by an earlier version is made private, its lines kept.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    Open();
    LogFlowRouted(kTime, "TCP", 2, "10.0.0.2", 443, 2, 5);
    CloseRouteLog();
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadLines(file).size(), 2u);

    // A link planted in its place is not followed.
    const fs::path target = m_dir.Path() / "target";
    std::ofstream(target) << "untouched\n";
    fs::remove(file);
    fs::create_symlink(target, file);
    Open();
    EXPECT_TRUE(IsRouteLogOpen());
    LogFlowRouted(kTime, "TCP", 3, "10.0.0.3", 443, 2, 5);
    CloseRouteLog();
    EXPECT_EQ(ReadAll(target), "untouched\n");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(RoutingLogTest, UnopenableFileLeavesASilentLogger) {
    OpenRouteLog((m_dir.Path() / "absent").string(), LocalTimePoint(2025, 3, 15, 12, 0, 0));
    EXPECT_TRUE(IsRouteLogOpen());
    LogDomainResolved(kTime, "example.com", {"10.0.0.1"});
    CloseRouteLog();
    EXPECT_FALSE(fs::exists(m_dir.Path() / "absent"));
    EXPECT_EQ(m_trace.Count("RoutingLog: "), 0u);
    EXPECT_EQ(m_trace.Count("Stopping Routing log collection"), 0u);
}

TEST_F(RoutingLogTest, LinesOfConcurrentWritersNeverMix) {
    const fs::path file = Open();
    m_trace.Sink().SetEnabled(false);
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                LogDomainResolved(kTime, "host" + std::to_string(t) + ".example",
                                  {"10.0.0." + std::to_string(i % 250)});
        });
    }
    // Reopening the same day's file while writers run must not lose the file or mix lines.
    OpenRouteLog(m_dir.Path().string(), LocalTimePoint(2025, 3, 15, 23, 45, 0));
    for (auto& thread : threads) thread.join();
    CloseRouteLog();

    const auto lines = ReadLines(file);
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& line : lines) {
        EXPECT_EQ(line.rfind("2025-03-15 14:02:33 Domain host", 0), 0u) << line;
        EXPECT_NE(line.find(".example resolved to 10.0.0."), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace veyra::logging
