#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "LogTestSupport.h"
#include "logging/DiagnosticLogUS.h"
#include "logging/LogReaping.h"

namespace veyra::logging {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;
using test::ReadLines;
using test::ScopedTimeZone;
using test::TempDir;
using test::TraceCapture;
using test::WaitUntil;

namespace fs = std::filesystem;

constexpr std::chrono::sys_days kToday{std::chrono::year{2025} / 3 / 15};

std::set<std::string> FileNames(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

void Touch(const fs::path& path) { std::ofstream(path) << "x\n"; }

TEST(LogReapingTest, OutdatedFileNames) {
    const struct {
        const char* name;
        const char* prefix;
        bool outdated;
    } cases[] = {
        {"veyr-agent-log-20250315.log", "veyr-agent-log", false},
        {"veyr-agent-log-20250309.log", "veyr-agent-log", false},  // today - 6 stays
        {"veyr-agent-log-20250308.log", "veyr-agent-log", true},   // today - 7 goes
        {"veyr-agent-log-20240101.log", "veyr-agent-log", true},
        {"veyr-agent-log-20250316.log", "veyr-agent-log", false},  // a zone east of UTC after midnight
        {"VEYR-AGENT-LOG-20250301.log", "veyr-agent-log", true},   // prefix compared without case
        {"veyr-agent-log", "veyr-agent-log", true},                // the prefix alone
        {"veyr-agent-log-old.txt", "veyr-agent-log", true},        // no valid date: the epoch
        {"veyr-agent-log-20250230.log", "veyr-agent-log", true},   // no such day
        {"veyr-agent-log-2025", "veyr-agent-log", true},           // too short for a date
        {"veyr-agent-lo", "veyr-agent-log", false},
        {"my-veyr-agent-log-20200101.log", "veyr-agent-log", false},
        {"veyr-agent-routing-20250301.log", "veyr-agent-log", false},
        {"veyr-agent-routing-20250301.log", "veyr-agent-routing", true},
        {"veyr-agent-routing-20250310.log", "veyr-agent-routing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsOutdatedLogFileName(c.name, c.prefix, kToday), c.outdated) << c.name;
}

class LogReapingLogTest : public ::testing::Test {
protected:
    ScopedTimeZone m_zone{"UTC0"};
    TempDir m_dir;
    ManualClock m_clock{kToday + 12h};
    TraceCapture m_trace;
};

TEST_F(LogReapingLogTest, WriterCycleReapsDiagnosticAndRoutingFiles) {
    const std::set<std::string> kept = {"veyr-agent-log-20250309.log", "veyr-agent-routing-20250309.log", "other.txt",
                                        "my-veyr-agent-log-20200101.log", "veyr-agent-log-20250315.log"};
    const std::set<std::string> removed = {"veyr-agent-log-20250308.log", "VEYR-AGENT-LOG-20250301.log",
                                           "veyr-agent-log", "veyr-agent-log-old.txt",
                                           "veyr-agent-routing-20250301.log"};
    for (const auto& name : kept)
        if (name != "veyr-agent-log-20250315.log") Touch(m_dir.Path() / name);
    for (const auto& name : removed) Touch(m_dir.Path() / name);
    // A directory that matches cannot be removed while it has content; the others go all the same.
    fs::create_directory(m_dir.Path() / "veyr-agent-log-20000101.log");
    Touch(m_dir.Path() / "veyr-agent-log-20000101.log" / "inner");

    {
        DiagnosticLogUS log(m_dir.Path().string(), "veyr-agent-log", {m_clock.Function(), 1h});
        EXPECT_EQ(FileNames(m_dir.Path()).size(), kept.size() + removed.size() + 1);  // nothing reaped at start
        log.Log(true, "wake up");
        // The line is written in the cycle that reaps next; the stop waits for that cycle to end.
        EXPECT_TRUE(WaitUntil([&] { return ReadLines(m_dir.Path() / "veyr-agent-log-20250315.log").size() == 1; }));
    }
    std::set<std::string> expected = kept;
    expected.insert("veyr-agent-log-20000101.log");
    EXPECT_EQ(FileNames(m_dir.Path()), expected);
    EXPECT_EQ(
        m_trace.Count("Failed to delete " + (m_dir.Path() / "veyr-agent-log-20000101.log").string() + ", error: 39 - "),
        1u);
}

TEST_F(LogReapingLogTest, TodayFollowsTheInjectedClock) {
    Touch(m_dir.Path() / "veyr-agent-log-20250309.log");
    DiagnosticLogUS log(m_dir.Path().string(), "veyr-agent-log", {m_clock.Function(), 5ms});
    m_clock.Set(kToday + std::chrono::days{1} + 1h);  // 2025-03-16: the 9th is now seven days back
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(m_dir.Path() / "veyr-agent-log-20250309.log"); }));
    // The file of the creation day stays.
    EXPECT_TRUE(fs::exists(m_dir.Path() / "veyr-agent-log-20250315.log"));
}

TEST_F(LogReapingLogTest, MissingDirectoryIsTraced) {
    ReapOutdatedLogs((m_dir.Path() / "absent").string(), "veyr-agent-log", m_clock.Now());
    EXPECT_EQ(m_trace.Count("The log file path does not exist"), 1u);
}

// A writer whose file cannot be opened at creation keeps trying: on the next queued line and on every
// cycle, so the log starts working once the directory can be made.
TEST_F(LogReapingLogTest, WriterThatCannotOpenRetriesOnNextLine) {
    const fs::path blocker = m_dir.Path() / "blocker";
    Touch(blocker);  // a regular file where the parent directory should be: creation fails, even as root
    const fs::path logDir = blocker / "logs";
    const fs::path file = logDir / "veyr-agent-log-20250315.log";

    DiagnosticLogUS log(logDir.string(), "veyr-agent-log", {m_clock.Function(), 1h});
    EXPECT_EQ(m_trace.Count("Unable to create: " + logDir.string()), 1u);
    log.Log(true, "lost");
    EXPECT_TRUE(WaitUntil([&] {
        return m_trace.Count(
                   "Log file error 1 occurred after reset of log file. The following log line was "
                   "dropped: lost") == 1;
    }));

    fs::remove(blocker);
    fs::create_directory(blocker);
    log.Log(true, "kept");
    // The first line written reports the lost one.
    EXPECT_TRUE(WaitUntil([&] { return ReadLines(file).size() == 2; }));
    log.Log(true, "also kept");
    EXPECT_TRUE(WaitUntil([&] { return ReadLines(file).size() == 3; }));
    const auto lines = ReadLines(file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("[03-15-2025 12:00:00 (UTC+0:00)]: 1 diagnostic log line was lost: the log file could "
                             "not be written (error " +
                                 std::to_string(ENOTDIR) + " - ",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1], "[03-15-2025 12:00:00 (UTC+0:00)]: kept");
    EXPECT_EQ(lines[2], "[03-15-2025 12:00:00 (UTC+0:00)]: also kept");
}

// A log that cannot be opened says so on standard error with the path and the error number, once however
// often it tries again; its traces carry the error number too.
TEST_F(LogReapingLogTest, FailedOpenIsSaidOnceOnStandardError) {
    const fs::path blocker = m_dir.Path() / "blocker";
    Touch(blocker);
    const fs::path directoryTaken = m_dir.Path() / "logs";
    fs::create_directories(directoryTaken / "veyr-agent-log-20250315.log");  // a directory where the file goes
    const struct {
        fs::path directory;
        int error;
        std::string trace;
    } cases[] = {
        {blocker / "logs", ENOTDIR, "Unable to create: " + (blocker / "logs").string() + ", error: "},
        {directoryTaken, EISDIR,
         "Unable to open diagnostic log: " + (directoryTaken / "veyr-agent-log-20250315.log").string() +
             ", error: " + std::to_string(EISDIR) + " - " + std::strerror(EISDIR)},
    };
    for (const auto& c : cases) {
        const std::string file = (c.directory / "veyr-agent-log-20250315.log").string();
        testing::internal::CaptureStderr();
        {
            DiagnosticLogUS log(c.directory.string(), "veyr-agent-log", {m_clock.Function(), 2ms});
            EXPECT_TRUE(WaitUntil([&] { return m_trace.Count(c.trace) >= 3; })) << c.trace;  // tried again
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to open diagnostic log " + file + ": " +
                                                              std::strerror(c.error) + " (errno " +
                                                              std::to_string(c.error) + ")\n");
    }
}

TEST_F(LogReapingLogTest, WriterThatCannotOpenRetriesOnEveryCycle) {
    const fs::path blocker = m_dir.Path() / "blocker";
    Touch(blocker);
    const fs::path logDir = blocker / "logs";

    DiagnosticLogUS log(logDir.string(), "veyr-agent-log", {m_clock.Function(), 5ms});
    EXPECT_FALSE(fs::exists(logDir));
    fs::remove(blocker);
    fs::create_directory(blocker);
    // No line is logged: the periodic cycle opens today's file by itself.
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(logDir / "veyr-agent-log-20250315.log"); }));
}

}  // namespace
}  // namespace veyra::logging
