// The tool run as a process (the test driver) against the test server on loopback: what it
// prints and returns, the token's way in and out, the order of checks and database, time-outs,
// the equivalent cURL command run with curl, the memory of a 1 GiB download and an interruption.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "speedtest_us_dsk/SpeedTestSupport.h"
#include "support/Sanitizers.h"
#include "support/TestSupport.h"
#include "util/preferences_us/Preferences_osx.h"

namespace veyra::test {
namespace {

// The pod-information host is this machine, where nothing answers on its port: every pod check
// fails at once, and the traffic counts as not protected.
void PointPodCheckAtLoopback() {
    util::Preferences_osx preferences(util::kVeyraAppKey);
    ASSERT_TRUE(preferences.SetPref(util::kVeyraAppKey, "podCheckHost", "127.0.0.1"));
    ASSERT_TRUE(preferences.Commit(util::kVeyraAppKey));
}

class SpeedTestTool : public ::testing::Test {
protected:
    void SetUp() override { PointPodCheckAtLoopback(); }
};

TEST_F(SpeedTestTool, HelpVersionAndParseFailures) {
    const ToolRun help = RunTool({"--help", "-K", "-M"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* text : {"Command Line Options", "Hidden options", "--speedtest", "Unit size specification",
                             "--num_runs", "SPEEDTEST_TOKEN"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    const ToolRun version = RunTool({"-v"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "Veyr Speedtest Utility\nVersion: 1.10\n");
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--help", "-g", "us_east"}, {"-r", "70000"}, {"--bogus"}}) {
        const ToolRun run = RunTool(bad);
        EXPECT_EQ(run.exitCode, 1) << bad[0];
        EXPECT_EQ(run.err, "Unable to parse program options.\n") << bad[0];
    }
}

TEST_F(SpeedTestTool, CommandLineIsCheckedBeforeTheDatabaseIsMade) {
    TempDir dir;
    const std::string database = dir / "r.db";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-P", "-p"}, "Error running speedtest: You cannot require protected and unprotected at the same time.\n"},
        {{"-f", "https://h/f"},
         "Error running speedtest: You have specified a file download using the https protocol. Speedtest currently "
         "only supports http.\n"},
        {{"-x", "proxy"}, "Error running speedtest: Invalid port number specified for the proxy: proxy\n"},
        {{"-f", "h:0/f"}, "Error running speedtest: Could not calculate file to test\n"},
        {{"-b", "-B"}, "Error running speedtest: You cannot specify both bits and bytes.\n"},
    };
    for (auto [arguments, error] : cases) {
        arguments.insert(arguments.end(), {"-o", database});
        const ToolRun run = RunTool(arguments);
        EXPECT_EQ(run.exitCode, 1) << arguments[0];
        EXPECT_EQ(run.err, error);
        EXPECT_FALSE(std::filesystem::exists(database)) << arguments[0];
        std::filesystem::remove(database);
    }
}

TEST_F(SpeedTestTool, TokenTravelsInTheEnvironmentOnly) {
    SpeedServer server({"--token", "tok-42"});
    const std::string file = server.Url("/bytes/100000");
    const ToolRun onCommandLine = RunTool({"--token", "tok-42", "-f", file, "-r", "1"});
    EXPECT_EQ(onCommandLine.exitCode, 1);
    EXPECT_NE(onCommandLine.err.find("SPEEDTEST_TOKEN"), std::string::npos) << onCommandLine.err;
    EXPECT_EQ(onCommandLine.err.find("tok-42"), std::string::npos);

    const ToolRun missing = RunTool({"-f", file, "-r", "3"}, {}, {"SPEEDTEST_TOKEN"});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_EQ(missing.err, "Error running speedtest: No token provided\n");
    EXPECT_NE(missing.out.find("    Run 1/3: Error (No token provided)\n"), std::string::npos) << missing.out;
    EXPECT_EQ(missing.out.find("Run 2/3"), std::string::npos);

    const ToolRun wrong = RunTool({"-f", file, "-r", "1"}, {"SPEEDTEST_TOKEN=other"});
    EXPECT_EQ(wrong.exitCode, 6);
    EXPECT_EQ(wrong.err, "Error running speedtest: Token is malformed\n");

    const ToolRun good = RunTool({"-f", file, "-r", "2", "--show_curl", "-K"}, {"SPEEDTEST_TOKEN=tok-42"});
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_EQ(good.out.find("tok-42"), std::string::npos) << good.out;
    const std::string marker = "Equivalent cURL command:\n  ";
    const size_t at = good.out.find(marker);
    ASSERT_NE(at, std::string::npos) << good.out;
    std::string command = good.out.substr(at + marker.size());
    command = command.substr(0, command.find('\n'));
    EXPECT_NE(command.find("$SPEEDTEST_TOKEN"), std::string::npos) << command;

    // The printed command runs as is with curl, in a shell that has the variable.
    const CommandResult curl = RunCommand("env SPEEDTEST_TOKEN=tok-42 sh -c " + ShellQuote(command));
    EXPECT_EQ(curl.exitCode, 0);
    EXPECT_NE(curl.output.find(" Bps"), std::string::npos) << curl.output;
    // The two runs and curl's request carried the token; the earlier runs had none or another.
    const std::string log = server.Log();
    size_t withToken = 0;
    for (size_t at = log.find("token=yes"); at != std::string::npos; at = log.find("token=yes", at + 1)) ++withToken;
    EXPECT_EQ(withToken, 3u) << log;
}

TEST_F(SpeedTestTool, TimeoutsAndServerErrorsAreRecordedRunByRun) {
    SpeedServer server({});
    // Every run failed: nothing was measured, and the tool fails with the last run's error.
    const ToolRun hang = RunTool({"-f", server.Url("/hang"), "-r", "2", "--timeout", "1"});
    EXPECT_EQ(hang.exitCode, ETIMEDOUT) << hang.err;
    EXPECT_EQ(hang.err, "Error running speedtest: Connection timed out\n");
    EXPECT_NE(hang.out.find("    Run 1/2: Error (Connection timed out)\n    Run 2/2: Error (Connection timed out)\n"),
              std::string::npos)
        << hang.out;
    EXPECT_EQ(hang.out.find("Speed:"), std::string::npos);
    // A server error on every run (not a refusal that stops the test): its status, in the low 8 bits.
    const ToolRun failing = RunTool({"-f", server.Url("/status/503"), "-r", "2"});
    EXPECT_EQ(failing.exitCode, 503 & 0xff) << failing.err;
    EXPECT_EQ(failing.err.rfind("Error running speedtest: ", 0), 0u) << failing.err;
    EXPECT_NE(failing.out.find("    Run 2/2: Error ("), std::string::npos) << failing.out;
    const ToolRun missing = RunTool({"-f", server.Url("/status/404"), "-r", "2"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "Error running speedtest: File not found\n");
}

TEST_F(SpeedTestTool, GigabyteDownloadIsCountedNotKept) {
    SpeedServer server({});
    const ToolRun run = RunTool({"-f", server.Url("/bytes/1073741824"), "-r", "1", "-M", "-p"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("    Run 1/1: "), std::string::npos);
    EXPECT_EQ(run.out.find("Run 1/1: Error"), std::string::npos) << run.out;
#if !VEYRA_TEST_ADDRESS_SANITIZER
    // (AddressSanitizer's shadow memory and quarantine make resident memory no measure of the tool.)
    EXPECT_LT(run.maxRssKb, 64 * 1024) << "peak resident memory in KiB";
#endif
    std::cout << "peak resident memory of a 1 GiB download: " << run.maxRssKb << " KiB" << std::endl;
}

TEST_F(SpeedTestTool, InterruptionEndsTheToolBySignal) {
    SpeedServer server({"--rate", "100000"});
    ToolProcess tool({"-f", server.Url("/bytes/10000000"), "-r", "3"});
    ASSERT_TRUE(tool.WaitForOutput("    Run 1/3: ", std::chrono::seconds(10))) << tool.Out();
    tool.Signal(SIGTERM);
    const auto start = std::chrono::steady_clock::now();
    const ToolRun run = tool.Finish(std::chrono::seconds(20));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(run.signal, SIGTERM);
    EXPECT_EQ(run.out.find("Run 2/3"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace veyra::test
