// The service from start to end on the calling thread: exit codes, start reports, the diagnostic
// log's start and stop lines, and what the operator is told when the log cannot be written.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "OrchestratorFixture.h"
#include "logging/LogFileWriter.h"
#include "util/product_us/Product.h"
#include "util/threading_us/ThreadPool.h"
#include "veyra_us/orchestrator/ServiceEntry.h"

namespace veyra::test {
namespace {

namespace fs = std::filesystem;

// Runs the whole service through StartService with fake components and an in-memory configuration,
// and checks what is visible from outside. Options wires the callbacks so that start reports and
// operator messages land in m_reports and m_errors, while component calls go to the factory's log.
// A successful StartService blocks until StopService is called, so those tests run it on a second
// thread and wait for the fake channel to listen before stopping. Failed starts return by
// themselves and run on the test's thread. LogLines reads back the diagnostic log the service
// wrote.
class ServiceEntryTest : public ::testing::Test {
protected:
    // The terminating mark is static state that outlives a fixture, so it is cleared before and
    // after each test; a stop in one test would otherwise leak into the next.
    void SetUp() override { ComponentCoordinatorTestAccess::ClearTerminating(); }
    void TearDown() override {
        VeyraOrchestrator::ResetInstance();
        ComponentCoordinatorTestAccess::ClearTerminating();
    }

    // The callbacks capture the fixture, so the options must not be used after the test ends. The
    // sleep does nothing, which keeps waits made through it from slowing the tests.
    ServiceOptions Options(const std::string& dataDirectory) {
        ServiceOptions options;
        options.environment.factory = m_factory;
        options.environment.config = m_config;
        options.environment.dataDirectory = dataDirectory;
        options.environment.sleep = [](std::chrono::milliseconds) {};
        options.createInterceptorComm = [this] { return m_interceptor; };
        options.reportStart = [this](bool started) { m_reports.push_back(started); };
        options.reportError = [this](const std::string& text) { m_errors.push_back(text); };
        return options;
    }

    std::vector<std::string> LogLines(const std::string& directory) {
        // Constructed just to learn the path of today's log file; the reading below goes through a
        // plain stream.
        const logging::LogFileWriter names(directory, "veyr-agent-log", std::chrono::system_clock::now());
        std::vector<std::string> lines;
        std::ifstream in(names.FilePath());
        // Cuts off everything up to and including the first "]: ", which leaves the message
        // without its time stamp. A line ending in "[+0000]]: text" yields "text".
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("]: ") + 3));
        return lines;
    }

    std::shared_ptr<fake::FakeComponentFactory> m_factory = std::make_shared<fake::FakeComponentFactory>();
    std::shared_ptr<MemoryConfig> m_config = std::make_shared<MemoryConfig>();
    // Built from the factory's log, so m_factory has to be declared before it: members are
    // initialized in declaration order. Sharing the log puts channel calls and component calls in
    // one sequence.
    std::shared_ptr<fake::FakeInterceptorComm> m_interceptor =
        std::make_shared<fake::FakeInterceptorComm>(m_factory->Log());
    std::vector<bool> m_reports;
    std::vector<std::string> m_errors;
};

TEST_F(ServiceEntryTest, RunsUntilStoppedAndExitsWithZero) {
    TempDir dir;
    const std::string data = (dir.Path() / "data").string();
    m_config->Put("UNE", "1");
    auto service = std::async(std::launch::async, [&] { return StartService(Options(data)); });
    while (!m_interceptor->IsListening()) std::this_thread::yield();
    EXPECT_FALSE(m_config->Has("UNE"));  // removed after a successful start, before the run
    StopService();
    // Waiting for the result also orders the service thread's writes before the reads of m_reports
    // and m_errors below.
    EXPECT_EQ(service.get(), 0);
    EXPECT_TRUE(m_reports.empty());  // only failures are reported here; the start itself reported success
    EXPECT_TRUE(m_factory->Log()->Contains("InterceptorComm.SetAppStartStatus true"));
    EXPECT_TRUE(m_errors.empty());
    const std::vector<std::string> lines = LogLines(data);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), std::string("---- Starting Service (") + GetAgentVersion() + ") ----");
    EXPECT_EQ(lines.back(), "Veyr Agent has completed its shutdown routine");
    // The service has let go of the singleton by the time it returns, so nothing is left to find.
    EXPECT_FALSE(VeyraOrchestrator::FindInstance());
}

TEST_F(ServiceEntryTest, FailedStartExitsNonZeroAfterStoppingWhatStarted) {
    TempDir dir;
    // One component that cannot be created is enough to fail the start. StartService then returns
    // without running, so no second thread is needed.
    m_factory->failCreation = {"TolkComm"};
    EXPECT_EQ(StartService(Options(dir.Path().string())), 1);
    EXPECT_EQ(m_reports, std::vector<bool>{false});
    ASSERT_EQ(m_errors.size(), 1u);
    EXPECT_EQ(m_errors[0], "the service could not start: Object could not be created");
    EXPECT_TRUE(m_factory->Log()->Contains("BypassComponent.Stop"));  // terminated what was created
    EXPECT_FALSE(m_factory->Log()->Contains("InterceptorComm.Run"));
    EXPECT_EQ(LogLines(dir.Path().string()).back(), "Veyr Agent has completed its shutdown routine");
}

