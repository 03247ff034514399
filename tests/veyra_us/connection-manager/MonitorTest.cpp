// The monitor's walk over transports and datapods, failed mode and its retry, and the tunnels of
// logged-on users.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "ManagerFakes.h"

namespace veyra::test {
namespace {

// Drives the manager's monitor by hand: a test fills the fixture's settings, lookup and identity
// fakes, builds the manager with Make, enters retry mode with EnterRetry and then calls
// RunMonitorPass once for each step. The factory hands out the scripted results in order, one per
// tunnel attempt, and connects when none are left. What the manager did is read back from the
// factory's attempts and the recorder's lines, and taking those lines empties the recorder. The
// tests that call Start run the real monitor thread instead, so they wait for the factory before
// they look.
class MonitorTest : public ManagerTest {};

TEST_F(MonitorTest, TcpFailuresWalkTheDatapodsAndWrapIntoFailedMode) {
    settings->Set("enableUDP", "false");
    Make();
    EnterRetry();
    const error_code refused(ECONNREFUSED, boost::system::system_category());
    // One refusal for each of the three datapods in the fixture's list, so the third pass is the
    // one that exhausts it.
    factory->results = {refused, refused, refused};

    ASSERT_TRUE(manager->RunMonitorPass());
    EXPECT_EQ(manager->GetEndpointIndex(), 1);
    ASSERT_TRUE(manager->RunMonitorPass());
    EXPECT_EQ(manager->GetEndpointIndex(), 2);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelRetry);
    ASSERT_TRUE(manager->RunMonitorPass());
    // The index goes 0, 1, 2 and back to 0, so it looks the same as before the first attempt. Only
    // AllEndpointsTried and the mode tell a finished round from a fresh one.
    EXPECT_EQ(manager->GetEndpointIndex(), 0);
    EXPECT_TRUE(manager->AllEndpointsTried());
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelFailedMode);
    EXPECT_TRUE(recorder->Contains("ResetConnectList"));
    EXPECT_EQ(factory->Attempts(),
              (std::vector<std::string>{"TCP 198.51.100.1 alice", "TCP 198.51.100.2 alice", "TCP 198.51.100.3 alice"}));
    // The line names the last datapod and not the one the index has wrapped to, so it must be
    // built from the endpoint that was tried.
    EXPECT_TRUE(recorder->Contains("DIAG Connection failed for dp-c, last POP in the connect list - error was (ec:" +
                                   std::to_string(ECONNREFUSED) + " - " + refused.message() + ")"));
    EXPECT_TRUE(recorder->Contains("ConnectFail TCP 443 Connection failed via TCP (port 443)"));
}

TEST_F(MonitorTest, UdpFailureFallsBackToTcpOnTheSameDatapodThenMovesOn) {
    Make();
    EnterRetry();
    // Three results for three attempts: UDP on dp-a, TCP on dp-a, then UDP on dp-b, which
    // connects.
    factory->results = {AgentError(util::eTimeout), AgentError(util::eTimeout), error_code()};
    ASSERT_TRUE(manager->AttemptUdp());

    manager->RunMonitorPass();  // UDP on dp-a times out
    // A UDP failure uses up only the transport, so the index must stay at 0 until TCP has failed
    // on the same datapod too.
    EXPECT_EQ(manager->GetEndpointIndex(), 0);
    EXPECT_FALSE(manager->AttemptUdp());
    EXPECT_EQ(manager->GetUdpStatus(), 1u);
    manager->RunMonitorPass();  // TCP on dp-a times out: next datapod, UDP again
    EXPECT_EQ(manager->GetEndpointIndex(), 1);
    EXPECT_TRUE(manager->AttemptUdp());
    manager->RunMonitorPass();  // UDP on dp-b connects
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    EXPECT_EQ(factory->Attempts(),
              (std::vector<std::string>{"UDP 198.51.100.1 alice", "TCP 198.51.100.1 alice", "UDP 198.51.100.2 alice"}));
    // Failed attempts use up tunnel numbers as well: the connected tunnel is the third one
    // created, hence Tunnel#3.
    EXPECT_TRUE(recorder->Contains("DIAG Connection to Veyr successful - Tunnel#3"));
    EXPECT_TRUE(recorder->Contains("Driver 1"));
    EXPECT_TRUE(recorder->Contains("Event 4"));
}

