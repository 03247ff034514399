// The cost of one typed configuration read: a preference-sourced key (a fresh preferences object
// reads the file on every call, so that other programs' writes take effect at once) against a
// memory-sourced key (a map lookup under a shared lock), and against a raw read of the same
// preference through the preferences class alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/ConfigCoordinator.h"
#include "fake/paths/FixedRootPathResolver.h"
#include "util/preferences_us/Preferences.h"

namespace {

using veyra::config::ConfigCoordinator;

// One coordinator over a temporary data directory with a few dozen preferences, as a machine has.
struct Setup {
    Setup() {
        std::string pattern = (std::filesystem::temp_directory_path() / "veyra-config-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        root = pattern;
        veyra::platform::SetPathResolver(std::make_shared<veyra::platform::FixedRootPathResolver>(root));
        coordinator = std::make_unique<ConfigCoordinator>();
        auto prefs = veyra::util::Preferences::Create(veyra::util::kVeyraAppKey);
        for (int i = 0; i < 40; ++i) {
            prefs->SetPref(veyra::util::kVeyraAppKey, "x-filler-" + std::to_string(i), "value-" + std::to_string(i));
        }
        prefs->SetPref(veyra::util::kVeyraAppKey, "tunnelConnectionTimeoutTCP", "12");
        prefs->Commit(veyra::util::kVeyraAppKey);
        coordinator->SetConfig("disableZTNA", "true");
    }
    ~Setup() {
        coordinator.reset();
        veyra::platform::SetPathResolver(nullptr);
        std::filesystem::remove_all(root);
    }
    std::string root;
    std::unique_ptr<ConfigCoordinator> coordinator;
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

void BM_PreferenceSourcedUInt32(benchmark::State& state) {
    auto& coordinator = *TheSetup().coordinator;
    for (auto _ : state) benchmark::DoNotOptimize(coordinator.GetConfig("tunnelConnectionTimeoutTCP", 10u));
}
BENCHMARK(BM_PreferenceSourcedUInt32);

void BM_MemorySourcedBool(benchmark::State& state) {
    auto& coordinator = *TheSetup().coordinator;
    for (auto _ : state) benchmark::DoNotOptimize(coordinator.GetConfig("disableZTNA", false));
}
BENCHMARK(BM_MemorySourcedBool);

void BM_RawPreferenceRead(benchmark::State& state) {
    TheSetup();
    for (auto _ : state) {
        auto prefs = veyra::util::Preferences::Create(veyra::util::kVeyraAppKey);
        std::string value;
        benchmark::DoNotOptimize(prefs->GetPref(veyra::util::kVeyraAppKey, "tunnelConnectionTimeoutTCP", value));
    }
}
BENCHMARK(BM_RawPreferenceRead);

}  // namespace

BENCHMARK_MAIN();
