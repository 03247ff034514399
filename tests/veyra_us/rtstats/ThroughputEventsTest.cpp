// Throughput events from the traffic rows: intervals aligned to the resolution, the newest interval
// left for a later run, rates summed over every tunnel; the scheduling of the repeating task; and
// speed-test results written by another program turned into stored speedtest events.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "StatsFakes.h"
#include "support/TraceCapture.h"
#include "util/threading_us/Scheduler.h"
#include "veyra_us/rtstats/ThroughputEvents.h"

namespace veyra {
namespace {

using namespace std::chrono;
using test::Sql;
using test::SqlValue;

// Runs a DBRTStatsComponent on a statistics database in a temporary directory. Tests insert
// traffic or speed-test rows by SQL, call the processing pass directly, and compare the events it
// hands over or stores, together with the bookmark that tells the next run where to begin. The
// settings are atomics which the component reads through callbacks, so a test can change them
// while it lives. The connection rows go in only after the component is constructed, because its
// tables must exist by then.
struct ThroughputFixture {
    test::TempDir dir;
    std::atomic<bool> wanted{true};
    std::atomic<uint32_t> frequency{5};
    std::atomic<uint32_t> resolution{60};
    // Shared with the component through the posting options, so tests can count its tasks and the
    // destructor can stop it.
    std::shared_ptr<util::Scheduler> scheduler =
        std::make_shared<util::Scheduler>("Scheduler", util::GetDefaultTicker());
    // Held by pointer so that the destructor can end it before the other members.
    std::unique_ptr<DBRTStatsComponent> component;

