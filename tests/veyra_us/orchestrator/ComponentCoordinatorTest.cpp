// The coordinator's recursive component lock and its instance lookup.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "OrchestratorFixture.h"

namespace veyra::test {
namespace {

// True when another thread can take the component lock shared right now.
bool OtherThreadCanReadSlots(VeyraOrchestrator& coordinator) {
    return std::async(std::launch::async,
                      [&coordinator] {
                          // A getter blocks while the lock is held exclusively; try with a bounded wait instead.
                          auto reader =
                              std::async(std::launch::async, [&coordinator] { (void)coordinator.GetUIComm(); });
                          return reader.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
                      })
        .get();
}

TEST_F(OrchestratorTest, GetterInsideExclusiveHoldDoesNotBlockAndKeepsTheHold) {
    VeyraOrchestrator& coordinator = Create();
    coordinator.AcquireExclusive();
    EXPECT_TRUE(coordinator.GetInterceptorComm().expired());  // would deadlock if it took the lock again
    auto blocked = std::async(std::launch::async, [&coordinator] { (void)coordinator.GetUIComm(); });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    coordinator.ReleaseExclusive();
    blocked.get();
}

TEST_F(OrchestratorTest, NestedExclusiveHoldsReleaseAtTheOutermost) {
    VeyraOrchestrator& coordinator = Create();
    coordinator.AcquireShared();
    coordinator.AcquireExclusive();  // gives up the shared hold first
    coordinator.AcquireExclusive();
    coordinator.ReleaseExclusive();
    auto reader = std::async(std::launch::async, [&coordinator] { (void)coordinator.GetUIComm(); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    coordinator.ReleaseExclusive();  // back to the shared hold: readers pass, writers wait
    reader.get();
    auto writer = std::async(std::launch::async, [&coordinator] {
        coordinator.AcquireExclusive();
        coordinator.ReleaseExclusive();
    });
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    coordinator.ReleaseShared();
    writer.get();
    EXPECT_TRUE(OtherThreadCanReadSlots(coordinator));
}

TEST_F(OrchestratorTest, BeforeAnyStartGetInstanceGivesTheOrchestratorWithEmptySlots) {
    VeyraOrchestrator& orchestrator = Create();
    std::shared_lock lock(ComponentCoordinator::GetInstanceMutex());
    ComponentCoordinator* coordinator = ComponentCoordinator::GetInstance();
    ASSERT_EQ(coordinator, static_cast<ComponentCoordinator*>(&orchestrator));
    EXPECT_TRUE(coordinator->GetQaaComm().expired());
    EXPECT_TRUE(coordinator->GetVeyrConnectionManager().expired());
    EXPECT_TRUE(coordinator->GetHARWriter().expired());
    // The pools exist from the start.
    EXPECT_TRUE(coordinator->GlobalThreadPool());
    EXPECT_TRUE(coordinator->OutboundCmdThreadPool());
    EXPECT_TRUE(coordinator->InboundCmdThreadPool());
}

// The service's command channel runs the command threads: one set of them, not a second, idle one.
TEST_F(OrchestratorTest, WithTheChannelsCommandThreadsTheCoordinatorMakesNoCommandPools) {
    const auto threads = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
        return -1;
    };
    m_commandThreadsInChannel = true;
    const int before = threads();
    VeyraOrchestrator& orchestrator = Create();
    std::shared_lock lock(ComponentCoordinator::GetInstanceMutex());
    ComponentCoordinator* coordinator = ComponentCoordinator::GetInstance();
    ASSERT_EQ(coordinator, static_cast<ComponentCoordinator*>(&orchestrator));
    EXPECT_TRUE(coordinator->GlobalThreadPool());
    EXPECT_FALSE(coordinator->OutboundCmdThreadPool());
    EXPECT_FALSE(coordinator->InboundCmdThreadPool());
    // The global pool's ten threads and what the orchestrator runs itself, no command threads.
    EXPECT_LE(threads() - before, 10 + 2) << "threads before: " << before;
}

TEST_F(OrchestratorTest, ResetWaitsForLookupsInProgress) {
    Create();
    m_orchestrator.reset();
    std::shared_lock lock(ComponentCoordinator::GetInstanceMutex());
    std::atomic<bool> reset{false};
    std::thread releaser([&] {
        VeyraOrchestrator::ResetInstance();
        reset = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(reset.load());
    EXPECT_NE(ComponentCoordinator::GetInstance(), nullptr);
    lock.unlock();
    releaser.join();
    EXPECT_TRUE(reset.load());
    EXPECT_FALSE(VeyraOrchestrator::FindInstance());
}

}  // namespace
}  // namespace veyra::test
