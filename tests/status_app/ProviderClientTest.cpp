// The agent's providers as the status application reaches them: states composed from the service
// manager and the agent's answer, starts through the service manager, stops asked of the agent (and
// its refusal), the time limit on an answer; and the network path read at every change.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake/netlink/FakeNetworkChangeNotifier.h"
#include "fake/sysext/ScriptedServiceActivation.h"
#include "status_app/AgentProviderClient.h"
#include "status_app/NetworkPathMonitor.h"
#include "util/netchange_us/NetworkChangeSignaler.h"

namespace veyra::statusapp {
namespace {

using namespace std::chrono_literals;
using S = ProviderStatus;

// Drives an AgentProviderClient by hand: questions to the agent, scheduled work, state changes and
// log lines are collected in vectors, and nothing proceeds until a test calls Answer or RunDue. No
// real time passes, so time limits are tested by their delay alone. The ports capture this, so the
// harness must not move.
struct ClientHarness {
    std::shared_ptr<platform::ScriptedServiceActivation> service =
        std::make_shared<platform::ScriptedServiceActivation>();
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    std::vector<std::string> asked;
    std::vector<AgentProviderClient::ControlReply> pending;  // the agent's answers still owed
    std::vector<std::pair<S, S>> changes;
    std::vector<std::string> lines;
    std::shared_ptr<AgentProviderClient> client;

