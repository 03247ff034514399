/*
 * Runs the diagnostic log against a temporary directory and compares the files it leaves, line by
 * line, with the expected text. A log takes its time from an injected clock and writes on a
 * background thread, so a test has to synchronise with that writer before it reads a file. Most do
 * so by ending the log's scope or stopping it, which writes out the queue first; those that check
 * the wake-up itself poll with a timeout instead. Time stamps, file names and the roll to a new
 * day depend on the local zone, which the fixture pins for the length of a test. Messages that do
 * not go to the file are checked through the captured trace.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "LogTestSupport.h"
#include "logging/DiagnosticLogUS.h"
#include "logging/LogFileWriter.h"

namespace veyra::logging {
namespace {

using namespace std::chrono_literals;
using test::LocalTimePoint;
using test::ManualClock;
using test::ReadLines;
using test::ScopedTimeZone;
using test::TempDir;
using test::TraceCapture;
using test::WaitUntil;

constexpr const char* kLogName = "veyr-agent-log";

// Fixture with a fixed zone, a directory of its own, a clock that moves by hand and a captured
// trace. Tests may add a log through MakeLog or use the singleton.
class DiagnosticLogTest : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so a singleton left by a test stops while
    // its clock and directory still exist. It also keeps one test's instance from being seen by
    // the next, which the test of Instance before Initialize relies on. Tests that never
    // initialise the singleton come through here too.
    void TearDown() override { DiagnosticLogUS::Shutdown(); }

    // A log on the test's clock; the writer wakes only for lines unless told otherwise.
    std::unique_ptr<DiagnosticLogUS> MakeLog(std::chrono::steady_clock::duration wakePeriod = 1h) {
        DiagnosticLogUS::Options options;
        options.clock = m_clock.Function();
        options.wakePeriod = wakePeriod;
        return std::make_unique<DiagnosticLogUS>(m_dir.Path().string(), kLogName, options);
    }
    // The date is the local day as YYYYMMDD: "20250315" gives veyr-agent-log-20250315.log in the
    // test's directory.
    std::filesystem::path FileOf(const char* date) const {
        return m_dir.Path() / (std::string(kLogName) + "-" + date + ".log");
    }

    // Must stay ahead of m_clock: members are initialised in the order of declaration, and the
    // clock's start is a local time that is converted in the zone in force at that moment.
    ScopedTimeZone m_zone{"MST7"};
    TempDir m_dir;
    // Lines with equal time stamps leave the queue in no defined order: each reading moves on by 1 us.
    ManualClock m_clock{LocalTimePoint(2025, 3, 15, 14, 2, 33), 1};
    TraceCapture m_trace;
};

TEST_F(DiagnosticLogTest, InstanceBeforeInitializeThrows) {
    // Caught by hand rather than with EXPECT_THROW because the text of the exception is checked as
    // well.
    try {
        DiagnosticLogUS::Instance();
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Instance not yet initialized");
    }
}

TEST_F(DiagnosticLogTest, SingletonWritesDailyFileAndIsReplacedByInitialize) {
    DiagnosticLogUS::Options options;
    options.clock = m_clock.Function();
    DiagnosticLogUS::Initialize(m_dir.Path().string(), kLogName, options);
    // Today's file exists from creation on, before any line.
    EXPECT_TRUE(std::filesystem::exists(FileOf("20250315")));
    DiagnosticLogUS::Instance().Log(true, "hello %d from %s", 5, "test");

    // A new log takes the place of the old one, which is stopped and so writes what it had queued.
    TempDir other;
    // Returns after the first log has stopped, which is why the next line can read its file
    // without waiting.
    DiagnosticLogUS::Initialize(other.Path().string(), kLogName, options);
    EXPECT_EQ(ReadLines(FileOf("20250315")),
              std::vector<std::string>{"[03-15-2025 14:02:33 (UTC-7:00)]: hello 5 from test"});
    DiagnosticLogUS::Instance().Log(true, "second log");
    DiagnosticLogUS::Shutdown();
    EXPECT_EQ(ReadLines(other.Path() / "veyr-agent-log-20250315.log"),
              std::vector<std::string>{"[03-15-2025 14:02:33 (UTC-7:00)]: second log"});
    EXPECT_THROW(DiagnosticLogUS::Instance(), std::logic_error);
    // One trace for each of the two logs created here.
    EXPECT_EQ(m_trace.Count("created by DiagnosticLog"), 2u);
}

TEST_F(DiagnosticLogTest, LinePrefixShowsLocalTimeAndOffsetOfTheZone) {
    // POSIX zone strings count hours west of Greenwich as positive, so the sign is the reverse of
    // the one in the prefix: MST7 is UTC-7:00 and IST-5:30 is UTC+5:30.
    const struct {
        const char* zone;
        const char* expected;
    } cases[] = {
        {"MST7", "[03-15-2025 14:02:33 (UTC-7:00)]: x"},
        {"IST-5:30", "[03-15-2025 14:02:33 (UTC+5:30)]: x"},
        {"UTC0", "[03-15-2025 14:02:33 (UTC+0:00)]: x"},
        {"NST3:30", "[03-15-2025 14:02:33 (UTC-3:30)]: x"},
    };
    for (const auto& c : cases) {
        // Set before the clock is made, so that 14:02:33 is local time in this case's zone and the
        // date and time come out the same for all four; the offset is what differs.
        ScopedTimeZone zone(c.zone);
        TempDir dir;
        ManualClock clock(LocalTimePoint(2025, 3, 15, 14, 2, 33));
        {
            // The inner scope ends the log, and with it the writing, before the file is read.
            DiagnosticLogUS log(dir.Path().string(), kLogName, {clock.Function(), 1h});
            log.Log(true, "x");
        }
        EXPECT_EQ(ReadLines(dir.Path() / "veyr-agent-log-20250315.log"), std::vector<std::string>{c.expected})
            << c.zone;
    }
}

TEST_F(DiagnosticLogTest, MessagesAreOneLineAndCutAt4095Characters) {
    const std::string longText(5000, 'x');
    {
        auto log = MakeLog();
        // A line break becomes a backslash, an n and a space, and the carriage return before it
        // disappears, so one message cannot spread over several lines of the file. A break at the
        // end of a message is treated the same way, as the last expected line shows.
        log->Log(true, "a\r\nb");
        // The limit counts the message without its prefix: of 5000 characters 4095 remain, after
        // the 34 of the time stamp.
        log->Log(true, "%s", longText.c_str());
        log->Log(true, "%s", "");  // empty: dropped
        log->Log(true, "multi\nline\n");
    }
    const std::string prefix = "[03-15-2025 14:02:33 (UTC-7:00)]: ";
    EXPECT_EQ(
        ReadLines(FileOf("20250315")),
        (std::vector<std::string>{prefix + "a\\n b", prefix + std::string(4095, 'x'), prefix + "multi\\n line\\n "}));
}

TEST_F(DiagnosticLogTest, EveryQueuedLineIsEchoedToTheTrace) {
    {
        auto log = MakeLog();
        log->Log(true, "to file");
        // With false the line goes to the trace alone, as a WARNING and without the time stamp
        // that the INFO echo of a file line carries.
        log->Log(false, "trace only %d", 7);
    }
    EXPECT_EQ(ReadLines(FileOf("20250315")), std::vector<std::string>{"[03-15-2025 14:02:33 (UTC-7:00)]: to file"});
    const auto echo = m_trace.Sink().LinesContaining("DiagnosticLog(): [03-15-2025 14:02:33 (UTC-7:00)]: to file");
    ASSERT_EQ(echo.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(echo[0].rfind("INFO (DiagnosticLogUS.cpp : CreateLogItemForMessage : ", 0), 0u) << echo[0];
    const auto warning = m_trace.Sink().LinesContaining("DiagnosticLog(): trace only 7");
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_EQ(warning[0].rfind("WARNING ", 0), 0u) << warning[0];
}

TEST_F(DiagnosticLogTest, NullFormatIsDroppedWithTrace) {
    {
        auto log = MakeLog();
        const char* noFormat = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"  // a null format on purpose
        log->Log(true, noFormat);
#pragma GCC diagnostic pop
    }
    EXPECT_TRUE(ReadLines(FileOf("20250315")).empty());
    EXPECT_EQ(m_trace.Count("Failed - logfile is valid  format is NULL"), 1u);
}

TEST_F(DiagnosticLogTest, EachLineWakesTheWriterAtOnce) {
    // The periodic wake-up is an hour away: only the lines themselves can get them written.
    auto log = MakeLog(1h);
    for (int i = 1; i <= 3; ++i) {
        log->Log(true, "line %d", i);
        // Waiting for line i before logging the next means that no line can be written on the
        // wake-up of another.
        EXPECT_TRUE(WaitUntil([&] { return ReadLines(FileOf("20250315")).size() == static_cast<size_t>(i); })) << i;
    }
}

TEST_F(DiagnosticLogTest, WriterWakesPeriodicallyWithoutLines) {
    EXPECT_EQ(DiagnosticLogUS::kDefaultWakePeriod, 20s);
    EXPECT_EQ(DiagnosticLogUS::Options{}.wakePeriod, std::chrono::steady_clock::duration(20s));

    // With no line at all, the writer still wakes and reaps on its period.
    auto log = MakeLog(20ms);
    // Created after the log, and well over a week older than the clock's 15 March 2025, so a later
    // cycle of the writer has to be what removes it.
    const auto outdated = m_dir.Path() / "veyr-agent-log-20250101.log";
    std::ofstream(outdated) << "old\n";
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(outdated); }));
}

TEST_F(DiagnosticLogTest, LogOnceKeys) {
    {
        auto log = MakeLog();
        // The key decides, not the text: "once 2" is held back although it differs from "once 1".
        // LogAndReset leaves the key armed, so "once 6" is written after "changed 5" and then
        // blocks "once 7".
        log->LogOnce("device-enrollment-failed", "once %d", 1);
        log->LogOnce("device-enrollment-failed", "once %d", 2);  // key known: nothing
        log->ResetLogOnce("device-enrollment-failed");
        log->LogOnce("device-enrollment-failed", "once %d", 3);         // written again after the reset
        log->LogAndReset("device-enrollment-failed", "changed %d", 4);  // always written, re-arms the key
        log->LogAndReset("device-enrollment-failed", "changed %d", 5);
        log->LogOnce("device-enrollment-failed", "once %d", 6);
        log->LogOnce("device-enrollment-failed", "once %d", 7);
        log->LogOnce("", "empty key %d", 8);
        log->LogOnce("", "empty key %d", 9);
        log->LogOnce("other", "other key");
    }
    const std::string prefix = "[03-15-2025 14:02:33 (UTC-7:00)]: ";
    EXPECT_EQ(ReadLines(FileOf("20250315")),
              (std::vector<std::string>{prefix + "once 1", prefix + "once 3", prefix + "changed 4",
                                        prefix + "changed 5", prefix + "once 6", prefix + "empty key 8",
                                        prefix + "empty key 9", prefix + "other key"}));
}

TEST_F(DiagnosticLogTest, StopWritesEverythingQueuedAndIgnoresLaterCalls) {
    auto log = MakeLog();
    // The clock moves 1 us per reading, which keeps the 200 lines in order yet leaves them all
    // within second 33, so one expected prefix fits them all.
    for (int i = 0; i < 200; ++i) log->Log(true, "line %03d", i);
    log->Stop();
    log->Log(true, "after stop");
    log->LogOnce("k", "after stop");
    log->LogAndReset("k", "after stop");
    log->ResetLogOnce("k");  // does not look at the stop flag; must not fail either
    log->Stop();             // a second stop does nothing
    const auto lines = ReadLines(FileOf("20250315"));
    ASSERT_EQ(lines.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "[03-15-2025 14:02:33 (UTC-7:00)]: line %03d", i);
        EXPECT_EQ(lines[i], expected);
    }
}

TEST_F(DiagnosticLogTest, DateRollsOverWithTheLocalDate) {
    // Set before the log is made, since creation already opens the file of the current day.
    m_clock.Set(LocalTimePoint(2025, 3, 15, 23, 59, 59));
    {
        auto log = MakeLog();
        log->Log(true, "late");
        // "late" may still be queued at this point. It lands in the old file all the same, because
        // a line is stamped when it is logged and its stamp picks the file.
        m_clock.Set(LocalTimePoint(2025, 3, 16, 0, 0, 1));  // 07:00:01 UTC: same UTC day as before
        log->Log(true, "early");
        log->Log(true, "later");
    }
    EXPECT_EQ(ReadLines(FileOf("20250315")), std::vector<std::string>{"[03-15-2025 23:59:59 (UTC-7:00)]: late"});
    EXPECT_EQ(ReadLines(FileOf("20250316")), (std::vector<std::string>{"[03-16-2025 00:00:01 (UTC-7:00)]: early",
                                                                       "[03-16-2025 00:00:01 (UTC-7:00)]: later"}));
    // Two lines carry the new date, but only the first of them causes a roll.
    EXPECT_EQ(m_trace.Count("Date changed, rolling to new log file"), 1u);
    EXPECT_EQ(m_trace.Count("Diagnostic log opened: " + FileOf("20250316").string()), 1u);
}

// Whatever is logged, a day's file stays within its limit: the lines past it are dropped, the file
// says so once, and the next day's file begins with their number.
TEST_F(DiagnosticLogTest, ADaysFileStaysWithinItsLimitAndTheDroppedLinesAreCountedOnce) {
    constexpr std::uintmax_t kLimit = 4000;
    {
        DiagnosticLogUS::Options options;
        options.clock = m_clock.Function();
        options.wakePeriod = 1h;
        options.maxBytesPerDay = kLimit;
        DiagnosticLogUS log(m_dir.Path().string(), kLogName, options);
        for (int i = 0; i < 500; ++i) log.Log(true, "line %03d %s", i, std::string(60, 'x').c_str());
        m_clock.Set(LocalTimePoint(2025, 3, 16, 9, 0, 0));
        log.Log(true, "the next day");
    }
    const auto first = ReadLines(FileOf("20250315"));
    // 4000 bytes hold 38 lines of 104 bytes; the notice is written past the limit.
    ASSERT_EQ(first.size(), 39u);
    // The notice takes 150 bytes, which brings the file to 4102; the allowance of 200 leaves room
    // for it but not for another two lines.
    EXPECT_LE(std::filesystem::file_size(FileOf("20250315")), kLimit + 200);
    EXPECT_EQ(first.back(),
              "[03-15-2025 14:02:33 (UTC-7:00)]: The diagnostic log of the day has reached its limit of 4000 bytes: "
              "further lines of the day are dropped and counted");
    EXPECT_EQ(ReadLines(FileOf("20250316")),
              (std::vector<std::string>{"[03-16-2025 09:00:00 (UTC-7:00)]: 462 diagnostic log lines were dropped: "
                                        "the day's file had reached its limit of 4000 bytes",
                                        "[03-16-2025 09:00:00 (UTC-7:00)]: the next day"}));
    EXPECT_EQ(DiagnosticLogUS::Options{}.maxBytesPerDay, 64u * 1024 * 1024);
}

// Every day's file is the service's and the log readers' group's ("adm", as the system's own logs)
// only, whatever the process's file-creation mask, also a file an older run left readable by all; and
// a link in the place of a day's file is not followed.
TEST_F(DiagnosticLogTest, EveryDaysFileIsPrivate) {
    // With an empty mask, the permissions found below are those the log itself asks for. The mask
    // belongs to the whole process, so it is put back once the log is gone.
    const mode_t previous = ::umask(0);
    // The link's target does not exist. Writing through the link would create it, which the last
    // check of the test would notice.
    std::filesystem::create_symlink(m_dir.Path() / "elsewhere", FileOf("20250317"));
    std::ofstream(FileOf("20250315")).flush();
    ::chmod(FileOf("20250315").c_str(), 0666);
    m_clock.Set(LocalTimePoint(2025, 3, 15, 23, 59, 59));
    {
        auto log = MakeLog();
        log->Log(true, "first day");
        m_clock.Set(LocalTimePoint(2025, 3, 16, 12, 0, 0));
        log->Log(true, "next day");
        m_clock.Set(LocalTimePoint(2025, 3, 17, 12, 0, 0));
        log->Log(true, "day of the link");
    }
    ::umask(previous);
    const group* readers = ::getgrnam(logging::kLogReaderGroup);
    // Handing a file to the group takes both an existing group and root; otherwise the expected
    // mode is 0600, with no access for a group.
    const bool grouped = readers && ::geteuid() == 0;
    for (const char* date : {"20250315", "20250316"}) {
        struct stat st {};
        // lstat looks at the entry itself, so a link in place of the file would not pass for its
        // target.
        ASSERT_EQ(::lstat(FileOf(date).c_str(), &st), 0) << date;
        EXPECT_EQ(st.st_mode & 0777, grouped ? 0640u : 0600u) << date;
        if (grouped) {
            EXPECT_EQ(st.st_gid, readers->gr_gid) << date;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "elsewhere"));
}

// Clock whose calls can be held: callers marked on their thread wait inside their time stamp; any unmarked
// thread (the writer) waits while the writer hold is on.
class GatedClock {
public:
    // The writer thread is started inside the log, where a test cannot mark it. kWriter is
    // therefore the default of any thread, and the test marks its own threads instead.
    enum class Role { kWriter, kFree, kHeldCaller };
    static thread_local Role t_role;
    static thread_local std::string t_name;
    static thread_local std::chrono::seconds t_offset;

    explicit GatedClock(std::chrono::system_clock::time_point base) : m_base(base) {}

    // Both waits release the mutex while they block, so several threads can be held in here at
    // once and the test can still change the state that frees them.
    std::chrono::system_clock::time_point Now() {
        std::unique_lock lock(m_mutex);
        if (t_role == Role::kHeldCaller) {
            ++m_callersArrived;
            m_changed.notify_all();
            // Names stay in the set once released, so a release that comes before the caller waits
            // is not lost.
            m_changed.wait(lock, [&] { return m_released.count(t_name) != 0; });
            // The caller's own offset sets its stamp: base 10:00:00 with 2 s gives 10:00:02,
            // whenever it is let go.
            return m_base + t_offset;
        }
        if (t_role == Role::kWriter && m_holdWriter) {
            m_writerArrived = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !m_holdWriter; });
        }
        return m_base;
    }
    void WaitForCallers(int count) {
        std::unique_lock lock(m_mutex);
        // Compares with the total since construction, as the count does not go down when a caller
        // is released.
        m_changed.wait(lock, [&] { return m_callersArrived == count; });
    }
    void HoldWriter() {
        std::lock_guard lock(m_mutex);
        m_holdWriter = true;
    }
    void WaitForWriter() {
        std::unique_lock lock(m_mutex);
        // The flag stays set after the first held reading, so this serves one hold per clock.
        m_changed.wait(lock, [&] { return m_writerArrived; });
    }
    void ReleaseWriter() {
        std::lock_guard lock(m_mutex);
        m_holdWriter = false;
        m_changed.notify_all();
    }
    void Release(const std::string& name) {
        std::lock_guard lock(m_mutex);
        m_released.insert(name);
        m_changed.notify_all();
    }

private:
    const std::chrono::system_clock::time_point m_base;
    // Guards the members below it; the condition variable serves all waits, so each one checks its
    // own condition again after a wake-up.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_callersArrived = 0;
    bool m_holdWriter = false;
    bool m_writerArrived = false;
    std::set<std::string> m_released;
};
thread_local GatedClock::Role GatedClock::t_role = GatedClock::Role::kWriter;
thread_local std::string GatedClock::t_name;
thread_local std::chrono::seconds GatedClock::t_offset{0};

TEST_F(DiagnosticLogTest, LinesQueuedOutOfOrderAreWrittenInTimeStampOrder) {
    GatedClock clock(LocalTimePoint(2025, 3, 15, 10, 0, 0));
    // Without this the test's own thread would count as the writer, and its "trigger" line would
    // block on the hold. The role lives as long as the thread, so it is set back at the end for
    // later tests.
    GatedClock::t_role = GatedClock::Role::kFree;
    auto log = std::make_unique<DiagnosticLogUS>(m_dir.Path().string(), kLogName,
                                                 DiagnosticLogUS::Options{[&] { return clock.Now(); }, 1h});

    // Two callers stamp their lines, the later stamp first, and wait inside the stamping.
    auto caller = [&](const char* name, std::chrono::seconds offset, const char* text) {
        return std::thread([&log, name, offset, text] {
            GatedClock::t_role = GatedClock::Role::kHeldCaller;
            GatedClock::t_name = name;
            GatedClock::t_offset = offset;
            log->Log(true, "%s", text);
        });
    };
    std::thread later = caller("later", 2s, "stamped 10:00:02");
    std::thread earlier = caller("earlier", 1s, "stamped 10:00:01");
    // Both callers have to be inside their stamping before the hold begins; from here on, the test
    // decides the order in which their lines are queued.
    clock.WaitForCallers(2);

    // Keep the writer busy in its cycle (it reads the clock to reap) while both lines are queued.
    clock.HoldWriter();
    // Wakes the idle writer, whose next clock reading then blocks until ReleaseWriter.
    log->Log(true, "trigger");
    clock.WaitForWriter();
    clock.Release("later");
    // Joining before the next release guarantees that the line stamped 10:00:02 is queued ahead of
    // the one stamped 10:00:01. Written in order of arrival, they would come out reversed.
    later.join();
    clock.Release("earlier");
    earlier.join();
    clock.ReleaseWriter();
    // Stops the log, which writes both lines before the file is read.
    log.reset();
    GatedClock::t_role = GatedClock::Role::kWriter;

    EXPECT_EQ(ReadLines(m_dir.Path() / "veyr-agent-log-20250315.log"),
              (std::vector<std::string>{"[03-15-2025 10:00:00 (UTC-7:00)]: trigger",
                                        "[03-15-2025 10:00:01 (UTC-7:00)]: stamped 10:00:01",
                                        "[03-15-2025 10:00:02 (UTC-7:00)]: stamped 10:00:02"}));
}

TEST_F(DiagnosticLogTest, ConcurrentCallersLoseNoLine) {
    constexpr int kThreads = 4;
    constexpr int kLines = 250;
    {
        // A wake-up every millisecond makes periodic cycles overlap with those started by lines.
        auto log = MakeLog(1ms);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i) {
                    log->Log(true, "thread %d line %d", t, i);
                    // The four threads make 1000 calls with this key, and exactly one may write,
                    // which is the + 1 in the expected 4 * 250 + 1 = 1001 lines.
                    log->LogOnce("shared-key", "once");
                }
            });
        }
        // The threads hold a reference to log, so they must end before the scope destroys it.
        for (auto& thread : threads) thread.join();
    }
    const auto lines = ReadLines(FileOf("20250315"));
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 1));
    std::set<std::string> unique(lines.begin(), lines.end());
    // The messages all differ, so a set of equal size rules out a line written twice that makes up
    // for a lost one.
    EXPECT_EQ(unique.size(), lines.size());
}

}  // namespace
}  // namespace veyra::logging
