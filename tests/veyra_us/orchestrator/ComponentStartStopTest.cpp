// Creation of the components in their fixed order with their conditions, the failures that end the
// chain, and termination in reverse with the wait for threads that still hold a component.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "OrchestratorFixture.h"
#include "util/consoleuser_us/ConsoleUserInfoSignaler_dsk.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/interceptor-comm/InterceptorComm.h"

namespace veyra::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The calls of a start with an empty configuration and fakes left at their defaults. The list is
// compared whole, so an extra, missing or moved call fails the test. The trailing spaces after
// "BypassComponent.Startup" and "create ACComm" are part of the logged text and must stay.
const std::vector<std::string> kFullStart = {
    "RemoveVeyraHostFile",
    "InterceptorComm.SetAppStartStatus true",
    "InterceptorComm.ResolveServiceDomains",
    "InterceptorComm.Initialize",
    "InterceptorComm.LoadInterceptor",
    "create UIComm",
    "create ConsoleUserSignaler",
    "create RTStats",
    "RTStats.Start",
    "create CDQComponent",
    "create IdentityCache",
    "create ClientAuthData",
    "create BypassComponent",
    "BypassComponent.Startup ",
    "create TolkComm",
    "InterceptorComm.SendServiceDomainBypass tolk.veyr.invalid",
    "TolkComm.Startup",
    "create VeyrConnectionManager",
    "VeyrConnectionManager.Start",
    "VeyrConnectionManager.StartProxyInfoCollector",
    "create ProxyComm",
    "create ACComm ",
};

// No setting is stored here, so the QA listener is left out: its slot stays empty and one trace
// says so. The capture writer is absent too after a plain start; the generation test below starts
// it through InitPCAPWriter.
TEST_F(OrchestratorTest, StartsComponentsInTheirOrder) {
    TraceCapture traces;
    VeyraOrchestrator& orchestrator = Create();
    ASSERT_FALSE(orchestrator.Start(m_interceptor));
    EXPECT_THAT(Calls(), ElementsAreArray(kFullStart));
    EXPECT_EQ(traces.Count("QaaComm not enabled"), 1u);
    EXPECT_EQ(traces.Count("All components initialized"), 1u);
    EXPECT_TRUE(FindComponent(&ComponentCoordinator::GetUIComm));
    EXPECT_TRUE(FindComponent(&ComponentCoordinator::GetConsoleUserSignaler));
    EXPECT_TRUE(FindComponent(&ComponentCoordinator::GetScheduler));
    EXPECT_TRUE(FindComponent(&ComponentCoordinator::GetRTStatsComponent));
    EXPECT_TRUE(FindComponent(&ComponentCoordinator::GetACComm));
    EXPECT_FALSE(FindComponent(&ComponentCoordinator::GetQaaComm));
    EXPECT_FALSE(FindComponent(&ComponentCoordinator::GetPCAPWriter));
}

// The packet paths keep what they found while the components' generation stays: every change of
// what FindComponent finds moves it.
TEST_F(OrchestratorTest, EveryChangeOfTheComponentsMovesTheirGeneration) {
    // The capture file goes into the test's temporary directory, and the path is stored before
    // Create() so that it is in place when the writer is started.
    m_config->Put("pcapPath", (m_dataDir->Path() / "generation.pcap").string());
    uint64_t last = ComponentCoordinator::ComponentsGeneration();
    // Compares with the previous reading and then keeps the new one, so each check covers only the
    // step since the last check. The value itself does not matter, only that it differs.
    const auto moved = [&] {
        const uint64_t now = ComponentCoordinator::ComponentsGeneration();
        const bool changed = now != last;
        last = now;
        return changed;
    };
    ASSERT_FALSE(Create().Start(m_interceptor));
    EXPECT_TRUE(moved()) << "started";
    // False means success here because the call returns an error, whereas TerminatePCAPWriter
    // below answers true when it succeeded.
    ASSERT_FALSE(m_orchestrator->InitPCAPWriter());
    EXPECT_TRUE(moved()) << "capture started";
    EXPECT_TRUE(FindComponent(&ComponentCoordinator::GetPCAPWriter));
    EXPECT_TRUE(m_orchestrator->TerminatePCAPWriter());
    EXPECT_TRUE(moved()) << "capture stopped";
    EXPECT_FALSE(FindComponent(&ComponentCoordinator::GetPCAPWriter));
    m_orchestrator->Stop();
    EXPECT_TRUE(moved()) << "stopped";
    EXPECT_FALSE(FindComponent(&ComponentCoordinator::GetBypassComponent));
}

