// The cost of finding a component the way the packet path does (instance mutex shared, GetInstance,
// getter, lock of the weak reference) against a plain copy of a shared pointer.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <shared_mutex>

#include "tests/support/FakeComponents.h"
#include "veyra_us/interceptor-comm/InterceptorComm.h"
#include "veyra_us/orchestrator/VeyraOrchestrator.h"

namespace {

using namespace veyra;

// Google Benchmark may call a benchmark function several times while it settles the iteration
// count. Each call overwrites its figure, so the last run is what main prints.
double g_lookupNs = 0;
double g_copyNs = 0;

double NanosPerIteration(benchmark::State& state, std::chrono::steady_clock::time_point start) {
    // Divides the wall time of the whole loop by the iteration count, so 5,000 ns over 100
    // iterations gives 50. Zero iterations give 0 instead of a division by zero.
    const double elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return state.iterations() > 0 ? elapsed / static_cast<double>(state.iterations()) : 0;
}

void BM_CoordinatorLookup(benchmark::State& state) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Declared outside the inner block so that the shared lock is released before weak.lock().
        // The raw coordinator pointer, in contrast, is used only while the mutex is held.
        std::weak_ptr<InterceptorComm> weak;
        {
            std::shared_lock lock(ComponentCoordinator::GetInstanceMutex());
            if (ComponentCoordinator* coordinator = ComponentCoordinator::GetInstance())
                weak = coordinator->GetInterceptorComm();
        }
        auto strong = weak.lock();
        benchmark::DoNotOptimize(strong);
    }
    g_lookupNs = NanosPerIteration(state, start);
}

void BM_SharedPtrCopy(benchmark::State& state) {
    auto original = std::make_shared<int>(1);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // The copy dies at the end of each iteration, so the figure covers both the increment and
        // the decrement of the reference count.
        std::shared_ptr<int> copy = original;
        benchmark::DoNotOptimize(copy);
    }
    g_copyNs = NanosPerIteration(state, start);
}

BENCHMARK(BM_CoordinatorLookup);
BENCHMARK(BM_SharedPtrCopy);

}  // namespace

int main(int argc, char** argv) {
    auto factory = std::make_shared<fake::FakeComponentFactory>();
    OrchestratorEnvironment environment;
    environment.factory = factory;
    // Waits that go through this hook return at once.
    environment.sleep = [](std::chrono::milliseconds) {};
    VeyraOrchestrator::SetEnvironment(environment);
    auto orchestrator = VeyraOrchestrator::GetInstance();
    // A result that converts to true counts as failure and ends the program before anything is
    // measured.
    if (orchestrator->Start(std::make_shared<fake::FakeInterceptorComm>(factory->Log()))) return 1;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // g_copyNs stays 0 when a command-line filter leaves the copy benchmark out, and the ratio
    // would then divide by zero.
    if (g_copyNs > 0)
        std::printf("GetInstance + getter + lock: %.1f ns, shared_ptr copy: %.1f ns, ratio %.1f\n", g_lookupNs,
                    g_copyNs, g_lookupNs / g_copyNs);

    orchestrator->Stop();
    orchestrator.reset();
    VeyraOrchestrator::ResetInstance();
    return 0;
}
