// Activation of the system service: at most three attempts ten seconds apart, load states for the
// model, the tunnel start after success.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "fake/sysext/ScriptedServiceActivation.h"
#include "status_app/ExtensionActivation.h"
#include "status_app/RetryBudget.h"

namespace veyra::statusapp {
namespace {

using namespace std::chrono_literals;

// Connects an ExtensionActivation to a scripted service and records every hook call, so a test can
// check attempts, states, log lines and tunnel starts without waiting for real time. The hooks
// capture this, so a harness must stay where it was constructed.
struct ActivationHarness {
    std::shared_ptr<platform::ScriptedServiceActivation> service =
        std::make_shared<platform::ScriptedServiceActivation>();
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    std::vector<std::pair<int, std::string>> states;
    std::vector<std::string> lines;
    int tunnelStarts = 0;
    // Declared last so that it is destroyed first, while the vectors its hooks write to still
    // exist.
    std::unique_ptr<ExtensionActivation> activation;

    ActivationHarness() {
        ExtensionActivation::Hooks hooks;
        hooks.log = [this](int, const char*, const std::string& m) { lines.push_back(m); };
        hooks.schedule = [this](std::chrono::milliseconds d, std::function<void()> f) {
            timers.emplace_back(d, std::move(f));
        };
        hooks.setLoadState = [this](int s, const std::string& d) { states.emplace_back(s, d); };
        hooks.onLoaded = [this] { ++tunnelStarts; };
        activation = std::make_unique<ExtensionActivation>(service, std::move(hooks));
    }
    // Runs the timers due, in order, as the main loop would.
    void RunTimers() {
        // Emptiness is tested again on each pass because a failed attempt may schedule the next
        // one while the loop runs. The entry is moved out and erased before its work runs, since
        // that work can append to the same vector and reallocate it.
        while (!timers.empty()) {
            auto [delay, work] = std::move(timers.front());
            timers.erase(timers.begin());
            EXPECT_EQ(delay, 10s);
            work();
        }
    }
};

TEST(ExtensionActivation, ThreeFailuresThenNoFourthAttempt) {
    ActivationHarness h;
    h.service->activationErrors = {"Access denied", "Access denied", "Unit veyra-sysext.service not found."};
    h.activation->LoadExtension();
    h.RunTimers();
    EXPECT_EQ(h.service->calls.size(), 3u);
    ASSERT_EQ(h.states.size(), 3u);
    // The third error text differs from the first two, so this shows that the state carries the
    // error of the last attempt.
    EXPECT_EQ(h.states.back(), (std::pair<int, std::string>{3, "Unit veyra-sysext.service not found."}));
    EXPECT_EQ(h.lines.back(), "Will not reload extension as reached max retry limit");
    EXPECT_EQ(h.tunnelStarts, 0);
}

TEST(ExtensionActivation, SuccessAfterAFailureResetsTheCountAndStartsTheTunnel) {
    ActivationHarness h;
    h.service->activationErrors = {"Interactive authentication required.", ""};
    h.activation->LoadExtension();
    h.RunTimers();
    EXPECT_EQ(h.service->calls.size(), 2u);
    EXPECT_EQ(h.states.back(), (std::pair<int, std::string>{2, ""}));
    // The earlier failure no longer counts once an attempt has succeeded.
    EXPECT_EQ(h.activation->RetryLoadingCount(), 0);
    EXPECT_EQ(h.tunnelStarts, 1);
}

TEST(ExtensionActivation, PendingRequestLeavesTheStateAlone) {
    ActivationHarness h;
    h.activation->LoadExtension();
    EXPECT_TRUE(h.states.empty());
    // With no outcome scripted, the service holds the completion callback here, and the test plays
    // the later answer by calling it.
    ASSERT_TRUE(h.service->pending);
    h.service->pending(true, "");
    EXPECT_EQ(h.tunnelStarts, 1);
}

TEST(RetryBudget, StopsAfterItsBoundAndSaysWhy) {
    std::vector<std::string> lines;
    RetryBudget budget("Restarting the tunnel configuration", 3, 5s,
                       [&](int, const char*, const std::string& m) { lines.push_back(m); });
    // The bound of 3 counts failures, not permissions: the first two calls allow another try and
    // the third refuses. Only the reason given with the refused call appears in the final line,
    // and Succeeded() opens the budget again.
    EXPECT_TRUE(budget.AllowAnother("no network"));
    EXPECT_TRUE(budget.AllowAnother("no network"));
    EXPECT_FALSE(budget.AllowAnother("agent unreachable"));
    EXPECT_EQ(lines.back(), "Restarting the tunnel configuration failed 3 times, giving up: agent unreachable");
    budget.Succeeded();
    EXPECT_TRUE(budget.AllowAnother("again"));
    EXPECT_EQ(budget.Delay(), 5s);
}

}  // namespace
}  // namespace veyra::statusapp
