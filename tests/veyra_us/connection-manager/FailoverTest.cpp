// Failover round the connect list from wherever the agent is on it, and one reconnect per change of
// the client's address.

#include "ManagerFakes.h"
#include "veyra_us/connection-manager/DatapodLoss.h"

namespace veyra::test {
namespace {

util::IP::IpAddr_t Addr(const std::string& text) {
    util::IP::IpAddr_t address;
    uint8_t prefix = 0;
    EXPECT_TRUE(util::IP::ParseIpAddressAndMask(text, address, prefix)) << text;
    return address;
}

// The datapods a round of failures visits, and after which failure the list counts as exhausted.
TEST(EndpointCursorTest, ARoundVisitsEveryDatapodOnceFromWhereItBegan) {
    struct Case {
        std::size_t count;
        uint16_t start;
        std::vector<uint16_t> tried;  // the index of each attempt until the list is exhausted
    } cases[] = {
        {1, 0, {0}},       {2, 0, {0, 1}},    {2, 1, {1, 0}},       {3, 0, {0, 1, 2}},
        {3, 1, {1, 2, 0}}, {3, 2, {2, 0, 1}}, {4, 3, {3, 0, 1, 2}}, {4, 2, {2, 3, 0, 1}},
    };
    for (const auto& c : cases) {
        EndpointCursor cursor;
        for (uint16_t i = 0; i < c.start; ++i) ASSERT_FALSE(cursor.Advance(c.count));
        cursor.BeginRound();
        std::vector<uint16_t> tried;
        std::vector<bool> last;
        for (std::size_t attempt = 0; attempt < c.count + 2; ++attempt) {
            tried.push_back(cursor.Index());
            last.push_back(cursor.IsLastOfRound(c.count));
            const bool exhausted = cursor.Advance(c.count);
            EXPECT_EQ(exhausted, cursor.AllTried());
            if (exhausted) break;
        }
        const std::string name = "list of " + std::to_string(c.count) + ", round from " + std::to_string(c.start);
        EXPECT_EQ(tried, c.tried) << name;
        // Only the attempt whose failure ends the round is announced as the last one.
        std::vector<bool> expectedLast(c.tried.size(), false);
        expectedLast.back() = true;
        EXPECT_EQ(last, expectedLast) << name;
        // Exhausted, the cursor is back at the first datapod; a reset starts a new round there.
        EXPECT_EQ(cursor.Index(), 0) << name;
        EXPECT_TRUE(cursor.AllTried()) << name;
        cursor.Reset();
        EXPECT_FALSE(cursor.AllTried()) << name;
        EXPECT_EQ(cursor.Index(), 0) << name;
    }
}

TEST(EndpointCursorTest, AListShorterThanTheCursorStartsOverAtTheFirstDatapod) {
    EndpointCursor cursor;
    ASSERT_FALSE(cursor.Advance(4));
    ASSERT_FALSE(cursor.Advance(4));
    ASSERT_FALSE(cursor.Advance(4));
    cursor.BeginRound();  // connected on the fourth datapod; the next list has two
    EXPECT_FALSE(cursor.Advance(2));
    EXPECT_EQ(cursor.Index(), 0);
    EXPECT_FALSE(cursor.Advance(2));
    EXPECT_EQ(cursor.Index(), 1);
    EXPECT_TRUE(cursor.Advance(2));
}

// A datapod that stopped answering goes to the end of the round that begins after its loss: the
// others are tried first, it last, and the list is exhausted only once it has failed too.
TEST(EndpointCursorTest, ARoundAfterALossBeginsPastTheLostDatapod) {
    struct Case {
        std::size_t count;
        uint16_t lost;                // the datapod in use when its tunnel was lost
        std::size_t countAfter;       // the list's length when the round begins
        std::vector<uint16_t> tried;  // the index of each attempt until the list is exhausted
    } cases[] = {
        {1, 0, 1, {0}},       {2, 0, 2, {1, 0}},    {2, 1, 2, {0, 1}},       {3, 0, 3, {1, 2, 0}},
        {3, 1, 3, {2, 0, 1}}, {3, 2, 3, {0, 1, 2}}, {4, 3, 4, {0, 1, 2, 3}}, {4, 1, 4, {2, 3, 0, 1}},
        {4, 3, 2, {0, 1}},    {4, 1, 2, {0, 1}},    {3, 2, 1, {0}},
    };
    for (const auto& c : cases) {
        EndpointCursor cursor;
        for (uint16_t i = 0; i < c.lost; ++i) ASSERT_FALSE(cursor.Advance(c.count));
        cursor.BeginRound();  // connected on the datapod
        cursor.BeginRoundAfterCurrent(c.countAfter);
        const std::string name = "list of " + std::to_string(c.count) + ", lost " + std::to_string(c.lost) +
                                 ", then a list of " + std::to_string(c.countAfter);
        EXPECT_FALSE(cursor.AllTried()) << name;
        std::vector<uint16_t> tried;
        std::vector<bool> last;
        for (std::size_t attempt = 0; attempt < c.countAfter + 2; ++attempt) {
            tried.push_back(cursor.Index());
            last.push_back(cursor.IsLastOfRound(c.countAfter));
            if (cursor.Advance(c.countAfter)) break;
        }
        EXPECT_EQ(tried, c.tried) << name;
        std::vector<bool> expectedLast(c.tried.size(), false);
        expectedLast.back() = true;
        EXPECT_EQ(last, expectedLast) << name;
        EXPECT_TRUE(cursor.AllTried()) << name;
    }
}

// Which ends of a connected tunnel say that its datapod stopped answering.
TEST(DatapodLossTest, OnlyWhatTheDatapodsHostToldCountsAsItsLoss) {
    const auto system = [](int value) { return error_code(value, boost::system::system_category()); };
    struct Case {
        error_code error;
        bool stopped;
        const char* name;
    } cases[] = {
        {system(ECONNREFUSED), true, "a closed UDP port (ICMP port unreachable)"},
        {system(ECONNRESET), true, "a TCP reset"},
        {system(EPIPE), true, "a TCP write after the reset"},
        {boost::asio::error::eof, true, "the TCP stream ended"},
        {AgentError(util::eTimeout), false, "silence (ping-restart, or after the agent could not run)"},
        {AgentError(util::eTunnelClosed), false, "closed by the agent"},
        {system(ENETUNREACH), false, "no route (a network change)"},
        {system(EHOSTUNREACH), false, "no host route"},
        {system(EADDRNOTAVAIL), false, "the local address went"},
        {system(EINVAL), false, "a socket the network change broke"},
        {error_code(ECONNREFUSED, boost::system::generic_category()), false, "a number of another category"},
    };
    for (const auto& c : cases) EXPECT_EQ(DatapodStoppedAnswering(c.error), c.stopped) << c.name;
}

class FailoverTest : public ManagerTest {
protected:
    // Connected on the datapod of the three (dp-a, dp-b, dp-c) with that index: those before it
    // refused (over UDP and TCP, or TCP only).
    void ConnectOn(uint16_t index, bool udp) {
        if (!udp) settings->Set("enableUDP", "false");
        Make();
        EnterRetry();
        const int failures = index * (udp ? 2 : 1);
        for (int i = 0; i < failures; ++i) factory->results.push_back(refused);
        for (int pass = 0; pass <= failures; ++pass) manager->RunMonitorPass();
        ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected);
        ASSERT_EQ(manager->GetEndpointIndex(), index);
        recorder->Take();
    }
    // The tunnel in use is lost with the error.
    void LoseTheTunnel(const error_code& error) {
        const auto tunnel = factory->Created(factory->created.size() - 1);
        tunnel->SetStatus(error);
        manager->HandleTunnelError(*tunnel, error, true);
    }
    std::vector<std::string> AttemptsSince(std::size_t first) {
        const auto all = factory->Attempts();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    }

