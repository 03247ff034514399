// Finding a component on the packet path must not allocate: GetInstance, a getter and the lock of the
// weak reference. This binary counts the calling thread's allocations (tests/support).

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "support/AllocationCounter.h"
#include "support/FakeComponents.h"
#include "veyra_us/interceptor-comm/InterceptorComm.h"
#include "veyra_us/orchestrator/VeyraOrchestrator.h"

namespace veyra {
namespace {

using Counting = test::AllocationCounter;

// Control for the test below: a zero count there means something only if the counter can see an
// allocation. The 200 characters are far beyond what a string keeps inside itself, so the heap
// must be used.
TEST(ComponentLookupAllocation, CounterSeesAllocations) {
    long seen = 0;
    {
        Counting counting;
        auto text = std::make_unique<std::string>(200, 'x');
        seen = counting.Count();
    }
    EXPECT_GE(seen, 1);
}

TEST(ComponentLookupAllocation, GetInstanceAndGettersAllocateNothing) {
    auto factory = std::make_shared<fake::FakeComponentFactory>();
    OrchestratorEnvironment environment;
    environment.factory = factory;
    environment.sleep = [](std::chrono::milliseconds) {};
    VeyraOrchestrator::SetEnvironment(environment);
    auto orchestrator = VeyraOrchestrator::GetInstance();
    ASSERT_FALSE(orchestrator->Start(std::make_shared<fake::FakeInterceptorComm>(factory->Log())));

    // Starts at -1, so the final check for 0 passes only if the counter was really read.
    long allocations = -1;
    int found = 0;
    {
        Counting counting;
        for (int i = 0; i < 1000; ++i) {
            std::weak_ptr<InterceptorComm> interceptor;
            std::weak_ptr<IVeyrConnectionManager> manager;
            {
                // The shared lock covers the use of the raw coordinator pointer. Only weak
                // references leave this scope, and they are locked after the mutex is released.
                std::shared_lock lock(ComponentCoordinator::GetInstanceMutex());
                if (ComponentCoordinator* coordinator = ComponentCoordinator::GetInstance()) {
                    interceptor = coordinator->GetInterceptorComm();
                    manager = coordinator->GetVeyrConnectionManager();
                    // The inbound pool is reached without the component lock.
                    if (coordinator->InboundCmdThreadPool()) ++found;
                }
            }
            if (interceptor.lock() && manager.lock()) ++found;
            found += FindComponent(&ComponentCoordinator::GetTolkComm) ? 1 : 0;
        }
        allocations = counting.Count();
    }
    EXPECT_EQ(allocations, 0);
    // Each of the 1000 rounds adds one for the inbound pool, one for the interceptor and manager
    // together and one for TolkComm, so 3000 shows that no lookup came back empty. Without this
    // check, failed lookups could pass as free of allocations.
    EXPECT_EQ(found, 3000);

    orchestrator->Stop();
    orchestrator.reset();
    VeyraOrchestrator::ResetInstance();
}

}  // namespace
}  // namespace veyra
