// The tool in a network namespace of the test, where the pod-information host and the test files
// are served on port 80: the scheduled automatic test (size search, protected and bypassed
// measurements, results in the agent's statistics database while the agent holds it, read back by
// the sqlite3 shell and as the agent's events), a test through tinyproxy, and an interruption in
// the middle of the bypass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "speedtest_us_dsk/SpeedTestSupport.h"
#include "support/TestSupport.h"
#include "util/netchange_us/NetnsTestSupport.h"
#include "util/preferences_us/Preferences_osx.h"
#include "util/statspath_us/StatsPath.h"
#include "veyra_us/rtstats/DBRTStatsComponent.h"
#include "veyra_us/rtstats/StatsDatabase.h"

namespace veyra::test {
namespace {

constexpr const char* kPodKey = "Zq8TnW3rVx5KcL7pYm2HbD4sJf9GuA6e";

class SpeedTestNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (::getuid() != 0) GTEST_SKIP() << "[needs root] for network namespaces";
        m_netns = std::make_unique<ScopedNetns>("vst");
        ASSERT_TRUE(m_netns->Ok());
        ASSERT_TRUE(m_netns->Ip({"link", "set", "lo", "up"}));
        util::Preferences_osx preferences(util::kVeyraAppKey);
        ASSERT_TRUE(preferences.SetPref(util::kVeyraAppKey, "podCheckHost", "127.0.0.1"));
        ASSERT_TRUE(preferences.SetPref(util::kVeyraAppKey, "podApiKey", kPodKey));
        // The region "127" of the pod check names the host 127.0.0.1.
        ASSERT_TRUE(preferences.SetPref(util::kVeyraAppKey, "speedtestDomain", "0.0.1"));
        ASSERT_TRUE(preferences.Commit(util::kVeyraAppKey));
        m_statsPath = util::GetStatsFilePath();
        std::filesystem::create_directories(m_statsPath.parent_path());
        util::RemoveDatabaseFiles(m_statsPath);
        ASSERT_TRUE(util::GetDatabasePointer(m_statsPath));  // the agent's database, as the agent makes it
    }
    void TearDown() override { util::RemoveDatabaseFiles(m_statsPath); }

    std::vector<std::string> InNetns() const { return {"ip", "netns", "exec", m_netns->Name()}; }
    std::unique_ptr<SpeedServer> Serve(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--port", "80", "--pod-key", kPodKey});
        auto server = std::make_unique<SpeedServer>(arguments, InNetns());
        EXPECT_EQ(server->Port(), 80);
        return server;
    }
    std::string Sql(const std::string& query) const {
        return RunCommand("sqlite3 -separator '|' " + ShellQuote(m_statsPath.string()) + " " + ShellQuote(query))
            .output;
    }

    std::unique_ptr<ScopedNetns> m_netns;
    std::filesystem::path m_statsPath;
};

std::vector<double> Speeds(const std::string& out) {
    std::vector<double> speeds;
    const std::regex speed(R"(Speed: +([0-9.]+) MBps)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), speed); it != std::sregex_iterator(); ++it)
        speeds.push_back(std::stod((*it)[1]));
    return speeds;
}

TEST_F(SpeedTestNetns, ScheduledAutomaticTestWhileTheAgentHoldsItsDatabase) {
    // The size search takes the largest file that arrives within the threshold (-t 3): 2M at 2.5 MB/s
    // takes 0.8 s, and a larger one never arrives, so that the choice holds on a busy machine too.
    auto server = Serve(
        {"--rate", "2500000", "--unit", "1000000", "--largest", "2000000", "--region", "127", "--token", "tok-9"});
    // The agent in the middle of a write: the file stays locked for three seconds.
    ChildProcess agent({"/usr/bin/python3", "-c",
                        "import sqlite3, sys, time\n"
                        "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                        "c.execute('BEGIN EXCLUSIVE')\nprint('LOCKED', flush=True)\ntime.sleep(3)\n"
                        "c.execute('COMMIT')\nprint('RELEASED', flush=True)\ntime.sleep(30)\n",
                        m_statsPath.string()});
    ASSERT_TRUE(agent.WaitForLine("LOCKED"));
    const ToolRun run = RunTool({"--auto", "-t", "3", "-r", "3", "-M"}, {"SPEEDTEST_TOKEN=tok-9"}, {}, InNetns());
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(agent.WaitForLine("RELEASED", std::chrono::seconds(1)) ||
                agent.Seen().find("RELEASED") != std::string::npos);
    EXPECT_NE(run.out.find("Calculating test file size: 1M...2M...4M...using 2M\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Protected by Veyr through data pod pod-7\n"), std::string::npos);
    EXPECT_NE(run.out.find("Egress Address: 203.0.113.5\nNot protected by Veyr\n"), std::string::npos);
    EXPECT_NE(run.out.find("Overhead: "), std::string::npos);
    const std::vector<double> speeds = Speeds(run.out);
    ASSERT_EQ(speeds.size(), 2u) << run.out;
    // A busy machine can make a download slower than the server's pace (a late start), never faster.
    for (const double speed : speeds) {
        EXPECT_LE(speed, 2.75) << run.out;
        EXPECT_GE(speed, 1.5) << run.out;
    }

    const std::string log = server->Log();
    const size_t on = log.find("bypass=true");
    ASSERT_NE(on, std::string::npos) << log;
    EXPECT_NE(log.find("bypass=false", on), std::string::npos) << log;
    // Every test file was asked for with the token; the pod check and bypass requests go without.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("/speedfiles") != std::string::npos) {
            EXPECT_NE(line.find("token=yes"), std::string::npos) << line;
        }
        if (line.find("/api/v1/") != std::string::npos) {
            EXPECT_NE(line.find("token=no"), std::string::npos) << line;
        }
    }

    EXPECT_EQ(Sql("SELECT num_runs, test_file, protection, protected, egress, quote(pod), num_speeds, "
                  "avg_speed_bytes_per_sec BETWEEN 1500000 AND 2750000 FROM speed_test ORDER BY id"),
              "3|http://127.0.0.1/speedfiles?dlCount=2|3|1|198.51.100.11|'pod-7'|3|1\n"
              "3|http://127.0.0.1/speedfiles?dlCount=2|3|0|203.0.113.5|NULL|3|1\n");
    EXPECT_EQ(Sql("SELECT count(*), sum(error_code), min(size_bytes) FROM speed_run"), "6|0|2000000\n");

    // The agent turns the stored results into its speed-test events.
    StatsComponentOptions options;
    options.path = m_statsPath;
    DBRTStatsComponent statistics(options);
    std::vector<SpeedtestEvent> events;
    statistics.PostSpeedtestResults([&events](const SpeedtestEvent& event) { events.push_back(event); });
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) {
        EXPECT_EQ(event.userAgent, "Veyr Speedtest Utility 1.10");
        EXPECT_EQ(event.testFile, "http://127.0.0.1/speedfiles?dlCount=2");
        EXPECT_EQ(event.protection, 3);
        EXPECT_EQ(event.numSpeeds, 3u);
        EXPECT_LE(event.averageBytesPerSecond, 2750000);
        EXPECT_GE(event.averageBytesPerSecond, 1500000);
    }
}