    const error_code refused{ECONNREFUSED, boost::system::system_category()};
};

// After the loss every attempt fails: the order of the attempts, and the datapod whose failure is
// announced as the last of the list (the list is exhausted after it, and only then).
struct LossCase {
    const char* name;
    uint16_t connectedOn;
    bool udp;
    error_code loss;
    std::vector<std::string> attempts;
    const char* lastPop;
};

void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

class FailoverLossTest : public FailoverTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(FailoverLossTest, EveryOtherDatapodIsTriedBeforeTheListIsExhausted) {
    const LossCase& c = GetParam();
    ConnectOn(c.connectedOn, c.udp);
    const std::size_t before = factory->Attempts().size();
    LoseTheTunnel(c.loss);
    for (std::size_t i = 0; i < c.attempts.size(); ++i) factory->results.push_back(refused);
    for (std::size_t pass = 0; pass + 1 < c.attempts.size(); ++pass) {
        manager->RunMonitorPass();
        EXPECT_EQ(manager->GetTunnelMode(), eTunnelRetry) << pass;
        EXPECT_FALSE(recorder->Contains("ResetConnectList")) << pass;
    }
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelFailedMode);
    EXPECT_TRUE(recorder->Contains("ResetConnectList"));
    EXPECT_EQ(AttemptsSince(before), c.attempts);
    EXPECT_TRUE(recorder->Contains(std::string("DIAG Connection failed for ") + c.lastPop +
                                   ", last POP in the connect list - error was (ec:" + std::to_string(ECONNREFUSED) +
                                   " - " + refused.message() + ")"));
}

