/*
 * Checks the routing log through real files: the tests open a log in a temporary directory, write
 * flow and domain lines, then compare the file's text, mode or size with what is expected. The log
 * is state of the process, reached through free functions, so the fixture closes it before and
 * after each test. What the logger reports about itself goes to the trace sink, which several
 * tests read as a second witness. The later tests pass limits and a settable clock, so that the
 * change of day and the drops come out the same on every run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "logging/RoutingLog.h"

namespace veyra::logging {
namespace {

using test::LocalTimePoint;
using test::ManualClock;
using test::ReadAll;
using test::ReadLines;
using test::ScopedTimeZone;
using test::TempDir;
using test::TraceCapture;

namespace fs = std::filesystem;

// Callers pass the time as ready text, so flow and domain lines carry this stamp whatever date the
// file or the clock has. Stamps of 2030 in the tests below come from the logger's own notes.
constexpr const char* kTime = "2025-03-15 14:02:33";

// TearDown closes the log while the directory and the trace sink still exist. The members are
// destroyed after that in reverse order, the sink first and the zone last.
class RoutingLogTest : public ::testing::Test {
protected:
    void SetUp() override { CloseRouteLog(); }
    void TearDown() override { CloseRouteLog(); }

    // 23:30 local on the 15th is already the 16th in UTC: the file takes the local date.
    fs::path Open() {
        // MST7 is seven hours behind UTC, so 23:30 on the 15th is 06:30 UTC on the 16th. A name
        // built from UTC would end in 20250316 and miss the path returned here.
        OpenRouteLog(m_dir.Path().string(), LocalTimePoint(2025, 3, 15, 23, 30, 0));
        return m_dir.Path() / "veyr-agent-routing-20250315.log";
    }

    // LocalTimePoint reads the current zone through mktime, so the zone has to be fixed before a
    // test body computes a time.
    ScopedTimeZone m_zone{"MST7"};
    TempDir m_dir;
    TraceCapture m_trace;
};

// The log is closed but tracing is on, so the empty sink shows that the calls stop before they
// trace, not just before they write.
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
    // The largest unsigned 64-bit id must print in full, not as -1. The port follows an IPv6
    // address without brackets, as in 2001:db8::1:53.
    LogFlowReceived(kTime, "UDP", 18446744073709551615ull, "2001:db8::1", 53, "pid(123)");
    // Decision 1 becomes "sent via tunnel", 2 "sent direct" and 3 "blocked"; 0 and 7, on either
    // side of that range, become "unknown". Reason 5 is printed as R5.
    for (int decision : {1, 2, 3, 0, 7}) LogFlowRouted(kTime, "TCP", 42, "10.0.0.1", 443, decision, 5);
    LogFlowRouted(kTime, "TCP", 42, "10.0.0.1", 443, 1, 99);  // reason 99: no line
    // A call gives one line for each address, in the order passed: three here, and none for the
    // empty list below.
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
    // rfind from position 0 finds the text at the very start or not at all, so this is a prefix
    // check. It stops before the source line number, which changes with edits to the logger.
    EXPECT_EQ(collecting[0].rfind("INFO (routing-log_us : RouteLogger : ", 0), 0u) << collecting[0];
    // Each line written is traced once: 2 received, 5 routed and 3 resolved make 10. Reason 99 and
    // the empty address list must add nothing here either.
    EXPECT_EQ(m_trace.Count("INFO (routing-log_us : Log : "), 10u);
    EXPECT_EQ(m_trace.Count(": RoutingLog: 2025-03-15 14:02:33 TCP Flow 42 (10.0.0.1:443) sent direct (R5)"), 1u);
    EXPECT_EQ(m_trace.Count("INFO (routing-log_us : Close : "), 1u);
}

TEST_F(RoutingLogTest, ReopeningSwitchesFilesAndAppends) {
    const fs::path first = Open();
    // The later day's file exists before the log gets to it, so a missing first line would show
    // that opening truncates.
    std::ofstream(m_dir.Path() / "veyr-agent-routing-20250316.log") << "kept from before\n";
    LogFlowRouted(kTime, "TCP", 1, "10.0.0.1", 443, 2, 5);

    // No close comes first: opening has to stop the log that is still open, which the single stop
    // trace below confirms.
    OpenRouteLog(m_dir.Path().string(), LocalTimePoint(2025, 3, 16, 0, 0, 5));
    const fs::path second = m_dir.Path() / "veyr-agent-routing-20250316.log";
    EXPECT_EQ(m_trace.Count("Stopping Routing log collection"), 1u);
    LogFlowRouted(kTime, "TCP", 2, "10.0.0.2", 80, 3, 6);

    // The second log is still open while its file is read, so a line must have reached the file by
    // the time its call returns, not wait in a buffer for the close.
    EXPECT_EQ(ReadLines(first),
              std::vector<std::string>{"2025-03-15 14:02:33 TCP Flow 1 (10.0.0.1:443) sent direct (R5)"});
    EXPECT_EQ(ReadLines(second), (std::vector<std::string>{
                                     "kept from before", "2025-03-15 14:02:33 TCP Flow 2 (10.0.0.2:80) blocked (R6)"}));
}

TEST_F(RoutingLogTest, FileIsReadableByItsOwnerOnly) {
    // With a umask of 0 nothing is taken away from the mode asked for at creation, so 0600 can
    // only be the logger's doing. The mask belongs to the whole process; the destructor puts the
    // old one back even when an ASSERT leaves the test early.
    struct UmaskZero {
        mode_t old = ::umask(0);
        ~UmaskZero() { ::umask(old); }
    } umaskZero;
    const fs::path file = Open();
    LogFlowRouted(kTime, "TCP", 1, "10.0.0.1", 443, 2, 5);
    CloseRouteLog();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type and keeps the setuid, setgid and sticky bits next to the
    // permissions, so those must be zero too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A file left readable by an earlier version is made private, its lines kept.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // The same date gives the same name, so this opens the file that was just made 0644.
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
    // The log counts as open even with a link at its path. What the test pins down is that neither
    // the line nor a change of mode reaches the target.
    EXPECT_TRUE(IsRouteLogOpen());
    LogFlowRouted(kTime, "TCP", 3, "10.0.0.3", 443, 2, 5);
    CloseRouteLog();
    EXPECT_EQ(ReadAll(target), "untouched\n");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The stream created the target as 0666 under the umask of 0. A chmod that went through the
    // link would have left 0600 here.
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(RoutingLogTest, UnopenableFileLeavesASilentLogger) {
    OpenRouteLog((m_dir.Path() / "absent").string(), LocalTimePoint(2025, 3, 15, 12, 0, 0));
    // Open means switched on, not that a file could be opened. The directory is missing and must
    // not be created; later calls are accepted but leave no line trace, and closing leaves no stop
    // trace.
    EXPECT_TRUE(IsRouteLogOpen());
    LogDomainResolved(kTime, "example.com", {"10.0.0.1"});
    CloseRouteLog();
    EXPECT_FALSE(fs::exists(m_dir.Path() / "absent"));
    EXPECT_EQ(m_trace.Count("RoutingLog: "), 0u);
    EXPECT_EQ(m_trace.Count("Stopping Routing log collection"), 0u);
}

TEST_F(RoutingLogTest, LinesOfConcurrentWritersNeverMix) {
    const fs::path file = Open();
    // Only the file matters here, so the sink need not keep a trace of every line.
    m_trace.Sink().SetEnabled(false);
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied into the lambda, because the loop goes on changing it while
        // the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                LogDomainResolved(kTime, "host" + std::to_string(t) + ".example",
                                  {"10.0.0." + std::to_string(i % 250)});
        });
    }
    // Reopening the same day's file while writers run must not lose the file or mix lines.
    OpenRouteLog(m_dir.Path().string(), LocalTimePoint(2025, 3, 15, 23, 45, 0));
    // The close has to wait for the writers: one still running would find the log closed, and its
    // remaining lines would be missing from the file.
    for (auto& thread : threads) thread.join();
    CloseRouteLog();

    const auto lines = ReadLines(file);
    // 4 writers with 300 calls of one address each make 1200 lines. A call that found no log
    // during the reopening would leave the total short.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& line : lines) {
        EXPECT_EQ(line.rfind("2025-03-15 14:02:33 Domain host", 0), 0u) << line;
        EXPECT_NE(line.find(".example resolved to 10.0.0."), std::string::npos) << line;
    }
}

// What the bounds let into a real file. Each case writes lines as a flood would, then closes the log:
// the file holds at most the day's bytes (and the lines that say what was dropped), says each drop once
// and says the count when closed, and every line offered is written or counted.
TEST_F(RoutingLogTest, TheBoundsHoldTheFileSayTheDropOnceAndCountIt) {
    m_trace.Sink().SetEnabled(false);
    struct Case {
        const char* name;
        std::uintmax_t maxBytes;
        // With 0, no per-account note is expected and the day's bytes alone decide what is
        // dropped.
        std::size_t flowsPerAccount;
        std::uintmax_t bytesBefore;  // of the day's file from an earlier capture
        // flows offered per account (empty: unknown account)
        std::vector<std::pair<std::optional<uint32_t>, int>> flows;
        int domainLines;
        // flows written per account, in the order of `flows`
        std::vector<int> written;
        // Whether the byte limit is expected to be reached, which picks the way the lines are
        // added up at the end.
        bool dayFull;
    };
    // In the second case 40 flows are allowed per account: uid 65534 gets 40 of its 5000, uid 0
    // all 30 and uid 4242 gets 40 of 45, so the flood takes nothing from the others. A -1 in
    // `written` leaves the number open, since it depends on how many lines fit into the bytes.
    const std::vector<Case> cases = {
        {"no bound reached", 100'000, 1000, 0, {{65534, 50}, {0, 5}}, 5, {50, 5}, false},
        {"one account's flood leaves the others theirs",
         1'000'000,
         40,
         0,
         {{65534, 5000}, {0, 30}, {4242, 45}},
         0,
         {40, 30, 40},
         false},
        {"the unknown account is one account", 1'000'000, 40, 0, {{std::nullopt, 5000}, {0, 3}}, 0, {40, 3}, false},
        {"the day's bytes end every line", 10'000, 0, 0, {{65534, 5000}}, 100, {-1}, true},
        {"the day's earlier lines count", 10'000, 0, 9'000, {{0, 100}}, 0, {-1}, true},
    };
    int day = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A day of its own: the accounts' counts are the process's, kept across files of a day.
        ManualClock clock(LocalTimePoint(2030, 1, day, 12, 0, 0));
        const fs::path file = m_dir.Path() / ("veyr-agent-routing-203001" + std::string(day < 10 ? "0" : "") +
                                              std::to_string(day) + ".log");
        ++day;
        // 9000 bytes are 8999 letters and a line feed, which leaves 1000 of the 10'000 for new
        // lines. The filler matches none of the phrases counted below.
        if (c.bytesBefore > 0) std::ofstream(file) << std::string(c.bytesBefore - 1, 'x') << '\n';
        RouteLogLimits limits;
        limits.maxBytesPerDay = c.maxBytes;
        limits.flowsPerAccountPerDay = c.flowsPerAccount;
        // The function refers to the local clock, so the log has to be closed before this pass of
        // the loop ends.
        limits.clock = clock.Function();
        OpenRouteLog(m_dir.Path().string(), clock.Now(), limits);
        uint64_t flowId = 0;
        std::vector<int> taken;
        // A taken flow offers two lines, received and routed. A refused one offers a single line,
        // because its routed line is not tried.
        int offeredLines = 0;
        for (const auto& [account, count] : c.flows) {
            int n = 0;
            for (int i = 0; i < count; ++i) {
                ++flowId;
                ++offeredLines;
                const std::string process = account ? "/usr/bin/flood" + std::to_string(*account) : "pid(-1)";
                // The result says whether the flow was taken. Logging the routed line for taken
                // flows alone keeps a flow's two lines together.
                if (LogFlowReceived(kTime, "UDP", flowId, "198.51.100.2", 7000, process, account)) {
                    ++n;
                    ++offeredLines;
                    LogFlowRouted(kTime, "UDP", flowId, "198.51.100.2", 7000, 2, 5);
                }
            }
            taken.push_back(n);
        }
        for (int i = 0; i < c.domainLines; ++i) {
            ++offeredLines;
            LogDomainResolved(kTime, "host" + std::to_string(i) + ".example", {"10.0.0.1"});
        }
        // Closing appends the drop counts, so the size is checked on both sides of it.
        const std::uintmax_t beforeClose = fs::file_size(file);
        CloseRouteLog();
        const std::vector<std::string> lines = ReadLines(file);
        const auto count = [&](const std::string& text) {
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& line) { return line.find(text) != std::string::npos; });
        };
        // The lines that say what was dropped are all there is past the bound.
        std::uintmax_t notes = 0;
        // The 1 stands for the line feed that getline removed.
        for (const auto& line : lines)
            if (line.find(" dropped ") != std::string::npos || line.find(" dropped:") != std::string::npos)
                notes += line.size() + 1;
        EXPECT_LE(beforeClose - notes, c.maxBytes);
        EXPECT_LE(fs::file_size(file) - notes, c.maxBytes);

        // Per account: the flows written, each with its two lines; the drop said once and counted.
        long long flowsDropped = 0;
        for (std::size_t i = 0; i < c.flows.size(); ++i) {
            const auto& [account, offered] = c.flows[i];
            const std::string process =
                account ? "from /usr/bin/flood" + std::to_string(*account) + " received" : "from pid(-1) received";
            if (c.written[i] >= 0) {
                EXPECT_EQ(taken[i], c.written[i]);
            }
            // The word "received" at the end of the text keeps a uid from matching a longer one
            // that starts with the same digits.
            EXPECT_EQ(count(process), taken[i]);
            const std::string who = account ? "uid " + std::to_string(*account) : "an unknown account";
            const int dropped = offered - taken[i];
            // For 5000 flows offered and 40 taken, the file must hold one note that flows are
            // being dropped and one count of 4960. Where the bytes did the dropping, the other
            // branch demands that no account is blamed.
            if (c.flowsPerAccount > 0 && dropped > 0) {
                flowsDropped += dropped;
                EXPECT_EQ(count("Flows of " + who + " beyond " + std::to_string(c.flowsPerAccount) +
                                " a day are dropped from the routing log and counted"),
                          1);
                EXPECT_EQ(count(std::to_string(dropped) + " flows of " + who + " were dropped from the routing log"),
                          1);
            } else {
                EXPECT_EQ(count("Flows of " + who + " beyond"), 0);
            }
        }
        // A flow taken just below the byte limit must still get its routed line, or the two counts
        // would differ.
        EXPECT_EQ(count(" sent direct (R5)"), count(" received"));

        // The day's bytes: said once, and every line offered is in the file or in the count.
        const std::string full = "The routing log of the day has reached its limit of " + std::to_string(c.maxBytes);
        EXPECT_EQ(count(full), c.dayFull ? 1 : 0);
        // A note starts with a stamp of 19 characters and a space, so its number begins at index
        // 20 and runs up to " routing log line". The numbers of all matching notes are added up.
        long long counted = 0;
        for (const auto& line : lines)
            if (const auto at = line.find(" routing log line");
                at != std::string::npos && line.find("dropped: the day") != std::string::npos)
                counted += std::stoll(line.substr(20, at - 20));
        const long long inFile = count(" received") + count(" sent direct (R5)") + count(" resolved to ");
        if (c.dayFull) {
            EXPECT_GT(counted, 0);
            // The byte limit is counted in lines, and a refused flow stands for the one line it
            // offered.
            EXPECT_EQ(inFile + counted, offeredLines);
        } else {
            EXPECT_EQ(counted, 0);
            // In the second case 5075 flows are offered and 110 taken, which makes 5185 lines
            // offered. The 220 lines in the file and the 4965 dropped flows add up to the same
            // number.
            EXPECT_EQ(inFile + flowsDropped, offeredLines);
        }
    }
}

// The accounts' flows are counted per local day: a new day renews every account's flows, and the
// counts of the day before are said in the file first.
TEST_F(RoutingLogTest, ANewDayRenewsTheAccountsFlowsAndSaysTheEarlierDaysCount) {
    // One minute before local midnight, so that a small step of the clock reaches the next day
    // with the same log open.
    ManualClock clock(LocalTimePoint(2030, 2, 1, 23, 59, 0));
    RouteLogLimits limits;
    limits.flowsPerAccountPerDay = 3;
    limits.clock = clock.Function();
    OpenRouteLog(m_dir.Path().string(), clock.Now(), limits);
    const fs::path file = m_dir.Path() / "veyr-agent-routing-20300201.log";
    int taken = 0;
    for (uint64_t flow = 1; flow <= 10; ++flow)
        taken += LogFlowReceived(kTime, "TCP", flow, "10.0.0.1", 443, "pid(-1)", 65534);
    EXPECT_EQ(taken, 3);
    // Nothing is reopened here: the logger has to notice the new date from its clock when the next
    // flow arrives.
    clock.Set(LocalTimePoint(2030, 2, 2, 0, 0, 5));
    for (uint64_t flow = 11; flow <= 20; ++flow)
        taken += LogFlowReceived(kTime, "TCP", flow, "10.0.0.1", 443, "pid(-1)", 65534);
    EXPECT_EQ(taken, 6);
    CloseRouteLog();
    // The capture that stays on across midnight keeps its file.
    const auto lines = ReadLines(file);
    // Three flows, the drop note, the first day's count, three flows of the new day, its drop note
    // and the count at close make 10 lines.
    ASSERT_EQ(lines.size(), 3u + 1u + 1u + 3u + 1u + 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[3],
              "2030-02-01 23:59:00 Flows of uid 65534 beyond 3 a day are dropped from the routing log and counted");
    // The count belongs to the first day but bears the second day's time, because it is written
    // when flow 11 arrives, ahead of that flow's own line.
    EXPECT_EQ(lines[4],
              "2030-02-02 00:00:05 7 flows of uid 65534 were dropped from the routing log: beyond its 3 a day");
    EXPECT_EQ(lines[8],
              "2030-02-02 00:00:05 Flows of uid 65534 beyond 3 a day are dropped from the routing log and counted");
    EXPECT_EQ(lines[9],
              "2030-02-02 00:00:05 7 flows of uid 65534 were dropped from the routing log: beyond its 3 a day");
}

// Accounts beyond the table's bound share one count, so that the table stays bounded too.
TEST_F(RoutingLogTest, AccountsBeyondTheTablesBoundAreDroppedTogether) {
    ManualClock clock(LocalTimePoint(2030, 3, 1, 12, 0, 0));
    RouteLogLimits limits;
    limits.maxAccounts = 4;
    limits.clock = clock.Function();
    OpenRouteLog(m_dir.Path().string(), clock.Now(), limits);
    int taken = 0;
    // Ten accounts send one flow each: 1000 to 1003 fill the table, and 1004 to 1009 are refused
    // although none of them had a flow before.
    for (uint32_t uid = 1000; uid < 1010; ++uid)
        taken += LogFlowReceived(kTime, "TCP", uid, "10.0.0.1", 443, "pid(-1)", uid);
    EXPECT_EQ(taken, 4);
    CloseRouteLog();
    const auto lines = ReadLines(m_dir.Path() / "veyr-agent-routing-20300301.log");
    // Four flows, one shared note and one shared count: refused accounts get no lines of their
    // own, so a flood of new accounts doesn't lengthen the file.
    ASSERT_EQ(lines.size(), 4u + 1u + 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[4],
              "2030-03-01 12:00:00 Flows of accounts beyond 4 a day are dropped from the routing log and counted");
    EXPECT_EQ(
        lines[5],
        "2030-03-01 12:00:00 6 flows of further accounts were dropped from the routing log: beyond 4 accounts a day");
}

}  // namespace
}  // namespace veyra::logging