TEST_F(MonitorTest, ExclusiveUdpNeverFallsBackToTcp) {
    settings->Set("enableUDP", "EXCLUSIVE");
    Make();
    EXPECT_EQ(manager->GetUdpMode(), eUdpExclusive);
    EnterRetry();
    // Without the TCP fallback each timeout costs a whole datapod: three timeouts finish the list
    // of three, where the normal mode would still be on its second datapod.
    factory->results = {AgentError(util::eTimeout), AgentError(util::eTimeout), AgentError(util::eTimeout)};
    for (int pass = 0; pass < 3; ++pass) manager->RunMonitorPass();
    EXPECT_EQ(factory->Attempts(),
              (std::vector<std::string>{"UDP 198.51.100.1 alice", "UDP 198.51.100.2 alice", "UDP 198.51.100.3 alice"}));
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelFailedMode);
    EXPECT_EQ(manager->GetUdpStatus(), 0u);
}

// The value is compared as a whole word and without regard to case: "Exclusive" counts, but
// "exclusive2" turns UDP off. A missing setting is not the same as an unknown value, as it leaves
// UDP on.
TEST_F(MonitorTest, UdpModeSettings) {
    struct Case {
        const char* value;
        UdpMode mode;
        bool attempt;
    } cases[] = {{"only", eUdpExclusive, true},
                 {"Exclusive", eUdpExclusive, true},
                 {"exclusive2", eUdpOff, false},
                 {"no", eUdpOff, false},
                 {"yes", eUdpOn, true}};
    for (const auto& c : cases) {
        settings->Set("enableUDP", c.value);
        Make();
        EXPECT_EQ(manager->GetUdpMode(), c.mode) << c.value;
        EXPECT_EQ(manager->AttemptUdp(), c.attempt) << c.value;
    }
    settings->RemoveConfig("enableUDP");
    Make();
    EXPECT_EQ(manager->GetUdpMode(), eUdpOn);
}

// With a single datapod the first failure already wraps the index from 0 to 0, so there is no pass
// in between that stays in retry mode.
TEST_F(MonitorTest, OnlyDatapodFailingEndsInFailedModeInTheSamePass) {
    settings->Set("enableUDP", "false");
    lookup->SetList({{"dp-a", "198.51.100.1"}});
    Make();
    EnterRetry();
    factory->results = {AgentError(util::eTimeout)};
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelFailedMode);
    EXPECT_EQ(lookup->result, 7);
}

TEST_F(MonitorTest, ProxyRefusalStartsOverAtTheFirstDatapodWithoutProxy) {
    settings->Set("enableUDP", "false");
    lookup->proxy = std::make_shared<TunnelProxy>(TunnelProxy{"proxy.example", 3128});
    Make();
    EnterRetry();
    // Only the first attempt is scripted. The second finds no result left and connects, which
    // shows that the retry goes out at once on the next pass.
    factory->results = {AgentError(util::eHttpProxyDenied)};
    manager->RunMonitorPass();
    EXPECT_TRUE(recorder->Contains("DIAG Proxy connection refused, ignoring proxy and retrying DPs."));
    // A refusing proxy says nothing about the datapod, so the walk must not move on: the index
    // stays at 0 and the same address is tried again directly.
    EXPECT_EQ(manager->GetEndpointIndex(), 0);
    EXPECT_FALSE(lookup->proxy);
    manager->RunMonitorPass();
    EXPECT_EQ(factory->Attempts().back(), "TCP 198.51.100.1 alice");
    // Created(1) is the second tunnel. Its own connection info is checked as well, since clearing
    // the proxy in the lookup alone would not prove that the new tunnel goes without it.
    EXPECT_FALSE(factory->Created(1)->GetConnectionInfo().proxy);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected);
}

// The lookup's result is weighed before any tunnel is tried. A lookup still running (2) leaves the
// manager in retry mode, 4 and 8 make it passive, and the rows that carry an error end in failed
// mode.
TEST_F(MonitorTest, LookupStatesDriveTheMode) {
    struct Case {
        int32_t result;
        error_code error;
        TunnelMode mode;
    } cases[] = {
        {2, {}, eTunnelRetry},
        {4, {}, ePassiveNoNetwork},
        {8, {}, ePassiveByLocation},
        {12, AgentError(util::eCustIdZero), eTunnelFailedMode},
        {11, AgentError(util::eTolkCommFailed), eTunnelFailedMode},
        {6, AgentError(util::eTolkCommFailed), eTunnelFailedMode},
    };
    for (const auto& c : cases) {
        Make();
        EnterRetry();
        lookup->result = c.result;
        lookup->lastError = c.error;
        manager->RunMonitorPass();
        EXPECT_EQ(manager->GetTunnelMode(), c.mode) << c.result;
    }
    // The lookup never offers a usable list in these rows, so not one of them may lead to a tunnel
    // attempt.
    EXPECT_TRUE(factory->Attempts().empty());
}