const error_code kRefused{ECONNREFUSED, boost::system::system_category()};

INSTANTIATE_TEST_SUITE_P(
    Losses, FailoverLossTest,
    ::testing::Values(
        // A datapod that stopped answering comes last; the last of the list is followed by the first.
        LossCase{"LastRefused",
                 2,
                 false,
                 kRefused,
                 {"TCP 198.51.100.1 alice", "TCP 198.51.100.2 alice", "TCP 198.51.100.3 alice"},
                 "dp-c"},
        LossCase{"MiddleReset",
                 1,
                 false,
                 error_code(ECONNRESET, boost::system::system_category()),
                 {"TCP 198.51.100.3 alice", "TCP 198.51.100.1 alice", "TCP 198.51.100.2 alice"},
                 "dp-b"},
        LossCase{"FirstStreamEnded",
                 0,
                 false,
                 boost::asio::error::eof,
                 {"TCP 198.51.100.2 alice", "TCP 198.51.100.3 alice", "TCP 198.51.100.1 alice"},
                 "dp-a"},
        // With UDP each datapod is tried over both transports, the lost one's last.
        LossCase{"MiddleRefusedUdp",
                 1,
                 true,
                 kRefused,
                 {"UDP 198.51.100.3 alice", "TCP 198.51.100.3 alice", "UDP 198.51.100.1 alice",
                  "TCP 198.51.100.1 alice", "UDP 198.51.100.2 alice", "TCP 198.51.100.2 alice"},
                 "dp-b"},
        // Silence or a network change says nothing against the datapod: the round begins at it.
        LossCase{"LastSilent",
                 2,
                 false,
                 AgentError(util::eTimeout),
                 {"TCP 198.51.100.3 alice", "TCP 198.51.100.1 alice", "TCP 198.51.100.2 alice"},
                 "dp-b"},
        LossCase{"MiddleNoRouteUdp",
                 1,
                 true,
                 error_code(ENETUNREACH, boost::system::system_category()),
                 {"UDP 198.51.100.2 alice", "TCP 198.51.100.2 alice", "UDP 198.51.100.3 alice",
                  "TCP 198.51.100.3 alice", "UDP 198.51.100.1 alice", "TCP 198.51.100.1 alice"},
                 "dp-a"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FailoverTest, TheLastDatapodLostMovesToTheFirstWithoutFailedMode) {
    ConnectOn(2, false);
    const std::size_t before = factory->Attempts().size();
    LoseTheTunnel(refused);
    // The first datapod connects at once: the dead one is not tried before it.
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    EXPECT_EQ(AttemptsSince(before), (std::vector<std::string>{"TCP 198.51.100.1 alice"}));
    EXPECT_FALSE(recorder->Contains("ResetConnectList"));
    // Lost again, the first datapod goes last: the second one is next.
    LoseTheTunnel(refused);
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    EXPECT_EQ(AttemptsSince(before), (std::vector<std::string>{"TCP 198.51.100.1 alice", "TCP 198.51.100.2 alice"}));
}

// After every tunnel was closed (a disable and the enable, a reconnect request, a restart), nothing
// is connected: a set-up whose datapod refuses reports its error as a real tunnel does, and that is
// the attempt's failure, not the loss of a connected tunnel. The round goes on from the datapod that
// refused, over TCP and then to the next one, and the failure names the datapod that refused.
TEST_F(FailoverTest, AFailedSetUpAfterTheTunnelsWereClosedIsNoLoss) {
    struct Case {
        const char* name;
        std::function<void(VeyrConnectionManager&)> close;
    } cases[] = {
        {"disabled and enabled",
         [](VeyrConnectionManager& m) {
             m.DisableByUser(1);
             m.EnableByUser();
         }},
        {"a reconnect request", [](VeyrConnectionManager& m) { m.TryToReconnect(""); }},
        {"a restart", [](VeyrConnectionManager& m) { m.RestartConnection(true, true); }},
    };
    for (const auto& c : cases) {
        // Connected on dp-b: dp-a refused over both transports, as a datapod that has stopped does.
        ConnectOn(1, true);
        factory->reportFailure = [this](FakeTunnel& tunnel, const error_code& error) {
            manager->HandleTunnelError(tunnel, error, true);
        };
        c.close(*manager);
        ASSERT_EQ(manager->GetTunnelMode(), eTunnelRetry) << c.name;
        {
            std::lock_guard lock(lookup->mutex);
            lookup->states.clear();
        }
        recorder->Take();
        const std::size_t before = factory->Attempts().size();
        factory->results.push_back(refused);
        factory->results.push_back(refused);
        for (int pass = 0; pass < 4 && manager->GetTunnelMode() != eTunnelConnected; ++pass) manager->RunMonitorPass();
        EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected) << c.name;
        EXPECT_EQ(AttemptsSince(before), (std::vector<std::string>{"UDP 198.51.100.1 alice", "TCP 198.51.100.1 alice",
                                                                   "UDP 198.51.100.2 alice"}))
            << c.name;
        for (const auto& line : recorder->Take())
            EXPECT_EQ(line.rfind("DIAG Connection to Veyr lost", 0), std::string::npos) << c.name << ": " << line;
        std::vector<std::string> failures;
        {
            std::lock_guard lock(lookup->mutex);
            for (const auto& state : lookup->states)
                if (state.text.find(" failed (") != std::string::npos) failures.push_back(state.text);
        }
        const std::string code = std::to_string(ECONNREFUSED);
        EXPECT_EQ(failures, (std::vector<std::string>{"UDP connection to dp-a failed (" + code + ")",
                                                      "TCP connection to dp-a failed (" + code + ")"}))
            << c.name;
        factory->reportFailure = nullptr;
        manager.reset();
    }
}

// Passes that fall inside the lookup of a start-over (asked for, running, cancelled for the next
// one) find no result of it yet: that is no change of the result, and once the same result is back
// the round goes on from where the loss left it (the datapod after the lost one). A result other
// than the one before, seen before the answer, still starts the list over at its first datapod.
TEST_F(FailoverTest, APassDuringTheLookupKeepsTheRound) {
    struct Case {
        const char* name;
        std::vector<std::pair<int32_t, error_code>> seen;  // the results the passes during the lookup find
        const char* next;
    } cases[] = {
        {"no pass during the lookup", {}, "TCP 198.51.100.3 alice"},
        {"asked for", {{1, {}}}, "TCP 198.51.100.3 alice"},
        {"running", {{2, {}}}, "TCP 198.51.100.3 alice"},
        {"asked for, then running", {{1, {}}, {2, {}}}, "TCP 198.51.100.3 alice"},
        {"cancelled for the next one", {{1, {}}, {2, {}}, {3, {}}, {1, {}}, {2, {}}}, "TCP 198.51.100.3 alice"},
        {"failed before the answer", {{1, {}}, {7, AgentError(util::eTolkCommFailed)}}, "TCP 198.51.100.1 alice"},
    };
    for (const auto& c : cases) {
        ConnectOn(1, false);
        const std::size_t before = factory->Attempts().size();
        LoseTheTunnel(refused);
        for (const auto& [result, error] : c.seen) {
            {
                std::lock_guard lock(lookup->mutex);
                lookup->result = result;
                lookup->lastError = error;
            }
            manager->RunMonitorPass();
            EXPECT_EQ(manager->GetTunnelMode(), eTunnelRetry) << c.name;
        }
        {
            std::lock_guard lock(lookup->mutex);
            lookup->result = 9;
            lookup->lastError = {};
        }
        manager->RunMonitorPass();
        EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected) << c.name;
        EXPECT_EQ(AttemptsSince(before), std::vector<std::string>{c.next}) << c.name;
    }
}

