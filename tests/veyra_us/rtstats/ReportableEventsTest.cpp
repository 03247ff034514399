// The value line of every event class, read back by an independent reader (python's csv module,
// blank-delimited with double-quote quoting): as many values as field names, each value whole,
// blanks and quotes included; and the quoting rule itself.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StatsFakes.h"
#include "support/TraceCapture.h"
#include "veyra_us/rtstats/ReportableEvents.h"

namespace veyra {
namespace {

using events::EventContext;
using events::PendingEventOf;
using events::QuoteValue;

// The fields of one line as python's csv reader splits them, one per output line.
std::vector<std::string> ReadLine(const test::TempDir& dir, const std::string& line) {
    const std::string file = dir.Write("line", line);
    // The assert demands a single row. Values are printed in unicode_escape form, so a line break
    // inside a value comes out as a backslash and an n and can't be taken for the end of that
    // value. A tab comes back the same way, which is why one expected value below holds a double
    // backslash.
    const auto result = test::RunCommand(
        "/usr/bin/python3 -c 'import csv,sys\n"
        "rows = list(csv.reader(open(sys.argv[1], newline=\"\"), delimiter=\" \", quotechar=\"\\\"\"))\n"
        "assert len(rows) == 1, rows\n"
        "for v in rows[0]: sys.stdout.write(v.encode(\"unicode_escape\").decode() + \"\\n\")' " +
            test::ShellQuoted(file),
        true);
    std::vector<std::string> fields;
    std::string current;
    for (char c : result.output) {
        if (c == '\n') {
            fields.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return fields;
}

// Empty values come back as the dash that stands for them.
std::string Expect(const std::string& value) { return value.empty() ? "-" : value; }

// The device name and the city hold blanks and need quoting, and the empty region has to come out
// as the dash. The user function is left unset, in which case user names are written as they are.
EventContext Context() {
    EventContext context;
    context.deviceName = "Jo's Mac Book";
    context.sourceIp = "203.0.113.9";
    context.city = "New York";
    context.regionCode = "";
    context.countryCode = "US";
    return context;
}

// The sizes are compared first because the loop indexes all three lists by the names' count. A
// quoted dash and the bare dash of an empty value both read back as a dash, so this check can't
// tell them apart; the test of the quoting rule does.
void CheckRoundTrip(const RTStatsComponent::PendingEventInfo& pending, const std::vector<std::string>& expected) {
    test::TempDir dir;
    const std::vector<std::string> names = ReadLine(dir, pending.fields);
    const std::vector<std::string> values = ReadLine(dir, pending.vals);
    ASSERT_EQ(names.size(), expected.size()) << pending.fields;
    ASSERT_EQ(values.size(), names.size()) << pending.vals;
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(values[i], Expect(expected[i])) << names[i];
}

const std::string kAwkward = "say \"hi\" there";

// The expected lists follow the order of the field names, which differs from the order of the
// struct members, so a value written under the wrong name shows up here.
TEST(ReportableEvents, EveryEventLineSplitsIntoItsFields) {
    const EventContext c = Context();
    // The 42 is the second member but the last value, and the empty fourth member becomes the dash
    // in second place.
    CheckRoundTrip(PendingEventOf(DCLatencyEvent{"198.51.100.1", 42, "dc east", ""}, c),
                   {"198.51.100.1", "-", "dc east", c.deviceName, c.sourceIp, c.city, "", "US", "42"});

    IPSLALatencyEvent ipsla{"198.51.100.2", "", "uuid 1", "us-east1", "UDP", "alice smith", 1194, 12, 34};
    CheckRoundTrip(PendingEventOf(ipsla, c), {"uuid 1", "198.51.100.2", "", "us-east1", "UDP", "1194", c.deviceName,
                                              "alice smith", c.sourceIp, c.city, "", "US", "12", "34"});

    // Two values hold quote marks: the JSON text and the awkward text, which is the fifth member
    // but the last value. The last member is a real dash, not an empty value.
    ConnectionEvent connect{"", "198.51.100.3", "Connect", "bob", kAwkward, "{\"pod\": 1}", 17, "UDP", "1194",
                            "", "ui user",      "",        "-"};
    CheckRoundTrip(PendingEventOf(connect, c),
                   {"", "198.51.100.3", "{\"pod\": 1}", "17", "UDP", "1194", c.deviceName, c.sourceIp, c.city, "", "US",
                    "Connect", "bob", "", "ui user", "", "-", kAwkward});

    ThroughputEvent throughput{
        std::chrono::system_clock::now(), "uuid\twith tab", "198.51.100.4", "dc", "TCP", "carol", "", 443, 1, 2, 3, 4};
    // The time of the event travels beside the value line, not in it: the 16 values below hold no
    // time.
    const auto stored = PendingEventOf(throughput, c);
    EXPECT_EQ(stored.time, throughput.time);
    CheckRoundTrip(stored, {"uuid\\twith tab", "198.51.100.4", "dc", "", "TCP", "443", c.deviceName, "carol",
                            c.sourceIp, c.city, "", "US", "1", "2", "3", "4"});

    SpeedtestEvent speed{
        std::chrono::system_clock::now(), "Veyr Speedtest Utility 1.10", "file 10MB.bin", -1, 5, 1234.5, 0.25, 1.0 / 3};
    // Doubles are written with six decimals, so 1234.5 becomes 1234.500000 and a third becomes
    // 0.333333, while the -1 stays a plain integer. Device, address and location from the context
    // are not part of this event.
    CheckRoundTrip(PendingEventOf(speed, c),
                   {"Veyr Speedtest Utility 1.10", "file 10MB.bin", "-1", "5", "1234.500000", "0.250000", "0.333333"});
}

TEST(ReportableEvents, ADisconnectCarriesNoLocationAndAMissingRttIsADash) {
    const EventContext c = Context();
    // The nullopt is the seventh member and gives the dash in fourth place. The context does have
    // an address and a city; the four dashes after the device name show that a disconnect leaves
    // them out, while the device name stays.
    ConnectionEvent gone{"uuid", "198.51.100.3", "Disconnect", "bob", "",        "", std::nullopt,
                         "UDP",  "1194",         "",           "",    "timeout", ""};
    const auto pending = PendingEventOf(gone, c);
    EXPECT_EQ(pending.vals, "uuid 198.51.100.3 - - UDP 1194 \"Jo's Mac Book\" - - - - Disconnect bob - - timeout - -");
    EXPECT_FALSE(pending.time);
}

TEST(ReportableEvents, UserNamesPassThroughThePrivacySetting) {
    EventContext c = Context();
    c.user = [](const std::string&) { return std::string("Suppressed"); };
    // The names bob, tunnel and ui must all turn into the same word, side by side after the event
    // type. None of them is empty, so a name that slipped past the function would break the run of
    // words searched for.
    ConnectionEvent connect{"uuid", "vip", "Connect", "bob", "", "", 1, "UDP", "1194", "tunnel", "ui", "", ""};
    const auto pending = PendingEventOf(connect, c);
    EXPECT_NE(pending.vals.find("Connect Suppressed Suppressed Suppressed"), std::string::npos) << pending.vals;
}

TEST(ReportableEvents, QuotingKeepsEveryValueWhole) {
    // An empty value is the bare dash, so a real dash has to be quoted to differ from it. A quote
    // mark is doubled and forces quoting even where there is no blank. A tab forces quoting too
    // but stays a tab inside the quotes.
    const std::pair<std::string, std::string> cases[] = {
        {"", "-"},
        {"-", "\"-\""},
        {"a b", "\"a b\""},
        {"a \"b\"", "\"a \"\"b\"\"\""},
        {"a\"b", "\"a\"\"b\""},
        {"plain", "plain"},
        {"tab\there", "\"tab\there\""},
    };
    for (const auto& [value, quoted] : cases) EXPECT_EQ(QuoteValue(value), quoted) << value;
}

TEST(ReportableEvents, ALoggedEventIsStoredAsAPendingRow) {
    test::StatsComponentFixture f;
    f.component->Start();
    test::TraceCapture trace;
    events::LogPendingEventInfo(DCLatencyEvent{"198.51.100.1", 42, "dc", "1"}, Context());
    f.component->Stop();
    EXPECT_EQ(trace.Count("Logging event - datacenter-latency|datapod-vip datapod-index"), 1u);
    EXPECT_EQ(test::Sql(f.Path(), "SELECT type, vals FROM pending_events;"),
              "datacenter-latency|198.51.100.1 1 dc \"Jo's Mac Book\" 203.0.113.9 \"New York\" - US 42\n");
}

// Results written by another program (python's sqlite3 module stands in for the speed-test tool).
void WriteSpeedtests(const std::string& path, const std::string& rows) {
    // Rows are split at semicolons and their three parts at bars, so neither may occur in a value.
    // The other five columns get the same numbers in each row. IF NOT EXISTS lets a later call add
    // rows to the same table.
    const auto result = test::RunCommand(
        "/usr/bin/python3 -c 'import sqlite3,sys\n"
        "db = sqlite3.connect(sys.argv[1])\n"
        "db.execute(\"CREATE TABLE IF NOT EXISTS speed_test (time TIMESTAMP NOT NULL, user_agent TEXT NOT NULL, "
        "test_file TEXT NOT NULL, protection NUMBER NOT NULL, num_speeds NUMBER, avg_speed_bytes_per_sec REAL, "
        "speed_variance REAL, speed_error_pct REAL)\")\n"
        "for row in sys.argv[2].split(\";\"):\n"
        "    t, ua, f = row.split(\"|\")\n"
        "    db.execute(\"INSERT INTO speed_test VALUES (?, ?, ?, 1, 5, 1234.5, 0.25, 2.0)\", (t, ua, f))\n"
        "db.commit()' " +
            test::ShellQuoted(path) + " " + test::ShellQuoted(rows),
        true);
    ASSERT_EQ(result.exitCode, 0) << result.output;
}

TEST(SpeedtestEvents, EachResultIsReportedOnceToTheMillisecond) {
    test::StatsComponentFixture f;
    std::vector<std::string> reported;
    const auto post = [&](const SpeedtestEvent& event) {
        reported.push_back(util::FormatStatsTime(event.time) + " " + PendingEventOf(event, EventContext{}).vals);
    };
    test::TraceCapture trace;
    f.component->PostSpeedtestResults(post);  // no table yet: nothing, and said so
    EXPECT_EQ(trace.Count("Speedtests SELECT failed with: no such table: speed_test"), 1u);

    WriteSpeedtests(f.Path(),
                    "2024-05-01 10:00:00.100|Veyr Speedtest Utility 1.10|10MB.bin;"
                    "2024-05-01 10:00:00.200|Veyr Speedtest Utility 1.10|file with blanks");
    f.component->PostSpeedtestResults(post);
    EXPECT_EQ(reported, (std::vector<std::string>{
                            "2024-05-01 10:00:00.100 \"Veyr Speedtest Utility 1.10\" 10MB.bin 1 5 1234.500000 "
                            "0.250000 2.000000",
                            "2024-05-01 10:00:00.200 \"Veyr Speedtest Utility 1.10\" \"file with blanks\" 1 5 "
                            "1234.500000 0.250000 2.000000"}));
    // The bookmark is the time of the newest reported result, to the millisecond. The .700 row
    // added below is later than .200 within the same second, so it still counts as new; whole
    // seconds couldn't tell the two apart.
    EXPECT_EQ(test::SqlValue(f.Path(), "SELECT value FROM event_kvp WHERE id = 'last-speedtests-sent';"),
              "2024-05-01 10:00:00.200");
    // Nothing new: nothing reported again. A result of the same second, later by milliseconds,
    // written afterwards: reported once.
    reported.clear();
    f.component->PostSpeedtestResults(post);
    EXPECT_TRUE(reported.empty());
    WriteSpeedtests(f.Path(), "2024-05-01 10:00:00.700|agent|late.bin");
    f.component->PostSpeedtestResults(post);
    f.component->PostSpeedtestResults(post);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].substr(0, 23), "2024-05-01 10:00:00.700");
}

TEST(SpeedtestEvents, TestStillRunningIsReportedOnceItEnds) {
    test::StatsComponentFixture f;
    std::vector<std::string> reported;
    const auto post = [&](const SpeedtestEvent& event) { reported.push_back(event.testFile); };
    // A test still running, and a later one that has ended: neither is reported (the bookmark would
    // pass the running one) until the running one has its averages.
    WriteSpeedtests(f.Path(),
                    "2024-05-01 10:00:00.100|Veyr Speedtest Utility 1.10|running.bin;"
                    "2024-05-01 10:00:00.200|Veyr Speedtest Utility 1.10|later.bin");
    // NULL in both columns is how a test without its averages looks. The later row stays complete,
    // so it is held back just because the earlier one isn't.
    test::Sql(f.Path(),
              "UPDATE speed_test SET num_speeds = NULL, avg_speed_bytes_per_sec = NULL WHERE test_file = "
              "'running.bin';");
    f.component->PostSpeedtestResults(post);
    EXPECT_TRUE(reported.empty());
    test::Sql(f.Path(), "UPDATE speed_test SET num_speeds = 5, avg_speed_bytes_per_sec = 1000.0;");
    f.component->PostSpeedtestResults(post);
    EXPECT_EQ(reported, (std::vector<std::string>{"running.bin", "later.bin"}));
    f.component->PostSpeedtestResults(post);
    EXPECT_EQ(reported.size(), 2u);
}

}  // namespace
}  // namespace veyra