// Settings that leave a component out, and what the start does instead.
struct ConditionCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    // The setting that is stored as "true" before the start; each case changes just this one.
    const char* key;
    std::vector<std::string> absent;   // calls that no longer happen
    std::vector<std::string> present;  // calls that happen in addition
};

class StartConditionTest : public OrchestratorTest, public ::testing::WithParamInterface<ConditionCase> {};

TEST_P(StartConditionTest, SettingChangesTheChain) {
    const ConditionCase& c = GetParam();
    m_config->Put(c.key, "true");
    ASSERT_FALSE(Create().Start(m_interceptor));
    const auto calls = Calls();
    // Whole lines are compared, so the texts in a case must match the log exactly, arguments
    // included. An absent call must occur 0 times and an added one exactly once, which also
    // catches a component created twice.
    for (const auto& line : c.absent) EXPECT_EQ(std::count(calls.begin(), calls.end(), line), 0) << line;
    for (const auto& line : c.present) EXPECT_EQ(std::count(calls.begin(), calls.end(), line), 1) << line;
    m_orchestrator->Stop();
    const auto after = Calls();
    // Termination still releases the process-wide holds of skipped components.
    EXPECT_EQ(std::count(after.begin(), after.end(), "release RTStats"), 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), "release ConsoleUserSignaler"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, StartConditionTest,
    ::testing::Values(
        ConditionCase{"multipleConcurrentUsers", "multipleConcurrentUsers", {"create ConsoleUserSignaler"}, {}},
        ConditionCase{"disableStats", "disableStats", {"create RTStats", "RTStats.Start"}, {}},
        // The QA listener is created and the connection manager starts and stops it.
        ConditionCase{"qaa", "qaa", {}, {"create QaaComm", "QaaComm.Start"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only lines that begin with QaaComm are taken, so "create QaaComm" is left out and exactly one
// start and one stop must remain. The Stop line shows that the listener is shut down and not
// merely dropped with its slot.
TEST_F(OrchestratorTest, QaaListenerIsStoppedByTheConnectionManagerBeforeItsSlotIsEmptied) {
    m_config->Put("qaa", "true");
    ASSERT_FALSE(Create().Start(m_interceptor));
    m_orchestrator->Stop();
    const auto calls = m_factory->Log()->LinesStartingWith("QaaComm");
    EXPECT_THAT(calls, ElementsAre("QaaComm.Start", "QaaComm.Stop"));
}

// Two gaps in one start: UIComm cannot be created and the statistics database does not open. Start
// still reports no error, both slots stay empty, and ACComm, the last component of the chain, is
// found.
TEST_F(OrchestratorTest, ToleratedGaps) {
    m_factory->failCreation = {"UIComm"};
    m_factory->statsDatabaseOpen = false;
    TraceCapture traces;
    ASSERT_FALSE(Create().Start(m_interceptor));
    EXPECT_EQ(traces.Count("InitUIComm failed, continuing without UI"), 1u);
    EXPECT_FALSE(FindComponent(&ComponentCoordinator::GetUIComm));
    EXPECT_FALSE(FindComponent(&ComponentCoordinator::GetRTStatsComponent));
    EXPECT_FALSE(m_factory->Log()->Contains("RTStats.Start"));
    // Stop has not run yet, so this release comes from the start itself, which gives the
    // statistics hold back when the database is not open.
    EXPECT_TRUE(m_factory->Log()->Contains("release RTStats"));
    EXPECT_TRUE(FindComponent(&ComponentCoordinator::GetACComm));
}

// Differs from a failed creation: with the interceptor inactive the factory is never asked for a
// UIComm, and the trace is another one. The start still succeeds.
TEST_F(OrchestratorTest, InterceptorWithoutUserInterfaceGetsNoUIComm) {
    m_interceptor->interceptorActive = false;
    TraceCapture traces;
    ASSERT_FALSE(Create().Start(m_interceptor));
    EXPECT_EQ(traces.Count("InterceptorComm has no UI component"), 1u);
    EXPECT_FALSE(m_factory->Log()->Contains("create UIComm"));
}

// A component that cannot be created ends the chain with error 20; later ones are not created.
struct FailureCase {
    // Used three ways: it tells the fake factory what to refuse, forms the "create ..." prefix
    // searched for in the log, and names the test. It must therefore match the factory's own
    // spelling.
    const char* component;
    // Trace of the creation step itself, expected once.
    const char* error;
    // Start of the second trace, written one level up. The test appends the code and its text, so
    // RTStats gives "InitRTStats failed(20):Object could not be created".
    const char* critical;
};

class StartFailureTest : public OrchestratorTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartFailureTest, EndsTheChain) {
    const FailureCase& c = GetParam();
    m_factory->failCreation = {c.component};
    TraceCapture traces;
    const auto result = Create().Start(m_interceptor);
    EXPECT_EQ(result, util::MakeErrorCode(util::eObjectNotCreated));
    EXPECT_EQ(traces.Count(c.error), 1u);
    EXPECT_EQ(traces.Count(std::string(c.critical) + "(20):Object could not be created"), 1u);
    const auto calls = Calls();
    // Finds the refused attempt, which the fake logs although it creates nothing. A prefix is
    // compared because a create line can carry more text after the name, as "create ACComm " does.
    const auto failed = std::find_if(calls.begin(), calls.end(), [&c](const std::string& line) {
        return line.rfind(std::string("create ") + c.component, 0) == 0;
    });
    // Must stop the test on failure, since the loop below begins at failed + 1 and that is not
    // valid for the end iterator.
    ASSERT_NE(failed, calls.end());
    // Looks only at what follows the refused attempt. Other calls may still appear there, but no
    // further line may begin with "create ".
    for (auto it = failed + 1; it != calls.end(); ++it) EXPECT_NE(it->rfind("create ", 0), 0u) << *it;
    EXPECT_TRUE(traces.Sink().LinesContaining("All components initialized").empty());
    // What was created is terminated by the stop that follows a failed start.
    EXPECT_TRUE(m_orchestrator->Stop());
    EXPECT_TRUE(m_factory->Log()->Contains("InterceptorComm.Stop"));
}

INSTANTIATE_TEST_SUITE_P(
    Components, StartFailureTest,
    ::testing::Values(FailureCase{"ConsoleUserSignaler", "ConsoleUserSignaler creation failed",
                                  "InitConsoleUserSignaler_dsk failed"},
                      FailureCase{"RTStats", "RTStatsMgr creation failed", "InitRTStats failed"},
                      FailureCase{"CDQComponent", "CDQComponent creation failed", "InitCDQComponent failed"},
                      FailureCase{"IdentityCache", "IdentityCache creation failed", "InitIdentityCache failed"},
                      FailureCase{"ClientAuthData", "ClientAuthData creation failed", "InitClientAuthData failed"},
                      FailureCase{"BypassComponent", "BypassComponent creation failed", "InitBypassComponent failed"},
                      FailureCase{"TolkComm", "TolkComm creation failed", "InitTolkComm failed"},
                      FailureCase{"VeyrConnectionManager", "VeyrConnectionManager creation failed",
                                  "InitVeyrConnectionManager failed"},
                      FailureCase{"ProxyComm", "ProxyComm creation failed", "InitProxyComm failed"},
                      FailureCase{"ACComm", "ACComm creation failed", "InitACComm failed"}),
    [](const auto& info) { return std::string(info.param.component); });

// Here creation works and Start of the manager fails. Its own error, 15 in both traces, is handed
// on unchanged instead of becoming 20. The manager cannot be found afterwards, and neither
// ProxyComm nor ACComm is created.
TEST_F(OrchestratorTest, ConnectionManagerStartErrorEndsTheChainWithThatError) {
    m_factory->connectionManagerStartError = util::MakeErrorCode(util::eTolkCommFailed);
    TraceCapture traces;
    EXPECT_EQ(Create().Start(m_interceptor), util::MakeErrorCode(util::eTolkCommFailed));
    EXPECT_EQ(traces.Count("VeyrConnectionManager produced error on Start: 15"), 1u);
    EXPECT_EQ(traces.Count("InitVeyrConnectionManager failed(15)"), 1u);
    EXPECT_FALSE(FindComponent(&ComponentCoordinator::GetVeyrConnectionManager));
    EXPECT_FALSE(m_factory->Log()->Contains("create ProxyComm"));
    EXPECT_FALSE(m_factory->Log()->Contains("create ACComm "));
}

// The interceptor is loaded before the first component is created, so a load error leaves no
// "create UIComm" line, and Start returns the driver error as it is.
TEST_F(OrchestratorTest, InterceptorLoadErrorEndsTheChain) {
    m_interceptor->loadError = util::MakeErrorCode(util::eKernelDriverNotLoaded);
    EXPECT_EQ(Create().Start(m_interceptor), util::MakeErrorCode(util::eKernelDriverNotLoaded));
    EXPECT_FALSE(m_factory->Log()->Contains("create UIComm"));
}

// The second part of a stop, after the interceptor is unloaded and the tunnel monitors are
// stopped. Components without a line here, such as ACComm or IdentityCache, make no logged call
// when they go; the traces in the next test cover them.
const std::vector<std::string> kTermination = {
    "ProxyComm.Stop true",
    "VeyrConnectionManager.StopProxyInfoCollector",
    "VeyrConnectionManager.Stop",
    "TolkComm.Shutdown",
    "BypassComponent.Stop",
    "RTStats.Stop",
    "release RTStats",
    "release ConsoleUserSignaler",
    "InterceptorComm.Stop",
};

TEST_F(OrchestratorTest, StopsInReverseOrder) {
    TraceCapture traces;
    ASSERT_FALSE(Create().Start(m_interceptor));
    // Drops the calls of the start, so that the comparison below sees only those of the stop.
    m_factory->Log()->Clear();
    EXPECT_TRUE(m_orchestrator->Stop());
    // These four calls come before any slot is emptied. kTermination is appended to them to give
    // the complete expected list.
    std::vector<std::string> expected = {"InterceptorComm.SendSetLogRouteDecisionEnabled false",
                                         "TolkComm.SetShutdownImminent true", "InterceptorComm.UnloadInterceptor",
                                         "VeyrConnectionManager.StopTunnelMonitors"};
    expected.insert(expected.end(), kTermination.begin(), kTermination.end());
    EXPECT_THAT(Calls(), ElementsAreArray(expected));
    // The trace of each slot, in reverse order of creation.
    const std::vector<std::string> order = {
        "Terminating ACComm",         "Terminating ProxyComm",           "Terminating VeyrConnectionManager",
        "Terminating TolkComm",       "Terminating BypassComponent",     "Terminating ClientAuthData",
        "Terminating IdentityCache",  "Terminating CDQComponent",        "Terminating RTStats",
        "Terminating Scheduler",      "Terminating ConsoleUserSignaler", "Terminating UIComm",
        "Terminating InterceptorComm"};
    std::vector<std::string> seen;
    // Collects the matches in the order in which the traces were written, not in the order of the
    // list. Equality therefore proves the sequence and also that each text appears exactly once.
    for (const auto& line : traces.Sink().Lines())
        for (const auto& text : order)
            if (line.find(text) != std::string::npos) seen.push_back(text);
    EXPECT_EQ(seen, order);
    // A stop in which nobody holds a component pauses once, for 200 ms; the 500 ms waits appear
    // only after a refusal.
    EXPECT_EQ(Sleeps(), std::vector<long>{200});
    EXPECT_FALSE(m_orchestrator->GetUIComm().lock());
    EXPECT_FALSE(m_orchestrator->GetInterceptorComm().lock());
    EXPECT_FALSE(m_orchestrator->GetACComm().lock());
}

TEST_F(OrchestratorTest, ComponentHeldElsewhereIsRefusedNineTimesThenTerminated) {
    ASSERT_FALSE(Create().Start(m_interceptor));
    // This strong reference lives until the test ends, so together with the slot's own it gives
    // the use count of 2 in the trace and no wait can bring it down.
    auto held = FindComponent(&ComponentCoordinator::GetTolkComm);
    ASSERT_TRUE(held);
    TraceCapture traces;
    EXPECT_TRUE(m_orchestrator->Stop());
    EXPECT_EQ(traces.Count("Component m_pTolkCommComponent is still shared in other thread with use count: 2"), 9u);
    EXPECT_EQ(traces.Count("Tried 10 times, still other thread is sharing component m_pTolkCommComponent"), 1u);
    // The first 200 ms is the pause of every stop. Tries 1 to 9 are each refused and followed by
    // 500 ms, and the tenth goes ahead without waiting, which makes ten entries.
    const std::vector<long> expected = {200, 500, 500, 500, 500, 500, 500, 500, 500, 500};
    EXPECT_EQ(Sleeps(), expected);
    EXPECT_TRUE(m_factory->Log()->Contains("TolkComm.Shutdown"));
    // The slot is empty although the held reference still keeps the object alive: after the tenth
    // try the component is shut down and dropped regardless of its other holder.
    EXPECT_FALSE(m_orchestrator->GetTolkComm().lock());
}

TEST_F(OrchestratorTest, ComponentReleasedDuringTheWaitIsTerminatedOnTheNextTry) {
    ASSERT_FALSE(Create().Start(m_interceptor));
    auto held = FindComponent(&ComponentCoordinator::GetBypassComponent);
    int pauses = 0;
    m_onSleep = [&] {
        // Runs inside the pause on the stopping thread. Pause 1 is the 200 ms one, and pauses 2
        // and 3 follow the two refusals, so the third try finds only the slot's reference and goes
        // ahead.
        if (++pauses == 3) held.reset();  // the 200 ms pause, then two refusals
    };
    TraceCapture traces;
    EXPECT_TRUE(m_orchestrator->Stop());
    EXPECT_EQ(traces.Count("Component m_pBypassComponent is still shared"), 2u);
    EXPECT_EQ(traces.Count("Tried 10 times"), 0u);
    EXPECT_EQ(Sleeps().size(), 3u);
}

TEST_F(OrchestratorTest, DuringTerminationOnlyTheTerminatingThreadFindsTheCoordinator) {
    ASSERT_FALSE(Create().Start(m_interceptor));
    auto held = FindComponent(&ComponentCoordinator::GetProxyComm);
    std::atomic<int> checks{0};
    std::atomic<int> otherThreadFound{0};
    std::atomic<int> terminatingThreadFound{0};
    m_onSleep = [&] {
        // The counter is 0 in the 200 ms pause and 1 in the first wait after a refusal. ACComm
        // goes before ProxyComm and nobody holds it, so that wait belongs to ProxyComm.
        if (checks++ == 1) {  // while ProxyComm is refused
            if (ComponentCoordinator::GetInstance() != nullptr) ++terminatingThreadFound;
            // The lookup needs a thread of its own because the answer depends on who asks. It is
            // joined inside the pause, so the check ends before termination goes on; this also
            // requires that the stopping thread does not hold the instance mutex exclusively while
            // it waits.
            std::thread([&] {
                std::shared_lock lock(ComponentCoordinator::GetInstanceMutex());
                if (ComponentCoordinator::GetInstance() != nullptr) ++otherThreadFound;
            }).join();
            // Lets the next try succeed; otherwise the stop would run through all ten.
            held.reset();
        }
    };
    EXPECT_TRUE(m_orchestrator->Stop());
    EXPECT_EQ(terminatingThreadFound.load(), 1);
    EXPECT_EQ(otherThreadFound.load(), 0);
    // After termination nobody finds it.
    std::shared_lock lock(ComponentCoordinator::GetInstanceMutex());
    // Asked by the very thread that ran Stop, which could still find the coordinator during
    // termination.
    EXPECT_EQ(ComponentCoordinator::GetInstance(), nullptr);
}

// A weak reference kept across the stop does not count as sharing. It expires because the slot
// held the last strong reference, so a component that quietly kept CDQComponent alive would fail
// this test.
TEST_F(OrchestratorTest, WeakReferenceNoLongerLocksOnceTheComponentIsTerminated) {
    ASSERT_FALSE(Create().Start(m_interceptor));
    const auto weak = m_orchestrator->GetCDQComponent();
    EXPECT_FALSE(weak.expired());
    m_orchestrator->Stop();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace veyra::test