TEST_F(ServiceEntryTest, MissingInterceptorCommIsAFailedStart) {
    TempDir dir;
    auto options = Options(dir.Path().string());
    // The maker itself works but hands back an empty pointer, which Start refuses with
    // eInvalidParameter; that error's text ends up in the operator's message.
    options.createInterceptorComm = [] { return std::shared_ptr<InterceptorComm>(); };
    EXPECT_EQ(StartService(options), 1);
    EXPECT_EQ(m_reports, std::vector<bool>{false});
    EXPECT_EQ(m_errors.at(0), "the service could not start: Invalid parameter");
}

TEST_F(ServiceEntryTest, UnusableDataDirectoryIsAFailedStart) {
    TempDir dir;
    // A regular file stands where a parent folder is needed, so creating "file/data" fails with
    // ENOTDIR, which is 20 on Linux.
    WriteFile((dir.Path() / "file").string(), "x");
    EXPECT_EQ(StartService(Options((dir.Path() / "file" / "data").string())), 1);
    EXPECT_EQ(m_reports, std::vector<bool>{false});
    ASSERT_EQ(m_errors.size(), 1u);
    EXPECT_NE(m_errors[0].find("cannot create the data directory " + (dir.Path() / "file" / "data").string()),
              std::string::npos);
    EXPECT_NE(m_errors[0].find("(errno 20)"), std::string::npos) << m_errors[0];
    // Even creating the orchestrator would log RemoveVeyraHostFile, so an empty log shows that the
    // service gave up before that point.
    EXPECT_TRUE(m_factory->Log()->Lines().empty());
}

TEST_F(ServiceEntryTest, UnwritableDiagnosticLogIsReportedWithPathAndErrno) {
    TempDir dir;
    const logging::LogFileWriter names(dir.Path().string(), "veyr-agent-log", std::chrono::system_clock::now());
    fs::create_directory(names.FilePath());  // the log's name is taken by a folder
    auto service = std::async(std::launch::async, [&] { return StartService(Options(dir.Path().string())); });
    while (!m_interceptor->IsListening()) std::this_thread::yield();
    StopService();
    // A log that cannot be opened does not fail the service: it starts, runs and exits with 0, and
    // the operator is told through reportError.
    EXPECT_EQ(service.get(), 0);
    ASSERT_FALSE(m_errors.empty());
    // Opening a folder for writing gives EISDIR, 21 on Linux. Just the first message is compared,
    // so further ones may follow.
    EXPECT_EQ(m_errors[0], "cannot open the diagnostic log " + names.FilePath() + ": Is a directory (errno 21)");
}

// Another thread may drop the last reference: the service returns only after the orchestrator's
// destructor, which joins its thread pools, has finished there.
TEST_F(ServiceEntryTest, ReturnsOnlyOnceTheOrchestratorIsDestroyed) {
    TempDir dir;
    auto service = std::async(std::launch::async, [&] { return StartService(Options(dir.Path().string())); });
    while (!m_interceptor->IsListening()) std::this_thread::yield();
    // This extra reference keeps the orchestrator alive after the service drops its own, which
    // moves the destruction to the releaser thread.
    std::shared_ptr<VeyraOrchestrator> held = VeyraOrchestrator::FindInstance();
    ASSERT_TRUE(held);
    StopService();
    // Waiting here makes sure the stop is over, so what still holds StartService back is the
    // reference, not the shutdown.
    ASSERT_TRUE(held->WaitUntilStopped(std::chrono::seconds(20)));
    std::atomic<bool> joined{false};
    std::thread releaser([&] {
        // Work still queued on a pool when the orchestrator goes: its destruction waits for it.
        held->InboundCmdThreadPool()->Post([&joined] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            joined = true;
        });
        // With the service's references gone this is the last one, so the destructor runs on this
        // thread and waits for the job posted above, about half a second.
        held.reset();
    });
    EXPECT_EQ(service.get(), 0);
    // Has to be checked before releaser.join(). After the join the flag would be true even if the
    // service had returned too early.
    EXPECT_TRUE(joined.load());
    releaser.join();
}

TEST_F(ServiceEntryTest, StopWithoutServiceCreatesNothing) {
    TraceCapture traces;
    // Stopping looks the instance up without creating it; otherwise a stray stop would bring up an
    // orchestrator just to end it.
    StopService();
    EXPECT_EQ(traces.Count("Service wouldn't be stopped: orchestrator doesn't exist"), 1u);
    EXPECT_FALSE(VeyraOrchestrator::FindInstance());
}

}  // namespace
}  // namespace veyra::test