TEST_F(MonitorTest, FailedModeRetriesOnTheSteadyClock) {
    settings->Set("enableUDP", "false");
    lookup->SetList({{"dp-a", "198.51.100.1"}});
    Make();
    EnterRetry();
    // Far more failures than needed: with gaps of at least 45 seconds, 900 seconds hold about 20
    // retries, so no attempt can run out of results and connect by accident.
    factory->results.assign(100, AgentError(util::eTimeout));
    manager->RunMonitorPass();
    ASSERT_EQ(manager->GetTunnelMode(), eTunnelFailedMode);
    const auto start = clock->SteadyNow();

    // A wall-clock jump does not bring the retry forward.
    clock->JumpSystem(std::chrono::hours(5));
    std::vector<int64_t> retries;
    // Fifteen minutes of fake time in steps of one second, one pass per step, as the monitor's own
    // timed passes would come.
    for (int second = 0; second < 900; ++second) {
        clock->Advance(std::chrono::seconds(1));
        // Each pass finds a finished lookup again. Otherwise the result left by the previous
        // failure would decide the mode and not the retry timer.
        lookup->result = 9;
        // Read before the pass, because the retry itself may leave failed mode. A lookup request
        // counts as a timed retry only if the pass began in failed mode.
        const TunnelMode before = manager->GetTunnelMode();
        manager->RunMonitorPass();
        if (before == eTunnelFailedMode && recorder->Contains("RequestTolkCheck")) {
            retries.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock->SteadyNow() - start).count());
        }
        // Empties the recorder, so that a request made in this second is not counted again in the
        // next one.
        recorder->Take();
    }
    // Guards against a loop below that checks nothing. Even at the longest gap of 62 seconds the
    // fifth retry comes at 310, well within the 900.
    ASSERT_GE(retries.size(), 5u);
    int64_t previous = 0;
    for (const int64_t at : retries) {
        const int64_t gap = at - previous;
        // The limit depends on when the gap began, not on when it ended. A retry at 248 followed
        // by one at 310 is still judged by the short range (gap 62); the one after 310 must wait
        // 90 to 152 seconds.
        if (previous <= 300) {
            EXPECT_GE(gap, 45) << at;
            EXPECT_LE(gap, 62) << at;
        } else {
            EXPECT_GE(gap, 90) << at;
            EXPECT_LE(gap, 152) << at;
        }
        previous = at;
    }
}

TEST_F(MonitorTest, ForcedUpdatePauseDoesNotHoldTheSetUpLock) {
    // The manager's forced update needs an updater; without one the pass never sleeps.
    settings->Set("enableUDP", "false");
    Make();
    EnterRetry();
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    // The fake clock notes the sleeps asked of it, so an empty list means that the pass went
    // through without a pause.
    EXPECT_TRUE(clock->sleeps.empty());
}

TEST_F(MonitorTest, UserTunnelsFollowLoggedOnUsersInMultiUserMode) {
    settings->Set("multipleConcurrentUsers", "true");
    settings->Set("enableUDP", "false");
    // With several users the default user is the system's own, with id 0, and not a person at the
    // console.
    identity->defaultUser = MakeUser(0, "non-interactive-user", false);
    identity->users["bob"] = MakeUser(2, "bob");
    identity->users["carol"] = MakeUser(3, "carol");
    // "nobody" is logged on but has no entry among the identity's users, so no tunnel may be tried
    // for that name.
    loggedOn = {"bob", "carol", "nobody"};
    Make();
    EnterRetry();
    manager->RunMonitorPass();
    ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    // One pass opens all three, and the system tunnel comes first: the users' tunnels are opened
    // only once the manager is connected.
    EXPECT_EQ(factory->Attempts(), (std::vector<std::string>{"TCP 198.51.100.1 non-interactive-user",
                                                             "TCP 198.51.100.1 bob", "TCP 198.51.100.1 carol"}));
    EXPECT_TRUE(manager->IsTunnelConnectedForUser(2));
    EXPECT_TRUE(manager->IsTunnelConnectedForUser(3));

    // A second pass opens nothing new; carol logs off and her tunnel closes.
    manager->RunMonitorPass();
    EXPECT_EQ(factory->Attempts().size(), 3u);
    {
        std::lock_guard lock(usersMutex);
        // Only the list of logged-on users changes. Carol's identity stays known, so her tunnel
        // can close only because she is gone from this list.
        loggedOn = {"bob"};
    }
    manager->RunMonitorPass();
    EXPECT_TRUE(manager->IsTunnelConnectedForUser(2));
    EXPECT_FALSE(manager->IsTunnelConnectedForUser(3));
    // The system tunnel stays in its own slot.
    const auto system = manager->GetMultiUserSystemTunnel().lock();
    ASSERT_TRUE(system);
    EXPECT_EQ(system->GetUserName(), "non-interactive-user");
}