// The flows relayed through a lost tunnel are reset at its error, not when the monitor releases it
// after its next pass's connect attempt; when and where the monitor connects again stays as it was.
// Only the tunnel in use relays: the late error of one already released, or of one still
// connecting, resets nothing (the flows of the tunnel in use are kept).
TEST_F(FailoverTest, ALostTunnelsRelayedFlowsAreResetAtItsError) {
    ConnectOn(0, false);
    const auto lost = factory->created.back();
    const std::size_t before = factory->Attempts().size();
    LoseTheTunnel(refused);
    // First of all, before the loss is handled further.
    const auto atError = recorder->Take();
    ASSERT_FALSE(atError.empty());
    EXPECT_EQ(atError.front(), "ResetRelayedFlows " + lost->GetTunnelName());
    EXPECT_EQ(std::count(atError.begin(), atError.end(), "ResetRelayedFlows " + lost->GetTunnelName()), 1);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelRetry);
    EXPECT_EQ(factory->Attempts().size(), before);
    // The next datapod does not answer; the one after it does.
    factory->results.push_back(refused);
    manager->RunMonitorPass();
    EXPECT_EQ(AttemptsSince(before), (std::vector<std::string>{"TCP 198.51.100.2 alice"}));
    manager->RunMonitorPass();
    ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    EXPECT_EQ(AttemptsSince(before), (std::vector<std::string>{"TCP 198.51.100.2 alice", "TCP 198.51.100.3 alice"}));
    EXPECT_EQ(recorder->Count("ResetRelayedFlows " + lost->GetTunnelName()), 0);
    const auto inUse = factory->created.back();
    ASSERT_EQ(manager->Pool().GetSystemTunnel().lock(), inUse);

    // The released tunnel reports its end again; a tunnel that is still connecting fails.
    manager->HandleTunnelError(*lost, refused, true);
    factory->results.push_back(refused);
    const auto connecting = factory->CreateTunnel({}, 0, nullptr, MakeUser(1, "alice"));
    ASSERT_TRUE(connecting);
    manager->HandleTunnelError(*connecting, refused, true);
    for (const auto& line : recorder->Take()) EXPECT_EQ(line.rfind("ResetRelayedFlows", 0), std::string::npos) << line;
}

