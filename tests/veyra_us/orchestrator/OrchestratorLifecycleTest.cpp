// The orchestrator's states: start, run, stop, and the connection status derived from the tunnel mode.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "OrchestratorFixture.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/connection-manager/TunnelMode.h"

namespace veyra::test {
namespace {

// Drives one orchestrator through its states and checks what each step leaves behind. A test
// creates it, starts it with the fake interceptor, and lets Run block on a second thread until
// Stop ends it. Results are read from three places: the returned error codes, the state getters,
// and the call log shared by the fake components. Fake settings such as the tunnel mode are set
// before Create. Starting twice, or running before Start or after Stop, is refused. The later
// tests cover the connection status, its names and the single instance.
TEST_F(OrchestratorTest, MissingInterceptorCommIsRefusedBeforeAnythingStarts) {
    TraceCapture traces;
    EXPECT_EQ(Create().Start(nullptr), util::MakeErrorCode(util::eInvalidParameter));
    EXPECT_EQ(traces.Count("Missing interceptor comm"), 1u);
    EXPECT_EQ(m_orchestrator->GetState(), eNotStarted);
    // This line comes from creating the orchestrator; SingletonIsCreatedOnceAcrossThreads finds
    // the same line without any Start. A refused Start therefore adds nothing to the log.
    EXPECT_EQ(Calls(), std::vector<std::string>{"RemoveVeyraHostFile"});
}

TEST_F(OrchestratorTest, SecondStartIsRefusedAndReportsNoSuccess) {
    ASSERT_FALSE(Create().Start(m_interceptor));
    auto second = std::make_shared<fake::FakeInterceptorComm>(m_factory->Log());
    // Drops the lines of the first start, so that the empty log checked below speaks for the
    // second attempt alone.
    m_factory->Log()->Clear();
    TraceCapture traces;
    EXPECT_EQ(m_orchestrator->Start(second), util::MakeErrorCode(util::eServiceStopped));
    EXPECT_EQ(traces.Count("Skipping orchestrator start as its already running"), 1u);
    // Neither a start report nor any component work.
    EXPECT_TRUE(Calls().empty());
}

TEST_F(OrchestratorTest, RunOutsideStartingIsRefusedWithoutBlocking) {
    VeyraOrchestrator& orchestrator = Create();
    EXPECT_EQ(orchestrator.Run(), util::MakeErrorCode(util::eTunnelInvalidState));  // before Start
    EXPECT_FALSE(orchestrator.Stop());                                              // before Start
    EXPECT_EQ(orchestrator.GetState(), eNotStarted);
    ASSERT_FALSE(orchestrator.Start(m_interceptor));
    EXPECT_TRUE(orchestrator.Stop());
    EXPECT_EQ(orchestrator.Run(), util::MakeErrorCode(util::eTunnelInvalidState));  // after Stop
}

TEST_F(OrchestratorTest, RunBlocksUntilStopAndStopHappensOnce) {
    ASSERT_FALSE(Create().Start(m_interceptor));
    // Run blocks its caller, so it gets a thread of its own. The loop below waits until the fake
    // channel listens; checking for eRunning sooner would race with that thread.
    auto run = std::async(std::launch::async, [this] { return m_orchestrator->Run(); });
    while (!m_interceptor->IsListening()) std::this_thread::yield();
    EXPECT_EQ(m_orchestrator->GetState(), eRunning);
    EXPECT_FALSE(m_orchestrator->IsShuttingDown());

    // Two stops race on purpose. Either may win, so the test compares the two results with each
    // other and does not expect a particular one to be true.
    auto first = std::async(std::launch::async, [this] { return m_orchestrator->Stop(); });
    auto second = std::async(std::launch::async, [this] { return m_orchestrator->Stop(); });
    const bool a = first.get();
    const bool b = second.get();
    EXPECT_NE(a, b);  // exactly one did the work
    EXPECT_TRUE(m_orchestrator->WaitUntilStopped(std::chrono::seconds(30)));
    // An error code converts to false when it holds no error, so this means Run ended normally.
    EXPECT_FALSE(run.get());
    EXPECT_EQ(m_orchestrator->GetState(), eStopped);
    // The stop is over, and handlers called now still do nothing.
    EXPECT_TRUE(m_orchestrator->IsShuttingDown());
    // The return values alone could hide a doubled shutdown; the single log line shows that the
    // channel was stopped once.
    EXPECT_EQ(m_factory->Log()->LinesStartingWith("InterceptorComm.Stop").size(), 1u);
}

TEST_F(OrchestratorTest, StopPostsDisconnectEventsWhenTheTunnelIsConnected) {
    m_factory->tunnelMode = eTunnelConnected;
    ASSERT_FALSE(Create().Start(m_interceptor));
    EXPECT_TRUE(VeyraOrchestrator::IsTunnelConnected());
    m_orchestrator->Stop();
    EXPECT_TRUE(m_factory->Log()->Contains("VeyrConnectionManager.LogDisconnectionEvent Shutdown||Shutdown||0"));
}

struct StatusCase {
    int32_t mode;
    uint32_t tamper;
    int32_t given;
    int32_t stored;
};

class ConnectionStatusTest : public OrchestratorTest, public ::testing::WithParamInterface<StatusCase> {};

// A given status of 0 is replaced by one worked out from the tunnel mode and the tamper reason,
// while another value is stored as it is. For example, eTunnelDenied with reason 4 turns 0 into
// eFailureModeClosed, and with reason 0 into eNotConnected.
TEST_P(ConnectionStatusTest, DerivesZeroFromTheTunnelMode) {
    const StatusCase& c = GetParam();
    m_factory->tunnelMode = c.mode;
    m_factory->tamperDetectionReason = c.tamper;
    ASSERT_FALSE(Create().Start(m_interceptor));
    // Start alone leaves eInitializing, whatever the tunnel mode; the derivation happens in
    // SetConnectionStatus.
    EXPECT_EQ(m_orchestrator->GetConnectionStatus(), eInitializing);
    m_orchestrator->SetConnectionStatus(c.given);
    EXPECT_EQ(m_orchestrator->GetConnectionStatus(), c.stored);
}

// The last row is the counterpart of the first: with the same eTunnelRetry mode, 0 becomes
// eConnecting but a given eConnected is kept.
INSTANTIATE_TEST_SUITE_P(Modes, ConnectionStatusTest,
                         ::testing::Values(StatusCase{eTunnelRetry, 0, 0, eConnecting},
                                           StatusCase{eDisabledByUser, 0, 0, eDisabledByUserStatus},
                                           StatusCase{eTunnelDenied, 4, 0, eFailureModeClosed},
                                           StatusCase{eTunnelDenied, 0, 0, eNotConnected},
                                           StatusCase{eTunnelConnected, 0, 0, eNotConnected},
                                           StatusCase{eTunnelRetry, 0, eConnected, eConnected}));

TEST_F(OrchestratorTest, StatusIsFrozenOnceShuttingDown) {
    ASSERT_FALSE(Create().Start(m_interceptor));
    m_orchestrator->SetConnectionStatus(eConnected);
    m_orchestrator->Stop();
    // ePassive is not 0, so it would be stored as given if the shutdown did not block it.
    m_orchestrator->SetConnectionStatus(ePassive);
    EXPECT_EQ(m_orchestrator->GetConnectionStatus(), eConnected);
}

TEST(ConnectionStatusNames, NamesAndUnknownValues) {
    EXPECT_STREQ(ConnectionStatusName(0), "Not connected");
    EXPECT_STREQ(ConnectionStatusName(9), "Failure mode: closed");
    EXPECT_STREQ(ConnectionStatusName(16), "Authenticating");
    // 17 lies just above the highest value named here and -1 below the lowest; both get the
    // fallback text.
    EXPECT_STREQ(ConnectionStatusName(17), "Unrecognized ConnectionStatus, code needs to be updated");
    EXPECT_STREQ(ConnectionStatusName(-1), "Unrecognized ConnectionStatus, code needs to be updated");
}

TEST_F(OrchestratorTest, SingletonIsCreatedOnceAcrossThreads) {
    OrchestratorEnvironment environment;
    environment.factory = m_factory;
    // The environment has to be in place before the first GetInstance, because that call builds
    // the instance from it.
    VeyraOrchestrator::SetEnvironment(environment);
    std::vector<std::future<VeyraOrchestrator*>> results;
    for (int i = 0; i < 8; ++i)
        results.push_back(std::async(std::launch::async, [] { return VeyraOrchestrator::GetInstance().get(); }));
    // The pointers are compared but not dereferenced, since each thread's own reference is gone by
    // then.
    VeyraOrchestrator* first = results[0].get();
    for (size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i].get(), first);
    // Equal pointers show one surviving instance; the single creation line also rules out a second
    // one that was built and thrown away.
    EXPECT_EQ(m_factory->Log()->LinesStartingWith("RemoveVeyraHostFile").size(), 1u);
}

}  // namespace
}  // namespace veyra::test
