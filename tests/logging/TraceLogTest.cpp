/*
 * Checks the trace log from the call site to the sink: the text of a line, what the on/off flag
 * stops, what a call costs in allocations and how sinks are swapped. The sink and the flag belong
 * to the whole process, so tests install a sink of their own and detach it before it is destroyed.
 * A recording sink shows the finished lines, while two small sinks defined here count calls or
 * hold a write open. Allocations are counted by replacing the global operator new, except under
 * the sanitizers.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/PacketTrace.h"
#include "logging/TraceLog.h"
#include "support/Sanitizers.h"

namespace {
// Atomic because any thread may allocate. It is initialised at compile time, so allocations made
// by static initialisers already find a valid counter.
std::atomic<long> g_allocations{0};
}  // namespace

// Allocation counting replaces the global operator new; the sanitizers keep their own allocator.
#if VEYRA_TEST_ADDRESS_SANITIZER || VEYRA_TEST_THREAD_SANITIZER
#define VEYRA_COUNTS_ALLOCATIONS 0
#else
#define VEYRA_COUNTS_ALLOCATIONS 1
// The default array and nothrow forms end up here, so they are counted too. A request for 0 bytes
// must still give a non-null pointer, while malloc(0) may return null, hence the 1.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Memory from malloc has to go back through free, so both forms of delete are replaced together
// with new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace veyra::logging {
namespace {

class TraceLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetTraceSink(&m_sink);
        TraceEnabled() = true;
    }
    // The sink is destroyed soon after this, so it must be detached here; the flag goes off first,
    // so that the macros start no new line.
    void TearDown() override {
        TraceEnabled() = false;
        SetTraceSink(nullptr);
    }
    platform::RecordingSystemLog m_sink;
};

// Numbers on either side of 0 to 7 give " UNKNOWN". Its leading space is part of the text and
// shows up in the lines, as the next test expects.
TEST_F(TraceLogTest, LevelNames) {
    const struct {
        int level;
        const char* name;
    } cases[] = {{0, "EMERGENCY"}, {1, "ALERT"}, {2, "CRITICAL"}, {3, "ERROR"},    {4, "WARNING"},
                 {5, "NOTICE"},    {6, "INFO"},  {7, "DEBUG"},    {8, " UNKNOWN"}, {-1, " UNKNOWN"}};
    for (const auto& c : cases) EXPECT_STREQ(LogLevelName(c.level), c.name) << c.level;
}

TEST_F(TraceLogTest, LineFormatShowsLastPathComponentOnly) {
    TraceLog(eLogError, "/src/agent/util/Thing.cpp", 42, "DoThing", "value %d of %s", 7, "x");
    TraceLog(7, "Plain.cpp", 3, "Other", "plain");
    // Nothing follows the last slash, so the file name comes out empty, and level 9 has no name.
    TraceLog(9, "dir/", 1, "F", "odd");
    const auto lines = m_sink.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ERROR (Thing.cpp : DoThing : 42): value 7 of x\n");
    EXPECT_EQ(lines[1], "DEBUG (Plain.cpp : Other : 3): plain\n");
    EXPECT_EQ(lines[2], " UNKNOWN ( : F : 1): odd\n");
}

TEST_F(TraceLogTest, LongMessagesArePrintedWhole) {
    // 1023 characters still fit the stack buffer, 1024 is the first length that doesn't, and 5000
    // is well past it.
    for (size_t length : {1023u, 1024u, 5000u}) {
        m_sink.Clear();
        const std::string message(length, 'm');
        TraceLog(eLogInfo, "f.cpp", 1, "fn", "%s", message.c_str());
        ASSERT_EQ(m_sink.Lines().size(), 1u);
        EXPECT_EQ(m_sink.Lines()[0], "INFO (f.cpp : fn : 1): " + message + "\n") << length;
    }
}

TEST_F(TraceLogTest, StackBufferHoldsUpTo1023CharactersWithoutAllocating) {
    if (!VEYRA_COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocation counting is off under sanitizers";
    // The recording sink allocates to keep the line; a disabled sink shows what TraceLog itself costs.
    m_sink.SetEnabled(false);
    // Both strings are built before the counter is read, so their own allocations stay out of the
    // difference.
    const std::string fits(1023, 'a');
    const std::string spills(1024, 'b');
    long before = g_allocations.load();
    TraceLog(eLogInfo, "f.cpp", 1, "fn", "%s", fits.c_str());
    EXPECT_EQ(g_allocations.load() - before, 0);
    // Read again, because the check above may itself have allocated.
    before = g_allocations.load();
    TraceLog(eLogInfo, "f.cpp", 1, "fn", "%s", spills.c_str());
    EXPECT_EQ(g_allocations.load() - before, 1);
    EXPECT_TRUE(m_sink.Lines().empty());
}

TEST_F(TraceLogTest, DisabledFlagSkipsFormattingAndAllocation) {
    TraceEnabled() = false;
    if (!VEYRA_COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocation counting is off under sanitizers";
    int evaluated = 0;
    auto argument = [&] {
        ++evaluated;
        return 1;
    };
    const long before = g_allocations.load();
    // The macro must test the flag before its arguments are evaluated, so argument() must not run
    // and the counter inside it stays 0.
    VEYRA_TRACE(eLogDebug, "never %d", argument());
    EXPECT_EQ(g_allocations.load() - before, 0);
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(m_sink.Lines().empty());
}

TEST_F(TraceLogTest, MacroWritesWithCallSiteWhenEnabled) {
    VEYRA_TRACE(eLogWarning, "answer %d", 42);
    const auto lines = m_sink.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // TestBody is the method GoogleTest generates for a test. The prefix stops before the line
    // number, which moves with edits to this file.
    EXPECT_EQ(lines[0].rfind("WARNING (TraceLogTest.cpp : TestBody : ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("): answer 42\n"), std::string::npos);
}

TEST_F(TraceLogTest, TraceLogStringHonoursFlagAndKeepsPercentSigns) {
    TraceEnabled() = false;
    TraceLogString(eLogInfo, "a/b.cpp", 5, "Provider", "off %d");
    EXPECT_TRUE(m_sink.Lines().empty());
    TraceEnabled() = true;
    // The text must be passed on as it is. Taken as a format, both "% d" and "%d" would be
    // conversions with no argument to read.
    TraceLogString(eLogInfo, "a/b.cpp", 5, "Provider", "100% done %d");
    ASSERT_EQ(m_sink.Lines().size(), 1u);
    EXPECT_EQ(m_sink.Lines()[0], "INFO (b.cpp : Provider : 5): 100% done %d\n");
}

TEST_F(TraceLogTest, DirectCallWritesEvenWhenFlagIsOff) {
    TraceEnabled() = false;
    // The flag is honoured by the macros and by TraceLogString; TraceLog itself writes without
    // asking it.
    TraceLog(eLogNotice, "x.cpp", 9, "Direct", "still written");
    EXPECT_EQ(m_sink.Lines().size(), 1u);
}

TEST_F(TraceLogTest, NothingReachesASinkThatRefusesDefaultMessages) {
    m_sink.SetEnabled(false);
    TraceLog(eLogError, "x.cpp", 1, "F", "dropped");
    EXPECT_TRUE(m_sink.Lines().empty());
}

// A sink that takes lines or, while unreachable, none: counts what it is asked and given.
class CountingSink final : public platform::SystemLog {
public:
    explicit CountingSink(bool reachable) : m_reachable(reachable) {}
    bool Reachable() override {
        ++asked;
        return m_reachable;
    }
    bool DefaultTypeEnabled() const override { return true; }
    void WriteTraceLine(const char*, const char*, const char*, int, const char*) override { ++written; }
    int asked = 0;
    int written = 0;

private:
    bool m_reachable;
};

TEST(TraceSinkTest, NothingIsFormattedForALogThatCannotBeReached) {
    struct Case {
        bool reachable;
        int formatted;  // what the format's %n stored: -1 when nothing was formatted
        int written;
    };
    for (const Case& c : {Case{false, -1, 0}, Case{true, 4, 1}}) {
        CountingSink sink(c.reachable);
        SetTraceSink(&sink);
        int formatted = -1;
        // %n stores the number of characters produced so far, 4 after "line". A value still at -1
        // shows that formatting never ran.
        TraceLog(eLogInfo, "x.cpp", 1, "F", "line%n", &formatted);
        // The sink lives for one pass of the loop, so it is detached before the pass ends.
        SetTraceSink(nullptr);
        EXPECT_EQ(sink.asked, 1) << c.reachable;
        EXPECT_EQ(formatted, c.formatted) << c.reachable;
        EXPECT_EQ(sink.written, c.written) << c.reachable;
    }
}

// A sink whose writes wait until the test lets them go.
class HeldSink final : public platform::SystemLog {
public:
    bool DefaultTypeEnabled() const override { return true; }
    // Waiting gives up the mutex, which lets WaitEntered and Release take it while the write is
    // held.
    void WriteTraceLine(const char*, const char*, const char*, int, const char*) override {
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
    }
    // Returns false after ten seconds, so a write that never arrives fails the test instead of
    // hanging it.
    bool WaitEntered() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_entered; });
    }
    void Release() {
        std::lock_guard lock(m_mutex);
        // The flag stays set, so a write that comes later passes straight through.
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_released = false;
};

TEST(TraceSinkTest, ReplacingASinkWaitsUntilNoWriteUsesItAnyMore) {
    HeldSink sink;
    SetTraceSink(&sink);
    std::thread writer([] { TraceLog(eLogInfo, "Writer.cpp", 1, "Write", "held line"); });
    ASSERT_TRUE(sink.WaitEntered());

    std::atomic<bool> replaced{false};
    std::thread replacer([&replaced] {
        SetTraceSink(nullptr);
        replaced = true;
    });
    // Gives the replacer time to return too early. If that thread starts late the check still
    // passes, so a slow machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(replaced.load()) << "the sink was let go while a write still used it";
    // The release has to come before the joins: the replacer waits for the write, and the write
    // waits for this.
    sink.Release();
    replacer.join();
    writer.join();
    EXPECT_TRUE(replaced.load());
}

// A packet-path site fired for every packet of a burst writes a bounded number of lines; the next
// second's first line tells how many were held back. Off, it formats nothing.
TEST_F(TraceLogTest, PacketSitesAreRateLimitedAndCountWhatTheyHoldBack) {
    // Both bursts go through this one macro call, so the second can report what the first held
    // back.
    const auto burst = [] {
        for (int i = 0; i < 5000; ++i) VEYRA_TRACE_PACKET(eLogDebug, "packet %d", i);
    };
    // Start at the beginning of a second, so that the burst stays within it.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const auto second = now.tv_sec;
    // Polling every 5 ms notices the new second soon after it begins, which leaves nearly all of
    // it for the burst.
    while (now.tv_sec == second) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    }
    burst();
    EXPECT_EQ(m_sink.LinesContaining("): packet ").size(), TraceRateLimit::kLinesPerSecond);
    EXPECT_TRUE(m_sink.LinesContaining("held back").empty());
    // 1.1 seconds on from early in one second lands in a later one, where the site may write
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    burst();
    EXPECT_EQ(m_sink.LinesContaining("): packet ").size(), 2 * TraceRateLimit::kLinesPerSecond);
    const auto note = m_sink.LinesContaining("held back");
    // Just one note is due: what the second burst held back would be told by a line of a later
    // second.
    ASSERT_EQ(note.size(), 1u);
    EXPECT_NE(note[0].find("(" + std::to_string(5000 - TraceRateLimit::kLinesPerSecond) + " similar lines held back)"),
              std::string::npos)
        << note[0];

    TraceEnabled() = false;
    int evaluated = 0;
    const auto argument = [&] { return ++evaluated; };
    VEYRA_TRACE_PACKET(eLogDebug, "never %d", argument());
    EXPECT_EQ(evaluated, 0);
}

}  // namespace
}  // namespace veyra::logging