TEST_F(SpeedTestNetns, TestThroughTinyproxy) {
    auto server = Serve({});
    TempDir dir;
    const std::string config = dir.Write("tinyproxy.conf",
                                         "Port 8888\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\n"
                                         "LogLevel Error\n");
    std::vector<std::string> proxyCommand = InNetns();
    proxyCommand.insert(proxyCommand.end(), {"tinyproxy", "-d", "-c", config});
    ChildProcess proxy(proxyCommand);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string output = dir / "results.db";
    const ToolRun run = RunTool({"-P", "-r", "2", "-x", "127.0.0.1:8888", "-f", "http://127.0.0.1/bytes/300000", "-o",
                                 output, "--comment", "via tinyproxy"},
                                {}, {}, InNetns());
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("via tinyproxy\nhttp://127.0.0.1/bytes/300000 via proxy 127.0.0.1:8888\n"),
              std::string::npos)
        << run.out;
    std::istringstream log(server->Log());
    std::string line;
    int proxied = 0;
    while (std::getline(log, line)) {
        if (line.rfind("REQ ", 0) != 0) continue;
        EXPECT_NE(line.find("via=proxy"), std::string::npos) << line;
        ++proxied;
    }
    EXPECT_EQ(proxied, 3);  // the pod check and two runs
    EXPECT_EQ(
        RunCommand("sqlite3 " + ShellQuote(output) + " 'SELECT proxy, comment, protected, num_speeds FROM speed_test'")
            .output,
        "127.0.0.1:8888|via tinyproxy|1|2\n");
}

TEST_F(SpeedTestNetns, InterruptedBypassIsSwitchedOff) {
    auto server = Serve({"--rate", "1000000"});
    ToolProcess tool({"--auto", "-r", "2", "-f", "http://127.0.0.1/bytes/2000000"}, {}, {}, InNetns());
    ASSERT_TRUE(server->WaitFor("bypass=true", std::chrono::seconds(20))) << server->Log() << tool.Out();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    tool.Signal(SIGTERM);
    const ToolRun run = tool.Finish(std::chrono::seconds(20));
    EXPECT_EQ(run.signal, SIGTERM) << run.out << run.err;
    EXPECT_TRUE(server->WaitFor("bypass=false", std::chrono::seconds(5))) << server->Log();
}

TEST_F(SpeedTestNetns, UnprivilegedUserMeasuresWithoutTheAgentsDatabase) {
    auto server = Serve({});
    std::vector<std::string> asNobody = InNetns();
    asNobody.insert(asNobody.end(), {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"});
    // The agent is installed: automatic mode, whose protected measurement needs the tunnel.
    const ToolRun automatic = RunTool({"-f", "http://127.0.0.1/bytes/100000", "-r", "2"}, {}, {}, asNobody);
    EXPECT_EQ(automatic.exitCode, ENOTCONN) << automatic.out << automatic.err;
    EXPECT_EQ(automatic.err, "");
    EXPECT_EQ(Sql("SELECT count(*) FROM sqlite_master WHERE name = 'speed_test'"), "0\n");
    // A database of the user's own.
    TempDir dir;
    std::filesystem::permissions(dir.Path(), std::filesystem::perms::all);
    const std::string output = dir / "mine.db";
    const ToolRun own =
        RunTool({"-p", "-f", "http://127.0.0.1/bytes/100000", "-r", "2", "-o", output}, {}, {}, asNobody);
    EXPECT_EQ(own.exitCode, 0) << own.out << own.err;
    EXPECT_EQ(RunCommand("sqlite3 " + ShellQuote(output) + " 'SELECT protection, num_speeds FROM speed_test'").output,
              "2|2\n");
    struct stat info {};
    ASSERT_EQ(::stat(output.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
}

}  // namespace
}  // namespace veyra::test
