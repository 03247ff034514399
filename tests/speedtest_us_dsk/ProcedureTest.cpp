// The measuring steps against the test server on loopback: the size search, the pod check, the
// bypass requests and the enforcement of the protection requirement, with the records they emit.
#include <gtest/gtest.h>

#include <sstream>

#include "speedtest_us_dsk/SpeedTestCollectors.h"
#include "speedtest_us_dsk/SpeedTestError.h"
#include "speedtest_us_dsk/SpeedTestEvents.h"
#include "speedtest_us_dsk/SpeedTestProcedure.h"
#include "speedtest_us_dsk/SpeedTestSupport.h"
#include "speedtest_us_dsk/handlers/PrintingHandler.h"

namespace veyra::speedtest {
namespace {

using test::SpeedServer;

// Writes one short line per record.
struct RecordingHandler {
    // The text grows over the whole test; a test that wants to compare a single step clears it
    // first.
    std::string lines;
    using T = std::chrono::system_clock::time_point;
    void operator()(T, const stats::GetTestFile::Start&) { lines += "search\n"; }
    void operator()(T, const stats::GetTestFile::Attempt& r) { lines += "attempt " + std::to_string(r.size_mb) + "\n"; }
    // The size is the chosen one and not the last one tried. A search that chose none is written
    // with size 0, as in "found 0 Invalid argument".
    void operator()(T, const stats::GetTestFile::Results& r) {
        lines += "found " + std::to_string(r.attempt.size_mb) + " " + r.error.message() + "\n";
    }
    void operator()(T, const stats::DoPodCheck::Start&) { lines += "podcheck\n"; }
    void operator()(T, const stats::DoPodCheck::Results& r) { lines += "pod " + r.pod.status + "\n"; }
    void operator()(T, const stats::DoSpeedRun::Start& r) { lines += "run " + std::to_string(r.run) + "\n"; }
    void operator()(T, const stats::DoSpeedRun::Results& r) { lines += "ran " + r.error.message() + "\n"; }
    void operator()(T, const stats::RunSpeedTest::Start&) { lines += "test\n"; }
    void operator()(T, const stats::RunSpeedTest::Results& r) {
        // The count includes refused runs: four runs with one refused give "tested 4 direct".
        lines += "tested " + std::to_string(r.runs.size()) + " " + (r.isProtected ? "protected" : "direct") + "\n";
    }
};

// Listen has to come first in a test, because Search, Parameters and ServiceRequests read
// m_server. The calls under test are not handed the collectors; a test sees their effect in
// m_records->lines and in the printed text in m_out.
class SpeedTestProcedure : public ::testing::Test {
protected:
    // A test may call this again for a fresh server. The settings then point at the new port and
    // m_collectors is replaced as a whole, while the recorded lines and the printed text stay as
    // they are.
    void Listen(std::vector<std::string> serverArguments) {
        serverArguments.insert(serverArguments.end(), {"--pod-key", "k-123"});
        // The new server is started before the assignment releases the old one. Both can exist for
        // that moment because the system picks the port. The request log starts afresh with the
        // new server.
        m_server = std::make_unique<SpeedServer>(serverArguments);
        // Port 0 means that the server reported none. A fatal assertion needs a function that
        // returns void, as this one does.
        ASSERT_NE(m_server->Port(), 0);
        m_settings.podHost = "127.0.0.1";
        m_settings.podPort = m_server->Port();
        m_settings.podApiKey = "k-123";
        m_settings.speedtestDomain = "0.0.1";  // the region "127" names 127.0.0.1
        m_settings.bypassWait = 3;
        using R = RecordingHandler;
        m_collectors = MakePrintingCollectors(m_printing);
        // Each record type needs a collector of its own. They all share one m_records, so that its
        // lines keep the order in which records of different types arrive.
        m_collectors.push_back(util::MakeStatsCollector<stats::GetTestFile::Start, R>(m_records));
        m_collectors.push_back(util::MakeStatsCollector<stats::GetTestFile::Attempt, R>(m_records));
        m_collectors.push_back(util::MakeStatsCollector<stats::GetTestFile::Results, R>(m_records));
        m_collectors.push_back(util::MakeStatsCollector<stats::DoPodCheck::Start, R>(m_records));
        m_collectors.push_back(util::MakeStatsCollector<stats::DoPodCheck::Results, R>(m_records));
        m_collectors.push_back(util::MakeStatsCollector<stats::DoSpeedRun::Start, R>(m_records));
        m_collectors.push_back(util::MakeStatsCollector<stats::DoSpeedRun::Results, R>(m_records));
        m_collectors.push_back(util::MakeStatsCollector<stats::RunSpeedTest::Start, R>(m_records));
        m_collectors.push_back(util::MakeStatsCollector<stats::RunSpeedTest::Results, R>(m_records));
    }
    // An empty host makes GetTestFile take the host from the region in the pod check. The largest
    // size ends the doubling: with 4, the sizes tried are 1, 2 and 4.
    TestFileSearch Search(const std::string& host, Seconds threshold, uint64_t largest = 8192) const {
        TestFileSearch search;
        search.host = host;
        search.port = m_server->Port();
        search.timeThreshold = threshold;
        search.largestSize = largest;
        search.connection.timeout = 10;
        return search;
    }
    SpeedTestParameters Parameters(const std::string& path, uint16_t runs, Protection protection) const {
        SpeedTestParameters parameters;
        parameters.num_runs = runs;
        parameters.protection = protection;
        // The files come from the same server as the pod check, so that one log shows the order of
        // both kinds of request.
        parameters.file = Url{"127.0.0.1", m_server->Port(), path, {}};
        parameters.connection.timeout = 10;
        return parameters;
    }
    // The server's request lines for the pod-information paths, one word each.
    std::string ServiceRequests() {
        // The words follow the order of the log, which is what the tests compare: "on check get
        // off " is bypass on, a pod check, one download, bypass off. Every word ends in a space,
        // the last one too.
        std::istringstream log(m_server->Log());
        std::string line, out;
        while (std::getline(log, line)) {
            // The space at the end of "/api/v1/ " matches the path only where it ends there. What
            // is left counts as a download only if the line begins with "REQ "; other output is
            // passed over.
            if (line.find("check_auth") != std::string::npos)
                out += line.find("bypass=true") != std::string::npos ? "on " : "off ";
            else if (line.find("/api/v1/ ") != std::string::npos)
                out += "check ";
            else if (line.rfind("REQ ", 0) == 0)
                out += "get ";
        }
        return out;
    }