// A tunnel replaced by one of another user (the console user changed) may stay in the pool under
// its user until it ends; its end resets nothing of the tunnel in use, which relays the flows now.
TEST_F(FailoverTest, TheEndOfATunnelReplacedByAnotherUsersResetsNoFlowsOfTheOneInUse) {
    ConnectOn(0, false);
    const auto replaced = factory->created.back();
    identity->defaultUser = MakeUser(2, "bob");
    EnterRetry();
    manager->RunMonitorPass();
    ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    const auto inUse = factory->created.back();
    ASSERT_NE(inUse, replaced);
    ASSERT_EQ(manager->Pool().GetSystemTunnel().lock(), inUse);
    recorder->Take();

    replaced->SetStatus(refused);
    manager->HandleTunnelError(*replaced, refused, true);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    for (const auto& line : recorder->Take()) EXPECT_EQ(line.rfind("ResetRelayedFlows", 0), std::string::npos) << line;
}

// One change of the client's address: the tunnel may notice it first (its socket fails and it is
// connected again from the new address) and the outbound-address event comes after; or the event
// comes first. Either way one reconnect.
class AddressChangeTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        settings->Set("enableUDP", "false");
        factory->localAddress = Addr("10.77.1.2");
        Make();
        EnterRetry();
        manager->RunMonitorPass();
        ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected);
        recorder->Take();
    }
    void AddressEvent(const std::string& address) {
        manager->HandleOutboundAddress(false, "tolk.example", Addr(address), {}, {});
    }
    void Passes(int count) {
        for (int pass = 0; pass < count; ++pass) manager->RunMonitorPass();
    }
};

