/*
 * Runs GetPacContents_dsk against a local HTTP server and judges it by its result, the contents
 * string, the thread pool it hands back and the trace lines it writes. The server lives for a
 * whole suite, while the log that collects the trace belongs to one test. Failures that differ
 * only in URL and log line go through one parameterized test.
 */
#include <gtest/gtest.h>

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "util/httpclient_us/PythonHttpServer.h"
#include "util/pac_us/PacContents.h"

namespace veyra::util {
namespace {

using namespace std::chrono_literals;

class PacContentsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_server = new test::PythonHttpServer(); }
    // PacFailureTest is a suite of its own that inherits these two functions, so a server is
    // started and deleted once for each suite and the pointer is reset in between.
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        // A fatal failure here skips the test body, so no test runs against a server that did not
        // get a port.
        ASSERT_NE(s_server->Port(), 0);
        logging::SetTraceSink(&m_log);
        logging::TraceEnabled() = true;
    }
    void TearDown() override {
        logging::TraceEnabled() = false;
        // m_log dies with the fixture, so the global sink must be detached here.
        logging::SetTraceSink(nullptr);
    }
    bool Logged(const std::string& text) const { return !m_log.LinesContaining(text).empty(); }

    static test::PythonHttpServer* s_server;
    platform::RecordingSystemLog m_log;
};

test::PythonHttpServer* PacContentsTest::s_server = nullptr;

TEST_F(PacContentsTest, DownloadsThePacText) {
    std::shared_ptr<ThreadPool> pool;
    std::string contents;
    EXPECT_TRUE(GetPacContents_dsk(s_server->Url("/pac"), contents, pool));
    EXPECT_EQ(contents, test::kPacScript);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->GetName(), "GetPacContents_dskThreadPool");

    // The same pool serves the next call.
    const auto kept = pool;
    std::string again;
    EXPECT_TRUE(GetPacContents_dsk(s_server->Url("/pac"), again, pool));
    EXPECT_EQ(pool, kept);
}

TEST_F(PacContentsTest, FileUrlsAreNotDownloaded) {
    for (const char* url : {"file:///etc/proxy.pac", "FILE:///etc/proxy.pac", "File://x"}) {
        std::shared_ptr<ThreadPool> pool;
        std::string contents = "untouched";
        // Without the clear, the line logged for the previous URL would satisfy the check below.
        m_log.Clear();
        EXPECT_FALSE(GetPacContents_dsk(url, contents, pool)) << url;
        EXPECT_EQ(contents, "untouched");
        EXPECT_TRUE(Logged("Skip downloading pac file as it starts with file")) << url;
        EXPECT_TRUE(pool);  // created before the check
    }
}

TEST_F(PacContentsTest, EmptyUrlDoesNothing) {
    std::shared_ptr<ThreadPool> pool;
    std::string contents = "untouched";
    m_log.Clear();
    EXPECT_FALSE(GetPacContents_dsk("", contents, pool));
    // An empty URL returns before the pool is created, where a file URL still gets one.
    EXPECT_FALSE(pool);
    EXPECT_TRUE(m_log.Lines().empty());
}

struct FailureCase {
    const char* name;
    std::string url;
    const char* logLine;
};

class PacFailureTest : public PacContentsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PacFailureTest, ReportsAndLeavesTheContents) {
    std::string url = GetParam().url;
    // The parameters are built before the suite starts its server, so local cases hold only a path
    // and gain host and port here.
    if (url.starts_with("/")) url = s_server->Url(url);
    std::shared_ptr<ThreadPool> pool;
    std::string contents = "untouched";
    EXPECT_FALSE(GetPacContents_dsk(url, contents, pool));
    EXPECT_EQ(contents, "untouched");
    EXPECT_TRUE(Logged(GetParam().logLine)) << GetParam().logLine;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PacFailureTest,
    ::testing::Values(FailureCase{"NotFound", "/missing", "or response status: 404"},
                      FailureCase{"EmptyBody", "/empty", "does not contain a body"},
                      FailureCase{"UnknownScheme", "gopher://proxy.example/x.pac", "ParseUrl failed with error:"},
                      FailureCase{"BadHost", "http://pro xy/x.pac", "ParseUrl failed with error:"},
                      FailureCase{"Refused", "http://127.0.0.1:1/proxy.pac", "Downloading Pac failed with error:"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PacContentsTest, GivesUpAtTheTimeLimit) {
    EXPECT_EQ(kPacDownloadTimeLimit, 15s);
    std::shared_ptr<ThreadPool> pool;
    std::string contents = "untouched";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(GetPacContents_dsk(s_server->Url("/hang"), contents, pool, 300ms));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // At least 300 ms shows that the call waited; under 2 s shows that the limit passed in was
    // used, not the 15 s constant.
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 2s);
    EXPECT_EQ(contents, "untouched");
    EXPECT_TRUE(Logged("Downloading Pac file timed out"));

    // The abandoned request stops with its client, so the pool serves the next download.
    EXPECT_TRUE(GetPacContents_dsk(s_server->Url("/pac"), contents, pool, 5s));
}

TEST_F(PacContentsTest, AStoppedPoolIsReportedAsAnException) {
    auto pool = std::make_shared<ThreadPool>("Stopped", 1);
    pool->Stop();
    std::string contents;
    // The exception has to be caught inside the call: it comes back as false with a log line, not
    // as a throw.
    EXPECT_FALSE(GetPacContents_dsk(s_server->Url("/pac"), contents, pool));
    EXPECT_TRUE(Logged("thrown while getting pac content"));
}

}  // namespace
}  // namespace veyra::util
