// The diagnostic log on a disk that fills up: a small tmpfs mounted by the test (needs root).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "logging/DiagnosticLogUS.h"

namespace veyra::logging {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;
using test::ReadAll;
using test::ReadLines;
using test::ScopedTimeZone;
using test::TempDir;
using test::TraceCapture;
using test::WaitUntil;

namespace fs = std::filesystem;

constexpr std::chrono::sys_days kToday{std::chrono::year{2025} / 3 / 15};
constexpr const char* kPrefix = "[03-15-2025 12:00:00 (UTC+0:00)]: ";

// Two pages of tmpfs, one of them taken by a filler file, so that the log has one page of room.
class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "[needs root] to mount a tmpfs";
        ASSERT_EQ(
            ::mount("veyra-test", m_dir.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=8k,mode=0700"),
            0)
            << std::strerror(errno);
        m_mounted = true;
        std::ofstream(Filler(), std::ios::binary) << std::string(4096, 'f');
        ASSERT_EQ(fs::file_size(Filler()), 4096u);
    }
    void TearDown() override {
        if (m_mounted) ::umount2(m_dir.Path().c_str(), MNT_DETACH);
    }
    fs::path Filler() const { return m_dir.Path() / "filler"; }
    fs::path Logs() const { return m_dir.Path() / "logs"; }
    fs::path File() const { return Logs() / "veyr-agent-log-20250315.log"; }

    ScopedTimeZone m_zone{"UTC0"};
    TempDir m_dir;
    bool m_mounted = false;
    ManualClock m_clock{kToday + 12h, 1};  // lines in the order they were logged
    TraceCapture m_trace;
};

std::string Message(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "line %03d ", i);
    return text + std::string(60, '.');
}

TEST_F(FullDiskTest, LinesAreWrittenWholeOrNotAtAllAndTheLossIsReportedOnceThereIsRoom) {
    constexpr int kLines = 60;  // about 6 KB for one page of room
    DiagnosticLogUS log(Logs().string(), "veyr-agent-log", {m_clock.Function(), 1h});
    for (int i = 0; i < kLines; ++i) log.Log(true, "%s", Message(i).c_str());
    ASSERT_TRUE(WaitUntil([&] { return m_trace.Count("dropped: " + Message(kLines - 1)) == 1; }));
    EXPECT_GE(m_trace.Count("Unable to write diagnostic log line to " + File().string()), 1u);
    EXPECT_GE(m_trace.Count("error: " + std::to_string(ENOSPC) + " - " + std::strerror(ENOSPC)), 1u);

    // Every line in the file is whole, and the file ends with a whole line.
    const std::string text = ReadAll(File());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = ReadLines(File());
    const int written = static_cast<int>(lines.size());
    ASSERT_GT(written, 0);
    ASSERT_LT(written, kLines);
    for (int i = 0; i < written; ++i) EXPECT_EQ(lines[static_cast<size_t>(i)], kPrefix + Message(i));

    fs::remove(Filler());  // room again
    log.Log(true, "after");
    log.Log(true, "later");
    ASSERT_TRUE(WaitUntil([&] { return ReadLines(File()).size() == lines.size() + 3; }));
    const auto after = ReadLines(File());
    const std::vector<std::string> added(after.begin() + written, after.end());
    EXPECT_EQ(added, (std::vector<std::string>{
                         kPrefix + std::to_string(kLines - written) +
                             " diagnostic log lines were lost: the log file could not be written (error " +
                             std::to_string(ENOSPC) + " - " + std::strerror(ENOSPC) + ")",
                         std::string(kPrefix) + "after", std::string(kPrefix) + "later"}));
}

}  // namespace
}  // namespace veyra::logging