TEST_F(AddressChangeTest, ATunnelAlreadyRebuiltOnTheNewAddressIsKept) {
    // The tunnel's socket failed with the old address; the monitor connected again from the new one.
    const auto first = factory->Created(0);
    first->SetStatus(AgentError(util::eTunnelClosed));
    manager->HandleTunnelError(*first, AgentError(util::eTunnelClosed), true);
    factory->localAddress = Addr("10.77.1.3");
    Passes(1);
    ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    const auto rebuilt = manager->Pool().GetSystemTunnel().lock();
    ASSERT_TRUE(rebuilt);
    ASSERT_EQ(rebuilt->GetTunnelId(), 2u);
    recorder->Take();

    // The address signaler's evaluation, a second later, names the new address.
    AddressEvent("10.77.1.3");
    Passes(5);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    EXPECT_EQ(factory->Attempts().size(), 2u);
    EXPECT_EQ(manager->Pool().GetSystemTunnel().lock(), rebuilt);
    const auto lines = recorder->Take();
    for (const auto& line : lines) EXPECT_EQ(line.find("Veyr Agent has closed the connection"), std::string::npos);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "RequestTolkCheck"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Event 5"), 0);
}

TEST_F(AddressChangeTest, TheEventBeforeTheReconnectAsksForNoSecondLookupSoSoon) {
    // The tunnel's socket failed with the old address: the connection starts over with a lookup,
    // which is answered. The address signaler's event comes before the monitor's next pass. Asked
    // again so soon, the lookup client would leave the request for its next pass, seconds later,
    // and hold the result "requested" until then (the connect passes wait for it).
    struct Case {
        std::chrono::seconds after;  // from the tunnel's loss to the event
        bool secondLookup;
    } cases[] = {{std::chrono::seconds(0), false},
                 {std::chrono::seconds(1), false},
                 {std::chrono::seconds(3), false},
                 {std::chrono::seconds(4), true},
                 {std::chrono::seconds(8), true}};
    for (const auto& c : cases) {
        const std::string name = "event " + std::to_string(c.after.count()) + " s after the loss";
        const auto lost = factory->created.back();
        ASSERT_EQ(manager->Pool().GetSystemTunnel().lock(), lost) << name;
        lost->SetStatus(error_code(ENETUNREACH, boost::system::system_category()));
        manager->HandleTunnelError(*lost, error_code(ENETUNREACH, boost::system::system_category()), true);
        ASSERT_EQ(recorder->Count("RequestTolkCheck"), 1) << name;
        {
            std::lock_guard lock(lookup->mutex);
            lookup->resultOnRequest = 1;  // eTolkResultRequested, until the lookup client's next pass
        }
        clock->Advance(c.after);
        const std::size_t before = factory->Attempts().size();
        factory->localAddress = Addr("10.77.1.3");
        AddressEvent("10.77.1.3");
        EXPECT_EQ(recorder->Count("RequestTolkCheck"), c.secondLookup ? 2 : 1) << name;
        Passes(1);
        // Without a second lookup the answer at hand serves: the next pass connects.
        EXPECT_EQ(manager->GetTunnelMode(), c.secondLookup ? eTunnelRetry : eTunnelConnected) << name;
        {
            std::lock_guard lock(lookup->mutex);
            lookup->resultOnRequest.reset();
            lookup->result = 9;
        }
        Passes(1);
        EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected) << name;
        EXPECT_EQ(factory->Attempts().size(), before + 1) << name;
        factory->localAddress = Addr("10.77.1.2");
        clock->Advance(std::chrono::seconds(10));
        recorder->Take();
    }
}