    ClientHarness() {
        AgentProviderClient::Ports ports;
        ports.control = [this](const std::string& action, AgentProviderClient::ControlReply done) {
            asked.push_back(action);
            pending.push_back(std::move(done));
        };
        ports.service = service;
        ports.schedule = [this](std::chrono::milliseconds d, std::function<void()> f) {
            timers.emplace_back(d, std::move(f));
        };
        ports.log = [this](int, const char*, const std::string& m) { lines.push_back(m); };
        // Each change is stored as a pair with the tunnel first and the proxy second, the same
        // order that States() returns.
        client = AgentProviderClient::Create(ports, [this](S t, S p) { changes.emplace_back(t, p); });
    }
    // The agent answers the oldest question; the answer reaches the main loop.
    void Answer(bool answered, unsigned short code, int tunnel = 0, int proxy = 0) {
        ASSERT_FALSE(pending.empty());
        auto done = std::move(pending.front());
        // Removed before the call, because the reply may lead to a new question, which is appended
        // to the same vector.
        pending.erase(pending.begin());
        done(answered, code, tunnel, proxy);
        // A zero limit runs the work the reply posted for the main loop but leaves longer timers,
        // such as the time limit on an answer, in place.
        RunDue(0ms);
    }
    // Runs the posted work with at most this delay (the main loop's immediate work, or the time limits).
    void RunDue(std::chrono::milliseconds upTo) {
        // The scan starts again from the front after each piece of work, because that work may add
        // timers and make the index stale. Due work therefore runs in the order it was posted, not
        // sorted by delay, and work posted meanwhile runs too if its delay is within the limit.
        for (bool ran = true; ran;) {
            ran = false;
            for (std::size_t i = 0; i < timers.size(); ++i) {
                if (timers[i].first > upTo) continue;
                auto work = std::move(timers[i].second);
                timers.erase(timers.begin() + static_cast<long>(i));
                work();
                ran = true;
                break;
            }
        }
    }
    std::pair<S, S> States() const { return {client->TunnelStatus(), client->ProxyStatus()}; }
};

TEST(AgentProviders, StatesFollowTheServiceAndTheAgentsAnswer) {
    ClientHarness h;
    EXPECT_EQ(h.States(), std::make_pair(S::disconnected, S::disconnected));
    h.client->OnServiceState("activating");
    EXPECT_EQ(h.States(), std::make_pair(S::connecting, S::connecting));
    h.client->OnAgentConnection(true);
    h.client->OnServiceState("active");
    EXPECT_EQ(h.States(), std::make_pair(S::connecting, S::connecting)) << "running, the agent has not told yet";
    // Two status questions are open by now, which is why two answers follow. The first, with 3 and
    // 2, makes the tunnel connected and leaves the proxy connecting; the second, with 3 and 3,
    // connects both.
    ASSERT_EQ(h.asked, (std::vector<std::string>{"status", "status"}));
    h.Answer(true, 0, 3, 2);
    h.Answer(true, 0, 3, 3);
    EXPECT_EQ(h.States(), std::make_pair(S::connected, S::connected));
    h.client->OnServiceState("deactivating");
    EXPECT_EQ(h.States(), std::make_pair(S::disconnecting, S::disconnecting));
    h.client->OnServiceState("failed");
    EXPECT_EQ(h.States(), std::make_pair(S::disconnected, S::disconnected));
    // Five entries for more than five events: a change is reported only when the pair differs from
    // the previous one. The agent's connection and the step to "active" kept both at connecting
    // and so left no entry.
    EXPECT_EQ(h.changes, (std::vector<std::pair<S, S>>{{S::connecting, S::connecting},
                                                       {S::connected, S::connecting},
                                                       {S::connected, S::connected},
                                                       {S::disconnecting, S::disconnecting},
                                                       {S::disconnected, S::disconnected}}));
}

TEST(AgentProviders, WithoutAServiceManagerTheAgentAloneTellsAndAnAgentWithoutTheCommandCountsAsRunning) {
    ClientHarness h;
    h.client->OnAgentConnection(true);
    h.Answer(true, 2);  // an agent that does not know the command: its providers run while it does
    EXPECT_EQ(h.States(), std::make_pair(S::connected, S::connected));
    h.client->OnAgentConnection(false);
    EXPECT_EQ(h.States(), std::make_pair(S::disconnected, S::disconnected));
    // An answer to a question of the lost connection is dropped.
    h.client->OnAgentConnection(true);
    // The connection is lost before the agent replies. The values 3 and 3 would read as connected
    // if the reply still counted, so the disconnected states show that it was dropped.
    h.client->OnAgentConnection(false);
    h.Answer(true, 0, 3, 3);
    EXPECT_EQ(h.States(), std::make_pair(S::disconnected, S::disconnected));
}

TEST(AgentProviders, StartsGoToTheServiceManagerOnlyWhenNeeded) {
    ClientHarness h;
    h.service->activationErrors = {"", "Interactive authentication required."};
    std::vector<std::string> outcomes;
    const auto note = [&](bool started, const std::string& error) { outcomes.push_back(started ? "ok" : error); };
    h.client->StartTunnel(note);
    h.client->StartProxy(note);
    // The callback receives the service manager's error text unchanged, and each start makes its
    // own call to the service.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "Interactive authentication required."}));
    EXPECT_EQ(h.service->calls.size(), 2u);
    h.client->OnServiceState("active");
    h.client->StartTunnel(note);  // running: nothing asked of anyone
    h.client->StartProxy(note);
    EXPECT_EQ(h.service->calls.size(), 2u);
    // The callbacks still run for providers that are already running, so a caller can wait for
    // them without checking the state first.
    EXPECT_EQ(outcomes.size(), 4u);
}

TEST(AgentProviders, StopIsAskedOfTheAgentOnceAndARefusalIsLogged) {
    ClientHarness h;
    int stopped = 0;
    h.client->StopTunnel([&] { ++stopped; });  // nothing runs: done at once, nothing asked
    EXPECT_EQ(stopped, 1);
    EXPECT_TRUE(h.asked.empty());

    h.client->OnServiceState("active");
    h.client->OnAgentConnection(true);
    // Answer always serves the oldest question, so the status question of the new connection has
    // to be settled before the stop is asked; otherwise the refusal below would go to the wrong
    // question.
    h.Answer(true, 0, 3, 3);
    h.client->StopProxy([&] { ++stopped; });
    h.Answer(true, 6);
    // A refusal also completes the stop. Without that, a caller that waits for the tunnels before
    // it exits would wait forever.
    EXPECT_EQ(stopped, 2);
    EXPECT_NE(std::find(h.lines.begin(), h.lines.end(),
                        "The agent refused to stop its providers (the preference \"UNE\" is not set)"),
              h.lines.end());

    // Proxy, then tunnel: one stop request; the second finds it asked already.
    h.client->StopProxy([&] { ++stopped; });
    h.Answer(true, 0);
    h.client->StopTunnel([&] { ++stopped; });
    // The tunnel's callback ran with no further answer from the agent, because the accepted stop
    // already covers both providers.
    EXPECT_EQ(stopped, 4);
    // One request was refused and one accepted: a refusal does not count as asked, so the next
    // stop asks again, while an accepted one is not repeated.
    EXPECT_EQ(std::count(h.asked.begin(), h.asked.end(), "stop"), 2);
}

TEST(AgentProviders, AnAgentThatNeverAnswersIsGivenUpAfterTheTimeLimit) {
    ClientHarness h;
    h.client->OnServiceState("active");
    h.client->OnAgentConnection(true);
    h.Answer(true, 0, 3, 3);
    bool done = false;
    h.client->StopTunnel([&] { done = true; });
    // Runs only timers of up to one second, so the time limit stays untouched. The next call
    // includes it, which places the limit above 1000 ms and at most 5000 ms.
    h.RunDue(1000ms);
    EXPECT_FALSE(done);
    h.RunDue(5000ms);
    EXPECT_TRUE(done);
    // A late answer changes nothing.
    h.pending.front()(true, 0, 0, 0);
    h.pending.clear();
    h.RunDue(0ms);
    // The late reply carried zeros for both providers, yet the states stay as the last valid
    // status answer left them.
    EXPECT_EQ(h.States(), std::make_pair(S::connected, S::connected));
}

TEST(NetworkPath, EveryChangeIsReadAndHandedToTheFirstHandlerUntilCancelled) {
    auto notifier = std::make_shared<platform::FakeNetworkChangeNotifier>();
    auto routes = std::make_shared<platform::FakeDefaultRouteReader>();
    std::mutex mutex;
    std::vector<std::function<void()>> posted;
    NetworkPathMonitor::Ports ports;
    ports.signaler = util::NetworkChangeSignaler::Create(notifier);
    ports.routes = routes;
    ports.post = [&](std::chrono::milliseconds, std::function<void()> f) {
        // The lock allows post to be called from a thread other than the test's, which the waiting
        // below allows for.
        std::lock_guard lock(mutex);
        posted.push_back(std::move(f));
    };
    NetworkPathMonitor monitor(ports);
    std::vector<bool> seen;
    const auto runPosted = [&] {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(mutex);
            // The list is swapped out under the lock and run after it is released. Work that posts
            // again would otherwise lock the same non-recursive mutex twice on one thread.
            work.swap(posted);
        }
        for (auto& f : work) f();
    };
    const auto waitPosted = [&](std::size_t count) {
        // Waits at most 500 times 10 ms, about five seconds, and returns as soon as enough work is
        // there.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mutex);
                if (posted.size() >= count) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    // Set before Start(), so that the first reading finds a reachable path.
    routes->SetReachable(true);
    monitor.SetHandler([&](bool satisfied) { seen.push_back(satisfied); });
    monitor.Start();
    monitor.Start();  // already running: keeps its handler, no second start
    runPosted();
    // One entry after two calls of Start() shows that the second did not read and report the path
    // again.
    EXPECT_EQ(seen, std::vector<bool>{true}) << "the current path at once";

    routes->SetReachable(false);
    // Firing is repeated for up to about two seconds because it reports false while no source is
    // there to receive it, and the source may not be in place right after Start().
    for (int i = 0; i < 200 && !notifier->FireReachability(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(waitPosted(1));
    runPosted();
    routes->SetReachable(true);
    bool fired = false;
    // The assignment inside the condition keeps the result, so the assertion after the loop can
    // tell a delivered event from a wait that ran out.
    for (int i = 0; i < 200 && !(fired = notifier->FireGlobalState()); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fired);
    // Waiting for one entry is enough because runPosted emptied the list after the previous
    // change.
    ASSERT_TRUE(waitPosted(1));
    runPosted();
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));

    monitor.Cancel();
    EXPECT_FALSE(monitor.HasHandler());
    EXPECT_FALSE(notifier->FireReachability()) << "the sources are removed";
    // Runs whatever was still queued when the monitor was cancelled; the count of 3 shows that
    // none of it reaches the handler.
    runPosted();
    EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace veyra::statusapp