    ThroughputFixture() {
        StatsComponentOptions options;
        options.path = Path();
        // These callbacks capture the fixture itself, so it has to stay at one address and outlive
        // the component.
        options.eventsWanted = [this] { return wanted.load(); };
        options.throughputFrequency = [this] { return frequency.load(); };
        options.throughputResolution = [this] { return resolution.load(); };
        options.posting.scheduler = [this] { return scheduler; };
        options.posting.reportingAllowed = [] { return false; };  // nothing leaves
        component = std::make_unique<DBRTStatsComponent>(std::move(options));
        // Ids 1 and 2 are what the connection argument of Traffic refers to; the conn_uuid values
        // are what shows up in the event texts.
        Sql(Path(),
            "INSERT INTO tunnel_connection (id, tunnel_id, connect_time, protocol, datacenter_ip, datacenter_name, "
            "user, proxy, local_ip, conn_uuid, region, port) VALUES (1, 1, '2024-05-01 09:00:00.000', 'UDP', "
            "'198.51.100.1', 'dc east', 'alice smith', '', '', 'uuid-1', 'us-east1', 443), (2, 2, "
            "'2024-05-01 09:00:00.000', 'TCP', '198.51.100.2', 'dc west', 'bob', '', '', 'uuid-2', 'us-west1', 80);");
    }
    ~ThroughputFixture() {
        // The component goes first, while the scheduler and the settings its callbacks read still
        // exist; only then is the scheduler stopped.
        component.reset();
        scheduler->Stop();
    }
    std::string Path() const { return dir / "veyra.stats"; }
    // Sizes are in bytes. The accelerated outgoing size is fixed at 0, so the last rate in an
    // event text is 0 in these tests.
    void Traffic(const std::string& time, int64_t in, int64_t out, int connection = 1, int64_t inAccel = 0) {
        const std::string out_ = Sql(Path(),
                                     "INSERT INTO tunnel_packet (time, in_size, in_count, out_size, out_count, "
                                     "in_accl_size, out_accl_size, tunnel_conn_id) VALUES ('" +
                                         time + "', " + std::to_string(in) + ", 1, " + std::to_string(out) + ", 1, " +
                                         std::to_string(inAccel) + ", 0, " + std::to_string(connection) + ");");
        // A successful INSERT prints nothing, so any text is an error. The assertion leaves only
        // this helper; the calling test runs on.
        ASSERT_EQ(out_, "");
    }
    // The events of one run, one text each: time, connection, rates.
    std::vector<std::string> Run() {
        std::vector<std::string> found;
        component->DoThroughputProcessing([&](const ThroughputEvent& e) {
            // The time takes 23 characters and a space, so the uuid starts at offset 24 and, being
            // 6 long, is followed by the rates at offset 31. Tests that cut the text rely on this.
            found.push_back(util::FormatStatsTime(e.time) + " " + e.connectionUuid + " " + std::to_string(e.kbpsDown) +
                            "/" + std::to_string(e.kbpsUp) + "/" + std::to_string(e.accelKbpsDown) + "/" +
                            std::to_string(e.accelKbpsUp));
        });
        return found;
    }
    // Holds the start of the interval that was left open, which is where the next run picks up.
    std::string Bookmark() {
        return SqlValue(Path(), "SELECT value FROM event_kvp WHERE id = 'last-throughput-sent';");
    }
};

TEST(ThroughputEvents, EachIntervalOnceAndTheNewestLeftForALaterRun) {
    ThroughputFixture f;
    EXPECT_TRUE(f.Run().empty());  // no traffic yet
    // Outgoing: 60 * 128 * 3 = 23040 bytes over 60 s is 384 bytes a second, and 384 / 128 = 3.
    f.Traffic("2024-05-01 10:00:05.000", 700000, 60 * 128 * 3);
    f.Traffic("2024-05-01 10:00:50.000", 0, 0);
    // 92287 bytes / 60 = 1538 bytes a second, / 128 = 12.02, reported as 12: the extra 127 bytes
    // vanish in the rounding down. The accelerated 7680 bytes give 1 and are not added to the 12.
    f.Traffic("2024-05-01 10:01:10.000", 60 * 128 * 12 + 127, 0, 1, 60 * 128);
    // Makes 10:02 the newest interval, which closes 10:01 but is not reported itself.
    f.Traffic("2024-05-01 10:02:30.000", 5, 5);
    f.Traffic("2024-05-01 10:01:20.000", 1, 1, -1);  // no connection row: not counted
    // 700000 / 60 = 11666 bytes a second, / 128.0 = 91.14: 91.
    EXPECT_EQ(f.Run(), (std::vector<std::string>{"2024-05-01 10:00:00.000 uuid-1 91/3/0/0",
                                                 "2024-05-01 10:01:00.000 uuid-1 12/0/1/0"}));
    EXPECT_EQ(f.Bookmark(), "2024-05-01 10:02:00.000");
    // Without newer rows 10:02 is still the newest interval, so it stays unreported.
    EXPECT_TRUE(f.Run().empty());
    // A row in 10:03 closes 10:02. Its 5 bytes each way round down to 0, yet the interval still
    // gets its event.
    f.Traffic("2024-05-01 10:03:01.000", 1, 1);
    EXPECT_EQ(f.Run(), (std::vector<std::string>{"2024-05-01 10:02:00.000 uuid-1 0/0/0/0"}));
    EXPECT_EQ(f.Bookmark(), "2024-05-01 10:03:00.000");
}

TEST(ThroughputEvents, TwoTunnelsInOneIntervalAreSummedIntoOneEvent) {
    ThroughputFixture f;
    f.Traffic("2024-05-01 10:00:10.000", 60 * 128 * 10, 0, 1);
    f.Traffic("2024-05-01 10:00:20.000", 60 * 128 * 5, 0, 2);
    // Only there to close the 10:00 interval. The empty minutes between the two yield no events,
    // hence a single one below.
    f.Traffic("2024-05-01 10:05:00.000", 1, 1);
    const auto found = f.Run();
    ASSERT_EQ(found.size(), 1u);
    // Either connection may lend its uuid to the summed event, so only the common prefix is
    // checked. The rate is 10 + 5 = 15.
    EXPECT_EQ(found[0].substr(24, 5), "uuid-");
    EXPECT_EQ(found[0].substr(31), "15/0/0/0");
}

TEST(ThroughputEvents, ResolutionAndFrequencyAreClamped) {
    // Pairs of given and used value: the resolution is kept within 15 to 300 seconds, and the
    // frequency below within 1 to 60.
    const std::pair<uint32_t, uint32_t> resolutions[] = {{0, 15},  {10, 15},   {15, 15},   {16, 16},
                                                         {60, 60}, {300, 300}, {1000, 300}};
    for (const auto& [given, used] : resolutions) EXPECT_EQ(rtstats::ClampResolution(given), used) << given;
    const std::pair<uint32_t, uint32_t> frequencies[] = {{0, 1}, {1, 1}, {5, 5}, {60, 60}, {90, 60}};
    for (const auto& [given, used] : frequencies) EXPECT_EQ(rtstats::ClampFrequency(given), used) << given;

    ThroughputFixture f;
    f.resolution = 10;  // 15-second intervals
    // The last millisecond of the first interval; the next row, at exactly 15.000, already belongs
    // to the second. 15 * 128 bytes over 15 s give a rate of 1.
    f.Traffic("2024-05-01 10:00:14.999", 15 * 128, 0);
    f.Traffic("2024-05-01 10:00:15.000", 15 * 128 * 2, 0);
    f.Traffic("2024-05-01 10:00:31.000", 1, 0);
    EXPECT_EQ(f.Run(), (std::vector<std::string>{"2024-05-01 10:00:00.000 uuid-1 1/0/0/0",
                                                 "2024-05-01 10:00:15.000 uuid-1 2/0/0/0"}));
}

TEST(ThroughputEvents, TheTaskIsScheduledOnlyWithAReceiverAndRetimedWhenTheFrequencyChanges) {
    ThroughputFixture f;
    test::TraceCapture trace;
    // With no receiver the review schedules nothing, and a period of 0 stands for no task.
    f.wanted = false;
    f.component->ReviewThroughputEventFrequency();
    EXPECT_EQ(f.component->ThroughputTaskPeriod(), 0u);
    EXPECT_EQ(f.scheduler->GetTaskCount(), 0u);

    f.wanted = true;
    f.component->ReviewThroughputEventFrequency();
    EXPECT_EQ(f.component->ThroughputTaskPeriod(), 5u);
    EXPECT_EQ(trace.Count("Starting scheduled throughput processing"), 1u);
    f.component->ReviewThroughputEventFrequency();  // unchanged: nothing happens
    EXPECT_EQ(f.scheduler->GetTaskCount(), 1u);

    // Clamped to 60 before it is compared and applied, so 60 is what the trace and the period
    // show.
    f.frequency = 90;
    f.component->ReviewThroughputEventFrequency();
    EXPECT_EQ(f.component->ThroughputTaskPeriod(), 60u);
    EXPECT_EQ(trace.Count("Changing throughput event frequency to 60"), 1u);
    // Without a receiver later on the scheduled task stays.
    f.wanted = false;
    // Changed as well, so that a review which still retimed the task would show as a period of 1.
    f.frequency = 1;
    f.component->ReviewThroughputEventFrequency();
    EXPECT_EQ(f.component->ThroughputTaskPeriod(), 60u);
}

TEST(ThroughputEvents, HandlesReplacedFromManyThreadsLeaveOneScheduledTask) {
    ThroughputFixture f;
    f.frequency = 2;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The even threads move the frequency through 1, 2 and 3 while all six review and
                // schedule at once. The starting value 2 lies in the same range, so whichever
                // review wins, the final period must be from 1 to 3.
                if (t % 2 == 0) f.frequency = static_cast<uint32_t>(1 + (i % 3));
                f.component->ReviewThroughputEventFrequency();
                f.component->ScheduleReportableEventsPost();
            }
        });
    for (auto& thread : threads) thread.join();
    const uint32_t period = f.component->ThroughputTaskPeriod();
    EXPECT_GE(period, 1u);
    EXPECT_LE(period, 3u);
}

