/*
 * Checks the way of the diagnostic log from files to the text a view shows: lines parsed into one
 * block per file, a directory read in day order, and the same reading done on a background thread.
 * Most input is spelled out byte by byte, but the time zone test builds its lines with the agent's
 * own formatter, so writer and parser are held to the same form. The time zone is state of the
 * whole process, so it is changed just around the formatting of one line.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "logging/LogItem.h"
#include "status_windows/DiagLogView.h"
#include "support/TestSupport.h"

namespace veyra::status {
namespace {

using namespace std::chrono_literals;

// Sets the process's time zone for the scope (POSIX TZ text), restoring the previous one.
class ScopedTimeZone {
public:
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // tzset makes the C library take up the new zone, which localtime_r need not do by itself.
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) m_old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (m_old.empty())
            ::unsetenv("TZ");
        else
            ::setenv("TZ", m_old.c_str(), 1);
        ::tzset();
    }

private:
    // Empty when TZ was not set, in which case the destructor removes the variable again.
    std::string m_old;
};

// A line of the agent's diagnostic log as its writer formats it under a time zone.
std::string LogLine(const char* tz, std::chrono::system_clock::time_point when, const std::string& message) {
    // Alive until the return value is built, so the line is formatted under `tz` and the old zone
    // is back before the caller goes on.
    ScopedTimeZone zone(tz);
    return logging::FormatLogLine(logging::LogItem(when, message)) + "\n";
}

const auto kMoment = std::chrono::system_clock::from_time_t(1765968000);  // 17 December 2025, 10:40 UTC

TEST(DiagLogParse, LinesWrittenUnderSeveralOffsetsKeepTimeAndShowEachOffsetChange) {
    struct Zone {
        const char* tz;
        const char* offset;
    };
    // POSIX counts offsets west of UTC as positive, the reverse of the usual sign: "<+0545>-5:45"
    // is a zone named +0545 lying at UTC+5:45.
    const Zone zones[] = {{"<-0330>3:30", "(UTC-3:30)"},
                          {"<+01>-1", "(UTC+1:00)"},
                          {"<+0545>-5:45", "(UTC+5:45)"},
                          {"UTC0", "(UTC+0:00)"},
                          {"<-10>10", "(UTC-10:00)"}};
    std::string file;
    // One moment in every zone, so the clock differs by the offset alone: 10:40 UTC is 07:10 at
    // -3:30 and 16:25 at +5:45.
    for (const auto& zone : zones) file += LogLine(zone.tz, kMoment, std::string("written in ") + zone.offset);
    // An offset seen earlier is shown again when it returns, but not for the line after it: the
    // comparison is with the previous line, not with all offsets so far.
    file += LogLine("<-0330>3:30", kMoment + 1s, "back in (UTC-3:30)");
    file += LogLine("<-0330>3:30", kMoment + 2s, "still (UTC-3:30)");
    std::istringstream in(file);
    const auto block = ParseDiagLog(in);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->heading, "12-17-2025");  // the first line's local date: 07:10 at UTC-3:30
    // A block's body opens with a line break and closes with two empty lines, which keep blocks
    // apart when they are joined.
    const std::string expected =
        "\n(UTC-3:30)\n[07:10:00]: written in (UTC-3:30)\n"
        "(UTC+1:00)\n[11:40:00]: written in (UTC+1:00)\n"
        "(UTC+5:45)\n[16:25:00]: written in (UTC+5:45)\n"
        "(UTC+0:00)\n[10:40:00]: written in (UTC+0:00)\n"
        "(UTC-10:00)\n[00:40:00]: written in (UTC-10:00)\n"
        "(UTC-3:30)\n[07:10:01]: back in (UTC-3:30)\n[07:10:02]: still (UTC-3:30)\n\n\n";
    EXPECT_EQ(block->body, expected);
}

TEST(DiagLogParse, LinesNotOfTheLogFormAreLeftOut) {
    std::istringstream in(
        "\n"
        "no brackets at all\n"
        "[12-17-2025 10:00:00 (UTC+1:00)]: \n"
        "[12-17-2025 10:00:00]: no offset\n"
        "  [12-17-2025 10:00:00 (UTC+1:00)]: indented\n"
        "[12-17-2025 10:00:01 (utc+1:00)]: lower case utc\r\n"
        "[12-18-2025 00:00:02 (utc+1:00)]: the next day, same block\n");
    // Just the last two lines survive. The others are empty, lack brackets, have no message, have
    // no offset or start with spaces.
    const auto block = ParseDiagLog(in);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->heading, "12-17-2025");
    // The offset keeps its lower case, the carriage return is gone, and the date is dropped, so
    // the next day's line shows no sign of its date.
    EXPECT_EQ(block->body, "\n(utc+1:00)\n[10:00:01]: lower case utc\n[00:00:02]: the next day, same block\n\n\n");
    // With no usable line there is no block at all, rather than one with an empty body.
    std::istringstream junk("\nnothing here\n[12-17-2025 10:00:00 (UTC+1:00)]: \n");
    EXPECT_FALSE(ParseDiagLog(junk));
}

TEST(DiagLogRead, FilesInDayOrderOnlyLogNamesOfTheDirectory) {
    test::TempDir dir;
    // The later day is written first, so the expected order cannot come from the order of
    // creation.
    dir.Write("veyr-agent-log-2025-12-17.log", "[12-17-2025 09:00:00 (UTC+1:00)]: second day\n");
    dir.Write("veyr-agent-log-2025-12-16.log", "[12-16-2025 09:00:00 (UTC+1:00)]: first day\n");
    // Its content is a valid log line, so the name alone must keep it out.
    dir.Write("veyr-agent-log-notes.txt", "[12-16-2025 09:00:00 (UTC+1:00)]: not a log\n");
    // The name fits but no line parses, so the file adds no block and the count stays at two.
    dir.Write("veyr-agent-log-2025-12-15.log", "only junk\n");
    // A valid file one level down would sort first if subdirectories were entered.
    std::filesystem::create_directory(dir.Path() / "old");
    dir.Write("old/veyr-agent-log-2025-12-01.log", "[12-01-2025 09:00:00 (UTC+1:00)]: in a subdirectory\n");
    auto content = ReadDiagLogs(dir.Path().string());
    ASSERT_EQ(content.kind, DiagLogContent::Kind::eBlocks);
    ASSERT_EQ(content.blocks.size(), 2u);
    EXPECT_EQ(content.blocks[0].heading, "12-16-2025");
    EXPECT_EQ(content.blocks[0].body, "\n(UTC+1:00)\n[09:00:00]: first day\n\n\n");
    EXPECT_EQ(content.blocks[1].heading, "12-17-2025");

    // A missing directory, like one without log files below, reports "unchanged" instead of an
    // empty set of blocks.
    EXPECT_EQ(ReadDiagLogs((dir.Path() / "missing").string()).kind, DiagLogContent::Kind::eUnchanged);
    test::TempDir empty;
    empty.Write("other.log", "[12-16-2025 09:00:00 (UTC+1:00)]: x\n");
    EXPECT_EQ(ReadDiagLogs(empty.Path().string()).kind, DiagLogContent::Kind::eUnchanged);
}

// The files are read with the status application's line reader: a zero byte ends a line's text and
// bytes that are no UTF-8 are replaced, so the window's text view gets text it can show.
TEST(DiagLogRead, LinesComeThroughTheLineReader) {
    test::TempDir dir;
    // The zero byte is added as a std::string of length one, because a string literal converted to
    // std::string would end at it.
    dir.Write("veyr-agent-log-2025-12-16.log", std::string("[12-16-2025 09:00:00 (UTC+1:00)]: bad \xff byte\r\n") +
                                                   "[12-16-2025 09:00:01 (UTC+1:00)]: cut" + std::string(1, '\0') +
                                                   "hidden\n[12-16-2025 09:00:02 (UTC+1:00)]: no line end");
    const auto content = ReadDiagLogs(dir.Path().string());
    ASSERT_EQ(content.blocks.size(), 1u);
    // EF BF BD is U+FFFD, the replacement character, in UTF-8. The last line counts although no
    // line end follows it.
    EXPECT_EQ(content.blocks[0].body,
              "\n(UTC+1:00)\n[09:00:00]: bad \xEF\xBF\xBD byte\n[09:00:01]: cut\n[09:00:02]: no line end\n\n\n");
    EXPECT_TRUE(content.notice.empty());
}

// A file the desktop user may not read is not skipped in silence: the view says which and why, and
// how an administrator lets the user read the log. Read as uid 65534 in a child process.
TEST(DiagLogRead, AFileTheUserMayNotReadIsNamedWithTheReason) {
    // Root can read any file whatever its mode, so the denial needs a change of user, which in
    // turn needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] to read as another user";
    // The directory is opened to all, so the child can list it and the refusal comes from the file
    // modes: 0644 lets uid 65534 read, 0640 does not.
    test::TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    dir.Write("veyr-agent-log-2025-12-16.log", "[12-16-2025 09:00:00 (UTC+1:00)]: readable\n");
    dir.Write("veyr-agent-log-2025-12-17.log", "[12-17-2025 09:00:00 (UTC+1:00)]: the service's alone\n");
    ::chmod((dir.Path() / "veyr-agent-log-2025-12-16.log").c_str(), 0644);
    ::chmod((dir.Path() / "veyr-agent-log-2025-12-17.log").c_str(), 0640);
    // The child has its own copy of memory, so its result returns through a pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        // Groups go first and the uid last, since after giving up root the process may no longer
        // change its groups. _exit skips destructors and exit handlers, so the child does not
        // clean up the parent's directory.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const auto content = ReadDiagLogs(dir.Path().string(), "carol");
        // Packs the result as block count, notice, then name=errno for each unreadable file,
        // separated by bars.
        std::string out = std::to_string(content.blocks.size()) + "|" + content.notice;
        for (const auto& u : content.unreadable) out += "|" + u.name + "=" + std::to_string(u.error);
        if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(3);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    // Ends when the child exits, because the parent closed its own write end first. Reading before
    // waitpid keeps a full pipe from blocking the child.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The leading 1 shows that the readable file still gives its block; the account name is the
    // one handed to ReadDiagLogs.
    EXPECT_EQ(out,
              "1|The agent's diagnostic log file veyr-agent-log-2025-12-17.log (Permission denied) could not be read: "
              "the log names the machine's users and is readable only by root and the group \"adm\". An "
              "administrator can let you read it by adding the account carol to that group (\"adduser carol adm\"); "
              "it applies from your next sign-in.|veyr-agent-log-2025-12-17.log=" +
                  std::to_string(EACCES));
}

TEST(DiagLogRead, TwoMillionBytesShowTheLargeLogMessage) {
    test::TempDir dir;
    const std::string line = "[12-16-2025 09:00:00 (UTC+1:00)]: filler\n";
    std::string body;
    while (body.size() + line.size() <= 1'000'000) body += line;
    // Brings the file to exactly 1,000,000 bytes: cut or padded to 999,999, then one line end.
    body.resize(1'000'000 - 1, 'x');
    body += '\n';
    dir.Write("veyr-agent-log-2025-12-16.log", body);
    // Empty lines add size but no block, so the sum is 1,999,999, one byte under the limit, and
    // one block is expected.
    dir.Write("veyr-agent-log-2025-12-17.log", std::string(999'999, '\n'));
    EXPECT_EQ(DiagLogsTotalSize(dir.Path().string()), 1'999'999u);
    auto content = ReadDiagLogs(dir.Path().string());
    EXPECT_EQ(content.kind, DiagLogContent::Kind::eBlocks);
    ASSERT_EQ(content.blocks.size(), 1u);
    // One byte more makes 2,000,000: the limit itself is already too large, and no part of the log
    // is returned.
    dir.Write("veyr-agent-log-2025-12-17.log", std::string(1'000'000, '\n'));
    content = ReadDiagLogs(dir.Path().string());
    EXPECT_EQ(content.kind, DiagLogContent::Kind::eTooLarge);
    EXPECT_TRUE(content.blocks.empty());
}

TEST(DiagLogLoader, ReadsOnAThreadOfItsOwnOneRunAtATime) {
    test::TempDir dir;
    std::string body;
    // Stops just past 1,900,000 bytes, long enough to be real work yet below the size at which
    // reading is refused.
    for (int i = 0; body.size() < 1'900'000; ++i)
        body += "[12-16-2025 09:00:00 (UTC-3:30)]: line " + std::to_string(i) + " of a long log\n";
    dir.Write("veyr-agent-log-2025-12-16.log", body);
    DiagLogLoader loader;
    std::promise<std::pair<std::thread::id, DiagLogContent>> result;
    // Holds the first run inside its callback, so the loader is certain to be busy when the second
    // Start is tried; without it a quick read could finish first.
    std::promise<void> release;
    auto released = release.get_future().share();
    ASSERT_TRUE(loader.Start(dir.Path().string(), [&](DiagLogContent content) {
        released.wait();
        result.set_value({std::this_thread::get_id(), std::move(content)});
    }));
    EXPECT_TRUE(loader.Running());
    // Refused with false, and its callback must not run either.
    EXPECT_FALSE(loader.Start(dir.Path().string(), [](DiagLogContent) { ADD_FAILURE() << "second run"; }));
    release.set_value();
    // Waits for the callback, which uses this test's locals by reference.
    auto [thread, content] = result.get_future().get();
    EXPECT_NE(thread, std::this_thread::get_id());
    ASSERT_EQ(content.blocks.size(), 1u);
    // rfind from position 0 matches only at the start, so this compares the beginning of the body.
    EXPECT_EQ(content.blocks[0].body.rfind("\n(UTC-3:30)\n[09:00:00]: line 0 of a long log\n", 0), 0u);
}

}  // namespace
}  // namespace veyra::status