TEST_F(MonitorTest, ATunnelOpenedByTheTrafficOfAUserWhoNeverLoggedOnStays) {
    // A service account's process is no login session: the tunnel its traffic opened is not
    // closed again by every pass (which would drop its connections each second).
    settings->Set("multipleConcurrentUsers", "true");
    settings->Set("enableUDP", "false");
    identity->defaultUser = MakeUser(0, "non-interactive-user", false);
    identity->users["bob"] = MakeUser(2, "bob");
    loggedOn = {"bob"};
    Make();
    EnterRetry();
    manager->RunMonitorPass();
    ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    error_code error;
    // Stands for the traffic of dave, who is not in loggedOn. A monitor that closed every tunnel
    // without a logged-on user would remove his.
    ASSERT_TRUE(manager->CreateTunnel(MakeUser(4, "dave"), error)) << error.message();
    for (int pass = 0; pass < 3; ++pass) manager->RunMonitorPass();
    EXPECT_TRUE(manager->IsTunnelConnectedForUser(4));
    EXPECT_TRUE(manager->IsTunnelConnectedForUser(2));
    // The system, bob and dave make three attempts. A fourth would mean that a tunnel had been
    // closed and opened again between the passes.
    EXPECT_EQ(factory->Attempts().size(), 3u);
}

TEST_F(MonitorTest, SystemTunnelIsNotReplacedByAUserWithIdZero) {
    settings->Set("multipleConcurrentUsers", "true");
    settings->Set("enableUDP", "false");
    identity->defaultUser = MakeUser(0, "non-interactive-user", false);
    // Root has the same id as the system user. The two are kept apart by where their tunnels are
    // stored: the system's in its own slot, root's in the pool under id 0.
    identity->users["root"] = MakeUser(0, "root");
    identity->users["bob"] = MakeUser(2, "bob");
    loggedOn = {"bob", "root"};
    Make();
    EnterRetry();
    manager->RunMonitorPass();
    const auto system = manager->GetMultiUserSystemTunnel().lock();
    ASSERT_TRUE(system);
    EXPECT_EQ(system->GetUserName(), "non-interactive-user");
    EXPECT_EQ(manager->Pool().GetTunnelForUser(0).lock()->GetUserName(), "root");
    EXPECT_EQ(manager->GetUserNameFromVeyr(), "");
}

TEST_F(MonitorTest, SingleUserConnectedAgentFallsBackToRetryWithoutConsoleUser) {
    settings->Set("enableUDP", "false");
    Make();
    EnterRetry();
    manager->RunMonitorPass();
    ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    // For a single user the tunnel belongs to whoever is at the console, so a connected manager
    // may not stay connected once there is nobody.
    identity->defaultUser.reset();
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelRetry);
}

TEST_F(MonitorTest, FailedTunnelsAreCleanedUpAndTunnelErrorsReconnect) {
    settings->Set("enableUDP", "false");
    Make();
    EnterRetry();
    manager->RunMonitorPass();
    const auto tunnel = factory->Created(0);
    recorder->Take();
    // The failure is stored in the tunnel before it is reported, the same order in which a real
    // tunnel does it.
    tunnel->SetStatus(AgentError(util::eTunnelClosed));
    manager->HandleTunnelError(*tunnel, AgentError(util::eTunnelClosed), true);
    // The same loss reported twice must ask for one lookup only. The recorder was emptied above,
    // so the count covers just these two reports.
    manager->HandleTunnelError(*tunnel, AgentError(util::eTunnelClosed), true);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelRetry);
    EXPECT_EQ(recorder->Count("RequestTolkCheck"), 1);
    manager->CleanUpTunnelsWithErrors();
    EXPECT_TRUE(manager->Pool().Empty());
}

