// Finding a component on the packet path must not allocate: GetInstance, a getter and the lock of the
// weak reference. This binary replaces the global operator new to count the calling thread's
// allocations while counting is on.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "veyra_us/component-fakes/FakeComponents.h"
#include "veyra_us/interceptor-comm/InterceptorComm.h"
#include "veyra_us/orchestrator/VeyraOrchestrator.h"

namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (t_counting) ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace veyra {
namespace {

struct Counting {
    Counting() {
        t_allocations = 0;
        t_counting = true;
    }
    ~Counting() { t_counting = false; }
    long Count() const { return t_allocations; }
};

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

    long allocations = -1;
    int found = 0;
    {
        Counting counting;
        for (int i = 0; i < 1000; ++i) {
            std::weak_ptr<InterceptorComm> interceptor;
            std::weak_ptr<IVeyrConnectionManager> manager;
            {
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
    EXPECT_EQ(found, 3000);

    orchestrator->Stop();
    orchestrator.reset();
    VeyraOrchestrator::ResetInstance();
}

}  // namespace
}  // namespace veyra