    std::unique_ptr<SpeedServer> m_server;
    ServiceSettings m_settings;
    std::ostringstream m_out;
    // The handler is built on m_out, so the stream has to be declared before it: members are
    // constructed in this order.
    std::shared_ptr<handlers::PrintingHandler> m_printing = handlers::MakePrintingHandlerForUnit("KB", m_out);
    std::shared_ptr<RecordingHandler> m_records = std::make_shared<RecordingHandler>();
    Collectors m_collectors;
};

TEST_F(SpeedTestProcedure, SizeSearchTakesTheRegionFromThePodCheckAndTheLastSizeWithinTheThreshold) {
    // At 3000000 bytes a second, files of 1, 2 and 4 units of 1000000 bytes take about 0.33, 0.67
    // and 1.33 seconds. With a threshold of 1 second, 4 is the first size that is too slow and 2
    // is chosen.
    Listen({"--rate", "3000000", "--unit", "1000000", "--region", "127"});
    PodCheck podCheck;
    const Url file = GetTestFile(m_settings, Search("", 1), podCheck);
    EXPECT_EQ(file.host, "127.0.0.1");
    EXPECT_EQ(file.path, "/speedfiles?dlCount=2");
    EXPECT_FALSE(file.error);
    // The check made to learn the region is handed back, so that the caller can pass it on to a
    // later step.
    ASSERT_TRUE(podCheck);
    EXPECT_EQ(m_records->lines, "podcheck\npod protected\nsearch\nattempt 1\nattempt 2\nattempt 4\nfound 2 Success\n");
    EXPECT_EQ(m_out.str(),
              "Egress Address: 198.51.100.11\nProtected by Veyr through data pod pod-7\n"
              "------------------------------------------------\n"
              "Calculating test file size: 1M...2M...4M...using 2M\n");
}

TEST_F(SpeedTestProcedure, SizeSearchEnds) {
    Listen({});
    PodCheck podCheck;
    // Every size fits within the threshold: no file tells the speed, the search fails with EINVAL.
    const Url fitting = GetTestFile(m_settings, Search("127.0.0.1", 5, 4), podCheck);
    // An empty host is the sign that no file was chosen. The reason stands in the Results record
    // and not in the returned error, which stays clear.
    EXPECT_TRUE(fitting.host.empty());
    EXPECT_EQ(fitting.port, 0);
    EXPECT_FALSE(fitting.error);
    EXPECT_EQ(m_records->lines, "search\nattempt 1\nattempt 2\nattempt 4\nfound 0 Invalid argument\n");
    // With a host given, the search has no need of a pod check and leaves this empty. The next
    // search therefore makes the check itself.
    EXPECT_FALSE(podCheck);
    // No host and no region in the pod check: no search at all.
    m_records->lines.clear();
    const Url none = GetTestFile(m_settings, Search("", 5, 4), podCheck);
    EXPECT_TRUE(none.host.empty());
    // Results is emitted even though no search was started, so a handler can't count on a Start
    // before it.
    EXPECT_EQ(m_records->lines, "podcheck\npod protected\nfound 0 Invalid argument\n");
    // The first size refused: the refusal is the file's error.
    TestFileSearch refused = Search("127.0.0.1", 5);
    // The size is appended to the prefix, which makes the first request "/status/404?n=1".
    refused.pathPrefix = "/status/404?n=";
    const Url missing = GetTestFile(m_settings, refused, podCheck);
    EXPECT_TRUE(missing.host.empty());
    EXPECT_EQ(missing.error, MakeSpeedTestError(eFileNotFound));
}

TEST_F(SpeedTestProcedure, PodCheckAnswers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"EMPTY", "Error (Input/output error) determining status\n"},
        {"not json", "Error (Invalid argument) determining status\n"},
        {"[1]", "Error (Invalid argument) determining status\n"},
        {R"({"status": 3})", "Error (Invalid argument) determining status\n"},
        {R"({"status": "protected", "source_ip": "10.1.1.1\u001b[2J"})",
         "Egress Address: 10.1.1.1?[2J\nProtected by Veyr but unable to retrieve the data pod ID\n"},
        {R"({"status": "nope", "source_ip": ""})", "Could not determine egress address\nNot protected by Veyr\n"},
    };
    for (const auto& [body, printed] : cases) {
        m_collectors.clear();
        // All cases print to the same stream, which is emptied so that the comparison sees this
        // case alone.
        m_out.str("");
        Listen({"--pod-body", body});
        (void)DoPodCheck(m_settings, {});
        EXPECT_EQ(m_out.str(), printed + "------------------------------------------------\n") << body;
    }
    // The server of the last case still expects "k-123", so the key is the one thing that is
    // wrong. A failed check shows in its empty status.
    m_settings.podApiKey = "wrong";
    m_out.str("");
    EXPECT_EQ(DoPodCheck(m_settings, {}).status, "");
    EXPECT_EQ(m_out.str(),
              "Error (Token is malformed) determining status\n------------------------------------------------\n");
}

TEST_F(SpeedTestProcedure, BypassedTestAsksTheAgentAndChecksTheWayAgain) {
    // At a known rate, so that no run ends inside the millisecond a run's time is counted in.
    Listen({"--rate", "20000000"});
    PodCheck podCheck;
    // 200000 bytes at 20000000 a second take about 10 ms a run. This call leaves its result in
    // podCheck; the bypassed call after it checks again instead of reusing that result, and
    // replaces it.
    EXPECT_FALSE(RunSpeedTest(m_settings, Parameters("/bytes/200000", 3, eAuto), podCheck, false));
    EXPECT_FALSE(RunSpeedTest(m_settings, Parameters("/bytes/200000", 3, eAuto), podCheck, true));
    EXPECT_EQ(podCheck->status, "unprotected");
    EXPECT_EQ(m_records->lines,
              "test\npodcheck\npod protected\nrun 0\nran Success\nrun 1\nran Success\nrun 2\nran Success\n"
              "tested 3 protected\n"
              "test\npodcheck\npod unprotected\nrun 0\nran Success\nrun 1\nran Success\nrun 2\nran Success\n"
              "tested 3 direct\n");
    // The second check comes after the bypass is on, so it describes the way the downloads will
    // take. The bypass goes off after the last download.
    EXPECT_EQ(ServiceRequests(), "check get get get on check get get get off ");
    EXPECT_NE(m_out.str().find("Overhead: "), std::string::npos) << m_out.str();
    EXPECT_NE(m_out.str().find("    Confidence: "), std::string::npos);
}

TEST_F(SpeedTestProcedure, BypassIsSwitchedOffOnEveryWayOut) {
    // The agent did not let the traffic pass: the check still finds it protected, which is the
    // agent's refusal.
    Listen({"--pod-body", R"({"status": "protected", "source_ip": "198.51.100.11"})"});
    PodCheck podCheck;
    bool refused = false;
    // EIO by itself doesn't tell why the test failed; the flag marks it as the agent's refusal.
    EXPECT_EQ(RunSpeedTest(m_settings, Parameters("/bytes/1000", 2, eAuto), podCheck, true, &refused),
              GenericError(EIO));
    EXPECT_TRUE(refused);
    EXPECT_EQ(ServiceRequests(), "on check off ");
    // The first download refused.
    m_collectors.clear();
    Listen({});
    // This path refuses the first download. Its error ends the test, so "get" stands once below
    // although three runs were asked for, and the bypass is still switched off.
    EXPECT_EQ(RunSpeedTest(m_settings, Parameters("/fail-on/1/1000", 3, eNone), podCheck, true),
              MakeSpeedTestError(eTokenExpired));
    EXPECT_EQ(ServiceRequests(), "on check get off ");
}

// A pod check through the bypass that fails shows nothing about the way the traffic takes, which
// may still be the protected one: the test ends as refused, before any download, and never
// measures that way as the direct one.
TEST_F(SpeedTestProcedure, APodCheckThatFailsAfterTheBypassRequestIsARefusal) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HANG", "Error (Connection timed out) determining status\n"},
        {"EMPTY", "Error (Input/output error) determining status\n"},
        {"not json", "Error (Invalid argument) determining status\n"},
    };
    for (const auto& [body, printed] : cases) {
        m_collectors.clear();
        // This body answers the checks made while the bypass is on. The first test of each case
        // gets the server's usual reply and runs as protected.
        Listen({"--bypassed-pod-body", body});
        // The "HANG" case ends by this wait, so a short one keeps the test quick.
        m_settings.podCheckWait = 1;
        m_out.str("");
        m_records->lines.clear();
        PodCheck podCheck;
        EXPECT_FALSE(RunSpeedTest(m_settings, Parameters("/bytes/1000", 2, eAuto), podCheck, false)) << body;
        bool refused = false;
        EXPECT_EQ(RunSpeedTest(m_settings, Parameters("/bytes/1000", 2, eAuto), podCheck, true, &refused),
                  GenericError(EIO))
            << body;
        EXPECT_TRUE(refused) << body;
        EXPECT_EQ(ServiceRequests(), "check get get on check off ") << body;
        // The failed check leaves an empty status, which is recorded as direct, but with zero
        // runs: no speed is counted for either way.
        EXPECT_EQ(m_records->lines,
                  "test\npodcheck\npod protected\nrun 0\nran Success\nrun 1\nran Success\ntested 2 protected\n"
                  "test\npodcheck\npod \ntested 0 direct\n")
            << body;
        EXPECT_NE(m_out.str().find(printed), std::string::npos) << body << "\n" << m_out.str();
    }
}

