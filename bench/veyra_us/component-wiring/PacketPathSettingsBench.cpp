// The settings a tunnel packet reads (the SAML gate's "samlSystemBrowser" and "samlAuth", the
// assigned user), as the service's packet paths read them, on one thread and on four at once (the
// tunnels' send and receive paths of several users), against the agent's preferences asked for each
// packet (their dictionary as loaded from the plist file, here a real one in a temporary data
// directory; no file is read on the way).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "util/preferences_us/Preferences.h"
#include "util/preferences_us/Preferences_osx.h"
#include "veyra_us/component-wiring/ServiceTunnelServices.h"
#include "veyra_us/openvpn-comm/PreferencesTunnelSettings.h"

namespace {

using namespace veyra;

// The benchmark's own data directory, removed at the end.
struct DataDirectory {
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("packet-path-bench-" + std::to_string(::getpid()));
    ~DataDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

// The agent's preferences under the benchmark's data directory.
std::shared_ptr<openvpn::TunnelSettings> AgentPreferences() {
    static DataDirectory directory;
    static const std::shared_ptr<openvpn::TunnelSettings> settings = [] {
        const auto& root = directory.root;
        std::filesystem::create_directories(root);
        ::setenv("VEYRA_ROOT", root.c_str(), 1);
        auto preferences = std::make_shared<util::Preferences_osx>(util::kVeyraAppKey);
        (void)preferences->SetPref(util::kVeyraAppKey, "samlAuth", std::string("false"));
        (void)preferences->SetPref(util::kVeyraAppKey, "pactlVersion", std::string("3"));
        const std::string path = preferences->PlistPath();
        return std::make_shared<openvpn::PreferencesTunnelSettings>(std::move(preferences), path);
    }();
    return settings;
}

const std::string kSamlSystemBrowser = "samlSystemBrowser";
const std::string kSamlAuth = "samlAuth";
const std::string kAssignedUser = "x-assignedUser";

void ReadPacketSettings(benchmark::State& state, openvpn::TunnelSettings& settings) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(settings.GetBool(kSamlSystemBrowser, false));
        benchmark::DoNotOptimize(settings.GetBool(kSamlAuth, false));
        benchmark::DoNotOptimize(settings.GetString(kAssignedUser, std::string()));
    }
    state.SetItemsProcessed(state.iterations());
}

// Reference: the agent's preferences asked for each packet.
void BM_PreferencesPerPacket(benchmark::State& state) { ReadPacketSettings(state, *AgentPreferences()); }
BENCHMARK(BM_PreferencesPerPacket)->Threads(1)->Threads(4)->UseRealTime();

// The service's packet-path settings over the same preferences.
void BM_PacketPathSettings(benchmark::State& state) {
    static const auto settings = wiring::MakePacketPathSettings(AgentPreferences());
    ReadPacketSettings(state, *settings);
}
BENCHMARK(BM_PacketPathSettings)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