// Results as the speed-test tool writes them, by python's sqlite3 module; turned into stored events
// whose value lines python's csv module reads back whole.
TEST(SpeedtestEvents, ResultsWrittenByAnotherProgramBecomeStoredSpeedtestEvents) {
    ThroughputFixture f;
    f.component->Start();
    // The database path is passed as an argument, not pasted into the script. The second row has
    // quotes in the agent and an empty file name, the two cases that strain the quoting of the
    // value line.
    const auto written = test::RunCommand(
        "/usr/bin/python3 -c 'import sqlite3,sys\n"
        "db = sqlite3.connect(sys.argv[1])\n"
        "db.execute(\"CREATE TABLE IF NOT EXISTS speed_test (time TIMESTAMP NOT NULL, user_agent TEXT NOT NULL, "
        "test_file TEXT NOT NULL, protection NUMBER NOT NULL, num_speeds NUMBER, avg_speed_bytes_per_sec REAL, "
        "speed_variance REAL, speed_error_pct REAL)\")\n"
        "db.execute(\"INSERT INTO speed_test VALUES (?, ?, ?, 1, 5, 1234.5, 0.25, 2.0)\", "
        "(\"2024-05-01 10:00:00.100\", \"Veyr Speedtest Utility 1.10\", \"10MB.bin\"))\n"
        "db.execute(\"INSERT INTO speed_test VALUES (?, ?, ?, 0, 3, 99.0, 0.0, 0.5)\", "
        "(\"2024-05-01 10:00:00.900\", \"agent \\\"quoted\\\"\", \"\"))\n"
        "db.commit()' " +
            test::ShellQuoted(f.Path()),
        true);
    ASSERT_EQ(written.exitCode, 0) << written.output;
    // Called without a callback: the speed-test rows end up in pending_events, one event per row
    // with the row's own time.
    f.component->DoThroughputProcessing();
    f.component->DoThroughputProcessing();  // nothing new: nothing stored again
    f.component->Stop();
    EXPECT_EQ(Sql(f.Path(), "SELECT time, type FROM pending_events ORDER BY id;"),
              "2024-05-01 10:00:00.100|speedtest\n2024-05-01 10:00:00.900|speedtest\n");
    // The value lines go through a file so that a csv reader can split them at spaces and undo the
    // quoting.
    const std::string file = f.dir.Write("vals", Sql(f.Path(), "SELECT vals FROM pending_events ORDER BY id;"));
    const auto read = test::RunCommand(
        "/usr/bin/python3 -c 'import csv,sys\n"
        "for row in csv.reader(open(sys.argv[1], newline=\"\"), delimiter=\" \", quotechar=\"\\\"\"):\n"
        "    print(len(row), \"|\".join(row))' " +
            test::ShellQuoted(file),
        true);
    // The leading 7 is the field count, so a badly quoted space or quote would change it. An empty
    // file name is written as "-", which keeps its place in the line, and reals carry six
    // decimals.
    EXPECT_EQ(read.output,
              "7 Veyr Speedtest Utility 1.10|10MB.bin|1|5|1234.500000|0.250000|2.000000\n"
              "7 agent \"quoted\"|-|0|3|99.000000|0.000000|0.500000\n");
}

}  // namespace
}  // namespace veyra
