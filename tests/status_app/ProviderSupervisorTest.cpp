// Start, repair and restart rules of the agent's providers, against a recording fake.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "status_app/ProviderSupervisor.h"

namespace veyra::statusapp {
namespace {

using namespace std::chrono_literals;

// Records start, stop and clear calls in order and runs each callback before the call returns, so
// a whole chain of steps finishes inside one supervisor call. Status queries are not recorded. An
// accepted start moves the status to connecting, but the stops and ClearTunnel leave it alone, so
// a test that needs a provider to be down sets tunnel or proxy itself.
class FakeProviders final : public AgentProviders {
public:
    ProviderStatus tunnel = ProviderStatus::disconnected;
    ProviderStatus proxy = ProviderStatus::disconnected;
    // One entry is used up per StartTunnel call, front first; once the queue is empty, starts are
    // accepted.
    std::deque<std::string> tunnelErrors;  // "" accepted
    std::vector<std::string> calls;

    ProviderStatus TunnelStatus() override { return tunnel; }
    ProviderStatus ProxyStatus() override { return proxy; }
    void StartTunnel(std::function<void(bool, const std::string&)> done) override {
        calls.push_back("start tunnel serverAddress=127.0.0.1");
        std::string error;
        if (!tunnelErrors.empty()) {
            error = tunnelErrors.front();
            tunnelErrors.pop_front();
        }
        // Set before done runs, so a callback that asks for the status already sees connecting. A
        // refused start keeps the old status.
        if (error.empty()) tunnel = ProviderStatus::connecting;
        done(error.empty(), error);
    }
    void StartProxy(std::function<void(bool, const std::string&)> done) override {
        calls.push_back("start proxy");
        proxy = ProviderStatus::connecting;
        done(true, "");
    }
    void StopTunnel(std::function<void()> done) override {
        calls.push_back("stop tunnel");
        done();
    }
    void StopProxy(std::function<void()> done) override {
        calls.push_back("stop proxy");
        done();
    }
    void ClearTunnel(std::function<void()> done) override {
        calls.push_back("clear tunnel");
        done();
    }
};

// Replaces the scheduler and the log with plain vectors, so no test really waits ten seconds. The
// lambdas hold this, so a Harness must not be copied or moved. The supervisor is the last member:
// what its lambdas use is built before it and destroyed after it.
struct Harness {
    std::shared_ptr<FakeProviders> providers = std::make_shared<FakeProviders>();
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    std::vector<std::string> lines;
    ProviderSupervisor supervisor{
        providers,
        [this](std::chrono::milliseconds d, std::function<void()> f) { timers.emplace_back(d, std::move(f)); },
        [this](int, const char*, const std::string& m) { lines.push_back(m); },
        {3, 10s}};
    // Runs pending work until the list is empty, including timers which that work adds, and
    // returns how many ran. It ends only if the supervisor stops rescheduling, so the tests that
    // call it also depend on the limit of 3.
    int RunTimers() {
        int ran = 0;
        while (!timers.empty()) {
            // Moved out and erased before it runs, because the work may add a timer and so
            // reallocate the vector.
            auto work = std::move(timers.front().second);
            EXPECT_EQ(timers.front().first, 10s);
            timers.erase(timers.begin());
            work();
            ++ran;
        }
        return ran;
    }
    // Matches a complete log message, not a part of one.
    bool Logged(const std::string& text) const { return std::find(lines.begin(), lines.end(), text) != lines.end(); }
};

TEST(ProviderStart, TunnelThenProxyAndNothingTwice) {
    Harness h;
    h.supervisor.LoadPrefsAndStartVPN();
    EXPECT_EQ(h.providers->calls, (std::vector<std::string>{"start tunnel serverAddress=127.0.0.1", "start proxy"}));
    h.providers->calls.clear();
    h.supervisor.LoadPrefsAndStartVPN();  // connecting: skipped, and the proxy is not looked at
    EXPECT_TRUE(h.providers->calls.empty());
    EXPECT_TRUE(h.Logged("VPN tunnel is in connecting/connected state skip loadingprefs again."));
}

// Start 1 is refused, then a clear and a pause; start 2 is refused, then a clear and a pause;
// start 3 is refused and the supervisor gives up. That makes three starts but two clears and two
// timers. The fourth queued error stays unused: a further attempt would show up as a fourth start.
TEST(ProviderRepair, RefusedStartsAreRepairedAtMostThreeTimesWithAPause) {
    Harness h;
    h.providers->tunnelErrors = {"no route", "no route", "no route", "no route"};
    h.supervisor.LoadPrefsAndStartVPN();
    EXPECT_EQ(h.RunTimers(), 2);
    EXPECT_EQ(std::count(h.providers->calls.begin(), h.providers->calls.end(), "clear tunnel"), 2);
    EXPECT_EQ(std::count(h.providers->calls.begin(), h.providers->calls.end(), "start tunnel serverAddress=127.0.0.1"),
              3);
    EXPECT_TRUE(h.Logged("Repairing the tunnel configuration failed 3 times, giving up: no route"));
}

TEST(ProviderRestart, ProxyAloneTunnelWithProxyAndBounded) {
    Harness h;
    h.supervisor.LoadPrefsAndStartVPN();
    h.providers->calls.clear();
    // The tunnel is still connecting here, so the restart must start the proxy and leave the
    // tunnel alone.
    h.providers->proxy = ProviderStatus::disconnected;
    h.supervisor.OnProxyStatus(ProviderStatus::disconnected);
    h.RunTimers();
    EXPECT_EQ(h.providers->calls, std::vector<std::string>{"start proxy"});

    h.providers->calls.clear();
    h.supervisor.OnProxyStatus(ProviderStatus::invalid);  // only logged
    EXPECT_TRUE(h.timers.empty());

    // Four reports against a limit of 3: two lead to a restart that stops the proxy, and then the
    // supervisor gives up, so the total stays at 2 instead of growing with the reports.
    for (int i = 0; i < 4; ++i) {
        // Set again in every round, since an accepted restart leaves the fake at connecting.
        h.providers->tunnel = ProviderStatus::invalid;
        h.supervisor.OnTunnelStatus(ProviderStatus::invalid);
        h.RunTimers();
    }
    EXPECT_EQ(std::count(h.providers->calls.begin(), h.providers->calls.end(), "stop proxy"), 2);
    EXPECT_TRUE(h.Logged("Restarting the tunnel failed 3 times, giving up: tunnel disconnected"));
}

TEST(ProviderRestart, NetworkComingBackStartsADisconnectedTunnelOnce) {
    Harness h;
    h.providers->tunnelErrors = {"down"};
    h.supervisor.LoadPrefsAndStartVPN();
    // Drops any retry left by the refused start, so that the start counted below can come only
    // from the network reports.
    h.timers.clear();
    h.providers->calls.clear();
    h.providers->tunnel = ProviderStatus::disconnected;
    h.supervisor.OnNetworkPath(true);
    // The first report has already moved the tunnel to connecting, so repeating it must not start
    // the tunnel again.
    h.supervisor.OnNetworkPath(true);
    EXPECT_EQ(std::count(h.providers->calls.begin(), h.providers->calls.end(), "start tunnel serverAddress=127.0.0.1"),
              1);
    h.providers->calls.clear();
    h.providers->tunnel = ProviderStatus::connected;
    h.supervisor.OnNetworkPath(false);
    h.supervisor.OnNetworkPath(true);
    EXPECT_TRUE(h.providers->calls.empty());
}

TEST(ProviderRestart, ReloadAndTerminationStopsRestartNothing) {
    Harness h;
    h.supervisor.LoadPrefsAndStartVPN();
    h.providers->calls.clear();
    // The fake's stops do not change the status, so both providers are put down by hand before the
    // reload starts them again.
    h.providers->tunnel = ProviderStatus::disconnected;
    h.providers->proxy = ProviderStatus::disconnected;
    h.supervisor.Reload();
    EXPECT_EQ(h.providers->calls, (std::vector<std::string>{"stop proxy", "stop tunnel",
                                                            "start tunnel serverAddress=127.0.0.1", "start proxy"}));
    h.providers->calls.clear();
    // Must come before StopBoth: otherwise the disconnected reports that follow a wanted stop
    // would count as failures and schedule restarts.
    h.supervisor.StopObserving();
    bool done = false;
    h.supervisor.StopBoth([&] { done = true; });
    h.supervisor.OnTunnelStatus(ProviderStatus::disconnected);
    h.supervisor.OnProxyStatus(ProviderStatus::disconnected);
    h.supervisor.OnNetworkPath(true);
    EXPECT_TRUE(done);
    EXPECT_TRUE(h.timers.empty());
    EXPECT_EQ(h.providers->calls, (std::vector<std::string>{"stop proxy", "stop tunnel"}));
}

}  // namespace
}  // namespace veyra::statusapp
