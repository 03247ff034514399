// The synced writes of the statistics file, counted at the system calls: the records a new
// connection sends (its process's bypass check, a snooped DNS answer) cost the file no sync of
// their own, none on the sender's thread, and none of them is lost. This binary replaces fsync and
// fdatasync (the SQLite library's calls reach the counting ones first).

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "StatsFakes.h"
#include "support/TraceCapture.h"

namespace {

std::atomic<long> g_syncs{0};
std::atomic<long> g_syncsOnWatchedThread{0};
std::atomic<std::thread::id> g_watchedThread{};

void Count() {
    ++g_syncs;
    if (std::this_thread::get_id() == g_watchedThread.load()) ++g_syncsOnWatchedThread;
}

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fdatasync(int fd) {
    static const auto next = Next<int (*)(int)>("fdatasync");
    Count();
    return next(fd);
}

extern "C" int fsync(int fd) {
    static const auto next = Next<int (*)(int)>("fsync");
    Count();
    return next(fd);
}

namespace veyra {
namespace {

using namespace std::chrono;
namespace R = RTStatsComponent;

constexpr int kFlows = 1000;

// The syncs while `run` sends records from this thread: all of them, and those on this thread.
struct Syncs {
    long all = 0;
    long onSender = 0;
};

template <typename Run>
Syncs CountSyncs(Run run) {
    g_watchedThread = std::this_thread::get_id();
    const long before = g_syncs.load();
    const long beforeOnSender = g_syncsOnWatchedThread.load();
    run();
    g_watchedThread = std::thread::id();
    return {g_syncs.load() - before, g_syncsOnWatchedThread.load() - beforeOnSender};
}

// A component on a real file, its records on a connection's way gathered `gather` long.
struct SyncFixture {
    test::TempDir dir;
    std::unique_ptr<DBRTStatsComponent> component;
    std::string Path() const { return dir / "veyra.stats"; }