// The lookup asked for at a start-over serves an address change only when it could have seen it:
// the tunnel failed with the old address (the change came first), and the change is the one it
// saw. A loss the datapod caused (it refused, or stopped answering) says nothing of the machine's
// address, and a second change, to yet another address, needs a lookup of its own; without one the
// answer of the network before would be kept until the next lookup, which nothing asks for.
TEST_F(AddressChangeTest, AChangeTheStartOverLookupCouldNotHaveSeenAsksForItsOwn) {
    struct Case {
        const char* name;
        std::optional<error_code> loss;   // none: the first change is itself an address event
        std::vector<std::string> events;  // a second apart, the first a second after the loss
        int lookups;
    } cases[] = {
        {"the datapod refused, then a change",
         error_code(ECONNREFUSED, boost::system::system_category()),
         {"10.77.1.3"},
         2},
        {"the datapod fell silent, then a change", AgentError(util::eTimeout), {"10.77.1.3"}, 2},
        {"the address went, then two changes",
         error_code(ENETUNREACH, boost::system::system_category()),
         {"10.77.1.3", "10.77.1.4"},
         2},
        {"the address went, then one change told twice",
         error_code(ENETUNREACH, boost::system::system_category()),
         {"10.77.1.3", "10.77.1.3"},
         1},
        {"a change, then another", std::nullopt, {"10.77.1.5", "10.77.1.6"}, 2},
    };
    for (const auto& c : cases) {
        const auto lost = factory->created.back();
        ASSERT_EQ(manager->Pool().GetSystemTunnel().lock(), lost) << c.name;
        if (c.loss) {
            lost->SetStatus(*c.loss);
            manager->HandleTunnelError(*lost, *c.loss, true);
        }
        for (const auto& address : c.events) {
            if (c.loss || &address != &c.events.front()) clock->Advance(std::chrono::seconds(1));
            AddressEvent(address);
            factory->localAddress = Addr(address);  // where the tunnels connect from now
        }
        const auto lines = recorder->Take();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "RequestTolkCheck"), c.lookups) << c.name;
        Passes(1);
        EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected) << c.name;
        factory->localAddress = Addr("10.77.1.2");
        clock->Advance(std::chrono::seconds(10));
        recorder->Take();
    }
}

TEST_F(AddressChangeTest, TheEventReconnectsATunnelThatStillRunsFromAnotherAddress) {
    struct Case {
        const char* tunnelAddress;  // where the connected tunnel sends from ("" unknown)
        const char* name;
    } cases[] = {{"10.77.1.2", "the old address"}, {"", "an unknown address"}};
    for (const auto& c : cases) {
        factory->created.back()->SetLocalAddress(*c.tunnelAddress ? Addr(c.tunnelAddress) : util::IP::IpAddr_t());
        const std::size_t before = factory->Attempts().size();
        factory->localAddress = Addr("10.77.1.3");
        AddressEvent("10.77.1.3");
        EXPECT_TRUE(
            recorder->Contains("DIAG Veyr Agent has closed the connection. A new connection attempt will be made."))
            << c.name;
        EXPECT_TRUE(recorder->Contains("RequestTolkCheck")) << c.name;
        Passes(5);
        EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected) << c.name;
        EXPECT_EQ(factory->Attempts().size(), before + 1) << c.name;
        recorder->Take();
    }
}

TEST_F(AddressChangeTest, TheEventFirstThenTheTunnelsOwnFailureStillOneReconnect) {
    // The event comes before the tunnel has noticed: it closes the tunnel and reconnects; the old
    // tunnel's late error finds it gone and leads to no second tunnel.
    const auto old = factory->Created(0);
    factory->localAddress = Addr("10.77.1.3");
    AddressEvent("10.77.1.3");
    Passes(1);
    ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    old->SetStatus(AgentError(util::eTunnelClosed));
    manager->HandleTunnelError(*old, AgentError(util::eTunnelClosed), true);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    Passes(5);
    EXPECT_EQ(factory->Attempts().size(), 2u);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    // A second event for the same address changes nothing.
    AddressEvent("10.77.1.3");
    Passes(2);
    EXPECT_EQ(factory->Attempts().size(), 2u);
}

}  // namespace
}  // namespace veyra::test