// A handler that fails, as a result database may.
struct FailingHandler {
    // A run's Results arrive in the middle of a test, after a download and while the bypass is
    // still on, which makes this the telling moment to throw.
    void operator()(std::chrono::system_clock::time_point, const stats::DoSpeedRun::Results&) {
        throw std::runtime_error("disk full");
    }
};

TEST_F(SpeedTestProcedure, BypassIsSwitchedOffWhenAHandlerThrows) {
    Listen({});
    // Added after Listen, which would otherwise replace it along with the other collectors.
    m_collectors.push_back(
        util::MakeStatsCollector<stats::DoSpeedRun::Results, FailingHandler>(std::make_shared<FailingHandler>()));
    PodCheck podCheck;
    // The exception reaches the caller, so switching the bypass off can't depend on RunSpeedTest
    // getting to its normal end.
    EXPECT_THROW((void)RunSpeedTest(m_settings, Parameters("/bytes/1000", 2, eAuto), podCheck, true),
                 std::runtime_error);
    // There is one "get" for two runs, because the throw comes with the result of the first.
    EXPECT_EQ(ServiceRequests(), "on check get off ");
}

TEST_F(SpeedTestProcedure, RequirementsAndRefusedRuns) {
    Listen({"--pod-body", R"({"status": "unprotected", "source_ip": "203.0.113.5"})"});
    PodCheck podCheck;
    // Without the bypass, eAuto demands the protected way just as eProtected does. This call also
    // fills podCheck for the calls after it.
    EXPECT_EQ(RunSpeedTest(m_settings, Parameters("/bytes/1000", 2, eAuto), podCheck, false), GenericError(ENOTCONN));
    EXPECT_EQ(RunSpeedTest(m_settings, Parameters("/bytes/1000", 2, eProtected), podCheck, false),
              GenericError(ENOTCONN));
    m_records->lines.clear();
    // A refusal of a later run is recorded and the runs go on.
    EXPECT_FALSE(RunSpeedTest(m_settings, Parameters("/fail-on/3/1000", 4, eUnprotected), podCheck, false));
    // There is no "podcheck" line: the stored result is emitted again without a new request. The
    // third download is run 2 here, since the records count from 0, while the printed text counts
    // from 1, as in "Run 3/4".
    EXPECT_EQ(m_records->lines,
              "test\npod unprotected\nrun 0\nran Success\nrun 1\nran Success\nrun 2\nran Token has expired\nrun 3\n"
              "ran Success\ntested 4 direct\n");
    EXPECT_NE(m_out.str().find("    Run 3/4: Error (Token has expired)\n"), std::string::npos) << m_out.str();
    // No runs at all.
    m_records->lines.clear();
    // Zero runs are not an error; the pod result and the closing record are emitted all the same.
    EXPECT_FALSE(RunSpeedTest(m_settings, Parameters("/bytes/1000", 0, eNone), podCheck, false));
    EXPECT_EQ(m_records->lines, "test\npod unprotected\ntested 0 direct\n");
}

TEST_F(SpeedTestProcedure, RefusedBypassEndsTheTestBeforeAnyDownload) {
    Listen({});
    // The file address keeps the server's port, so the failure can come only from the bypass
    // request.
    m_settings.podPort = 1;  // nothing answers
    PodCheck podCheck;
    EXPECT_EQ(RunSpeedTest(m_settings, Parameters("/bytes/1000", 2, eAuto), podCheck, true), GenericError(EIO));
    // No pod check is tried after the failed request, yet the closing record still arrives, with
    // zero runs.
    EXPECT_EQ(m_records->lines, "test\ntested 0 direct\n");
}

}  // namespace
}  // namespace veyra::speedtest