    explicit SyncFixture(milliseconds gather, milliseconds busyTimeout = milliseconds(100)) {
        StatsComponentOptions options;
        options.path = Path();
        options.busyTimeout = busyTimeout;
        options.writeRetryPeriod = milliseconds(50);
        options.postedWriteGather = gather;
        component = std::make_unique<DBRTStatsComponent>(std::move(options));
        component->Start();
    }
    ~SyncFixture() {
        if (component) component->Stop();
    }
};

// What a new connection sends on its way: a process's bypass check and a snooped answer, each new
// (no two alike: nothing is saved by rows that merely repeat).
void SendFlow(int flow) {
    util::LogStats(R::AppBypassCheckInfo{"/opt/app-" + std::to_string(flow)});
    util::LogStats(
        R::SnoopedDNSPair{"host-" + std::to_string(flow) + ".example", "192.0.2." + std::to_string(flow % 250)});
}

TEST(StatsSyncCount, NewConnectionsPacedOverTimeShareTheFilesSyncs) {
    SyncFixture f(milliseconds(250));
    ASSERT_TRUE(f.component->IsDatabaseOpen());
    const auto start = steady_clock::now();
    const Syncs syncs = CountSyncs([] {
        // A connection a millisecond: over a second, four gathering periods.
        for (int flow = 0; flow < kFlows; ++flow) {
            SendFlow(flow);
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    const auto sent = duration_cast<milliseconds>(steady_clock::now() - start);
    const Syncs flushed = CountSyncs([&f] { f.component->FlushWrites(); });
    // One transaction a period (a commit syncs the journal, the file and the journal's directory).
    const long periods = sent.count() / 250 + 2;
    std::printf("synced writes for %d new connections over %lld ms: %ld (%ld on the senders' thread)\n", kFlows,
                static_cast<long long>(sent.count()), syncs.all + flushed.all, syncs.onSender);
    EXPECT_EQ(syncs.onSender, 0);
    EXPECT_LE(syncs.all + flushed.all, periods * 4) << "a sync per period, not per connection";
    EXPECT_EQ(test::SqlValue(f.Path(), "SELECT count(*) FROM support_applications;"), std::to_string(kFlows));
    EXPECT_EQ(test::SqlValue(f.Path(), "SELECT count(*) FROM support_snooping;"), std::to_string(kFlows));
}

TEST(StatsSyncCount, RecordsSentJustBeforeTheStopAreInTheFile) {
    SyncFixture f(seconds(30));
    for (int flow = 0; flow < 50; ++flow) SendFlow(flow);
    // Gathering for half a minute, yet the stop writes them (at once).
    const auto start = steady_clock::now();
    f.component->Stop();
    EXPECT_LT(steady_clock::now() - start, seconds(10));
    f.component.reset();
    EXPECT_EQ(test::SqlValue(f.Path(), "SELECT count(*) FROM support_applications;"), "50");
    EXPECT_EQ(test::SqlValue(f.Path(), "SELECT count(*) FROM support_snooping;"), "50");
}

TEST(StatsSyncCount, ABatchWhoseCommitMeetsAReaderIsRolledBackAndLandsOnceWhenItGoes) {
    SyncFixture f(milliseconds(50));
    ASSERT_TRUE(f.component->IsDatabaseOpen());
    util::LogStats(R::AppBypassCheckInfo{"/opt/first"});
    f.component->FlushWrites();
    // Another process reads in a transaction of its own: the batch's write lock is had, its commit not.
    FILE* reader = ::popen(("sqlite3 -batch " + test::ShellQuoted(f.Path()) + " > /dev/null 2>&1").c_str(), "w");
    ASSERT_NE(reader, nullptr);
    // (It waits out the probe's own brief exclusive lock below, which would else fail its read.)
    std::fputs(".timeout 10000\nBEGIN;\nSELECT count(*) FROM support_applications;\n", reader);
    std::fflush(reader);
    // (On a busy machine the reader may take seconds to start: each wait has time of its own.)
    auto deadline = steady_clock::now() + seconds(30);
    bool readerHoldsItsLock = false;
    while (!readerHoldsItsLock && steady_clock::now() < deadline) {
        readerHoldsItsLock = test::Sql(f.Path(), "BEGIN EXCLUSIVE; ROLLBACK;").find("locked") != std::string::npos;
        if (!readerHoldsItsLock) std::this_thread::sleep_for(milliseconds(20));
    }
    if (!readerHoldsItsLock) {
        std::fputs("COMMIT;\n.quit\n", reader);
        ::pclose(reader);
        FAIL() << "the reader did not take its lock within 30 s";
    }
    test::TraceCapture trace;
    for (int flow = 0; flow < 20; ++flow) SendFlow(flow);
    // The batch meets the reader at its commit (after the busy time-out) and waits, whole.
    deadline = steady_clock::now() + seconds(30);
    while (trace.Count("Statistics database locked by another process") == 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(trace.Count("Statistics database locked by another process"), 1u);
    EXPECT_EQ(f.component->WaitingWrites(), 40u);
    EXPECT_EQ(test::SqlValue(f.Path(), "SELECT count(*) FROM support_applications;"), "1") << "nothing half-written";
    std::fputs("COMMIT;\n.quit\n", reader);
    ::pclose(reader);
    // Tried again after the retry period.
    deadline = steady_clock::now() + seconds(30);
    while (f.component->WaitingWrites() > 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(f.component->WaitingWrites(), 0u);
    EXPECT_EQ(test::SqlValue(f.Path(), "SELECT count(*) FROM support_applications;"), "21");
    EXPECT_EQ(test::SqlValue(f.Path(), "SELECT count(*) FROM support_snooping;"), "20");
}

// An application checked again and again (every new process of one program) costs one write a
// gathering period, and its row shows the time of its last check, also when the checks go on after
// a write ran.
TEST(StatsSyncCount, AnApplicationCheckedManyTimesInAPeriodIsOneWriteOfItsLastTime) {
    SyncFixture f(seconds(30));
    ASSERT_TRUE(f.component->IsDatabaseOpen());
    const auto lastSeen = [&] {
        return test::SqlValue(f.Path(),
                              "SELECT last_seen FROM support_applications WHERE app_bypass_checked = "
                              "'/opt/same';");
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        system_clock::time_point beforeLast;
        for (int check = 0; check < 200; ++check) {
            beforeLast = system_clock::now();
            util::LogStats(R::AppBypassCheckInfo{"/opt/same"});
            if (check == 100) std::this_thread::sleep_for(milliseconds(20));
        }
        const auto afterLast = system_clock::now();
        EXPECT_EQ(f.component->WaitingWrites(), 1u);
        f.component->FlushWrites();
        const std::string seen = lastSeen();
        EXPECT_GE(seen, util::FormatStatsTime(beforeLast));
        EXPECT_LE(seen, util::FormatStatsTime(afterLast));
    }
    EXPECT_EQ(test::SqlValue(f.Path(), "SELECT count(*) FROM support_applications;"), "1");
}

}  // namespace
}  // namespace veyra
