// The component's construction, start, monitor thread and "x-interceptMode".
#include <stdlib.h>

#include <boost/json.hpp>

#include "tests/veyra_us/bypass-component/BypassFixture.h"

namespace veyra {
namespace {

class BypassLifecycleTest : public BypassFixture {};

// The period may lie up to 60 seconds either side of the setting: 15 minutes allows 840 to 960
// seconds. Settings 0 and 2 are raised to 3 minutes, giving 120 to 240, and an empty setting means
// 15.
TEST_F(BypassLifecycleTest, CheckPeriodFollowsTheSettingWithASpreadAndKeepsTheProcessGenerator) {
    struct Case {
        const char* setting;
        int64_t minutes;
        const char* line;
    } cases[] = {
        {"0", 3, "** bypassCheck value was too low, using 3 minutes"},
        {"2", 3, "** bypassCheck value was too low, using 3 minutes"},
        {"", 15, nullptr},
        {"15", 15, nullptr},
        {"60", 60, "** Using bypassCheck period of 60 minutes"},
    };
    for (const auto& c : cases) {
        m_config->Set("bypassCheck", c.setting);
        ::srand(77);
        // The first number after seed 77 is noted and the seed set again. If the constructor
        // called srand or rand, the next number would normally differ.
        const int expected = ::rand();
        ::srand(77);
        BypassComponent component(Environment());
        EXPECT_EQ(::rand(), expected) << c.setting;  // the C library generator was not reseeded
        EXPECT_GE(component.CheckPeriodSeconds(), c.minutes * 60 - 60) << c.setting;
        EXPECT_LE(component.CheckPeriodSeconds(), c.minutes * 60 + 60) << c.setting;
        EXPECT_EQ(component.GetPeriod(), component.CheckPeriodSeconds() * 1000);
        if (c.line) {
            EXPECT_TRUE(DiagnosticHas(c.line)) << c.setting;
        }
    }
    // The default period writes no such line. DiagnosticCount waits for its own marker first, so
    // zero is not just a line still on its way.
    EXPECT_EQ(DiagnosticCount("** Using bypassCheck period of 15 minutes"), 0u);
}

// True is stored as "Full", false as "Selective" and no value as "NotConnected". Six writes are
// asked for, counting the one in Make, and five reach the peers because the repeated true is
// skipped.
TEST_F(BypassLifecycleTest, InterceptModePreferenceIsWrittenOnlyWhenItChanges) {
    Make();
    EXPECT_EQ(m_peers->PrefWrites(), std::vector<std::string>{"NotConnected"});  // not committed
    m_component->SetFullInterceptModeInPrefs(true);
    m_component->SetFullInterceptModeInPrefs(true);
    EXPECT_TRUE(TraceHas("Value is same as stored value "));
    // The peers record a write before returning its result, so the failed attempt is listed as
    // well. The value is not remembered after a failure, which is why "Selective committed"
    // appears twice.
    m_peers->prefResult = BypassPeers::ePrefSetFailed;
    m_component->SetFullInterceptModeInPrefs(false);
    EXPECT_TRUE(TraceHas("SetPref failed for x-interceptMode"));
    m_peers->prefResult = BypassPeers::ePrefWritten;
    m_component->SetFullInterceptModeInPrefs(false);  // tried again after the failure
    m_component->SetFullInterceptModeInPrefs(std::nullopt);
    const std::vector<std::string> expected{"NotConnected", "Full committed", "Selective committed",
                                            "Selective committed", "NotConnected committed"};
    EXPECT_EQ(m_peers->PrefWrites(), expected);
}

TEST_F(BypassLifecycleTest, ConnectedPassWritesTheModeAndStartupWithoutConfigurationDoesNothing) {
    m_peers->connectionManager = true;
    m_peers->tunnelConnected = true;
    m_peers->tolkHost = "";  // no lookup host: no request
    Start();
    // The pass runs on this thread. An empty lookup host skips the request, yet the mode is still
    // written for the connected tunnel.
    m_component->RunMonitor(false);
    EXPECT_TRUE(TraceHas("tolkHost is none,  skipping check for bypass."));
    EXPECT_EQ(m_peers->PrefWrites().back(), "Full committed");

    BypassComponentEnvironment env = Environment();
    // Startup stops at the null configuration, so no monitor runs although startMonitor is true,
    // and a later request is only traced.
    env.config = nullptr;
    env.startMonitor = true;
    BypassComponent bare(env);
    bare.Startup("");
    EXPECT_TRUE(TraceHas("Error: Unable to get a pointer to the ConfigCoordinator singleton"));
    EXPECT_FALSE(bare.IsRunning());
    bare.RequestBypassListCheck();
    EXPECT_TRUE(TraceHas("RequestBypassListCheck called but monitor is not running"));
}

TEST_F(BypassLifecycleTest, MonitorThreadRunsAPassAtStartAndWhenAsked) {
    // With this result a pass ends in one fixed trace line, which makes passes countable.
    m_peers->tolkResult = 3;
    BypassComponentEnvironment env = Environment();
    env.startMonitor = true;
    m_config->Set("custID", "1234");
    m_component = std::make_unique<BypassComponent>(env);
    m_component->Startup(R"({"bypassDomains": ["static.example"]})");
    EXPECT_TRUE(m_component->IsRunning());
    auto passes = [this] { return m_sink.LinesContaining("Skipping bypasses check based on Tolk result:3").size(); };
    // Waits up to about ten seconds but leaves as soon as the first pass is traced.
    for (int i = 0; i < 2000 && passes() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Exactly one is expected: bypassCheck is unset, so the timed pass is at least 14 minutes away
    // and the second can only come from the request below.
    EXPECT_EQ(passes(), 1u);
    m_component->RequestBypassListCheck();
    for (int i = 0; i < 2000 && passes() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(passes(), 2u);
    m_component->Stop();
    EXPECT_FALSE(m_component->IsRunning());
    // Stopping the thread leaves the static list text given to Startup unchanged.
    EXPECT_EQ(m_component->GetBypassListText(eStaticBypassList), R"({"bypassDomains": ["static.example"]})");
}

}  // namespace
}  // namespace veyra