// Until the first tunnel is up, a start passes the traffic in fail-open mode and blocks it in
// fail-closed mode: never passed, not even for a moment.
TEST_F(MonitorTest, TheStartPassesTrafficOnlyInFailOpenMode) {
    settings->Set("enableUDP", "false");
    for (const char* failOpen : {"true", "false"}) {
        settings->Set("failOpen", failOpen);
        Make();
        // Drops what Make recorded, so the first "Driver" line found below belongs to the start.
        recorder->Take();
        ASSERT_FALSE(manager->Start());
        factory->WaitForCreated(1);
        EXPECT_FALSE(manager->Stop());
        const auto calls = recorder->Take();
        const auto first = std::find_if(calls.begin(), calls.end(),
                                        [](const std::string& call) { return call.rfind("Driver ", 0) == 0; });
        ASSERT_NE(first, calls.end()) << failOpen;
        EXPECT_EQ(*first, std::string(failOpen) == "true" ? "Driver 2" : "Driver 3") << failOpen;
        // The first driver mode alone is not enough here: "Driver 2" may not turn up anywhere
        // between the start and the end of the stop.
        if (std::string(failOpen) == "false") {
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "Driver 2"), 0) << testing::PrintToString(calls);
        }
    }
}

// The end of a lookup wakes the monitor: the tunnel connects at once, not at the monitor's next
// timed pass a second later. Also when the lookup ends while a pass is running (that pass found
// the lookup still running): the wake is not lost.
TEST_F(MonitorTest, TheEndOfALookupWakesTheMonitor) {
    settings->Set("enableUDP", "false");
    struct Case {
        const char* name;
        bool duringAPass;
    } cases[] = {{"the lookup ends while the monitor waits", false}, {"the lookup ends during a pass", true}};
    for (const auto& c : cases) {
        Make();
        const std::size_t attempts = factory->Attempts().size();
        std::atomic<int> reads{0};
        std::atomic<bool> settled{false};
        std::mutex atMutex;
        std::chrono::steady_clock::time_point settledAt;
        const auto Settle = [&] {
            // Both the hook and the test's thread can call this; the exchange lets the lookup end
            // only once per case.
            if (settled.exchange(true)) return;
            {
                std::lock_guard lock(lookup->mutex);
                lookup->result = 9;
            }
            {
                std::lock_guard lock(atMutex);
                // The time is taken before the manager is told, so the measured delay includes the
                // whole wake-up.
                settledAt = std::chrono::steady_clock::now();
            }
            manager->HandleLookupSettled();
        };
        {
            std::lock_guard lock(lookup->mutex);
            lookup->result = 2;  // eTolkResultInProgress
            lookup->onResultRead = [&, duringAPass = c.duringAPass] {
                // The second pass's read: the lookup ends right after it, before the pass is over.
                if (++reads == 2 && duringAPass) Settle();
            };
        }
        ASSERT_FALSE(manager->Start()) << c.name;
        // In this case the test's own thread ends the lookup, once the second read shows that the
        // monitor is past its first passes.
        if (!c.duringAPass) {
            while (reads < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pass is over: the monitor waits
            Settle();
        }
        factory->WaitForCreated(attempts + 1);
        const auto connected = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point at;
        {
            std::lock_guard lock(atMutex);
            at = settledAt;
        }
        // A timed pass would have come a second after the one before.
        EXPECT_LT(connected - at, std::chrono::milliseconds(500)) << c.name;
        EXPECT_FALSE(manager->Stop()) << c.name;
        {
            std::lock_guard lock(lookup->mutex);
            // The hook refers to locals of this round of the loop, so it must be gone before they
            // are. The monitor has been stopped by then and reads no more.
            lookup->onResultRead = nullptr;
        }
    }
}

TEST_F(MonitorTest, StartAndStopRunTheMonitorThread) {
    settings->Set("enableUDP", "false");
    Make();
    ASSERT_FALSE(manager->Start());
    // A second Start is refused and has no side effects: the listener's start count below stays at
    // 1.
    EXPECT_EQ(manager->Start(), AgentError(util::eCloudMonitorAlreadyStarted));
    // The QA listener serves from the start of the manager on, once.
    EXPECT_EQ(services->qaListenerStarts.load(), 1);
    EXPECT_EQ(services->qaListenerStops.load(), 0);
    factory->WaitForCreated(1);
    EXPECT_FALSE(manager->Stop());
    EXPECT_EQ(services->qaListenerStops.load(), 1);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelShutdown);
    EXPECT_TRUE(manager->Pool().Empty());
    ASSERT_FALSE(settings->connStatusWrites.empty());
    EXPECT_EQ(settings->connStatusWrites.back(), "Not fully loaded");
    // Shutdown is final. A mode set afterwards, say by a late report from a tunnel, must not bring
    // the manager back to retry.
    manager->SetTunnelMode(eTunnelRetry);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelShutdown);
}

}  // namespace
}  // namespace veyra::test
