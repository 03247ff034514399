// Failover round the connect list from wherever the agent is on it, and one reconnect per change of
// the client's address.

#include "ManagerFakes.h"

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

class FailoverTest : public ManagerTest {
protected:
    // Connected on the last datapod of three: the first two refused.
    void ConnectOnTheLastDatapod() {
        settings->Set("enableUDP", "false");
        Make();
        EnterRetry();
        factory->results = {refused, refused};
        for (int pass = 0; pass < 3; ++pass) manager->RunMonitorPass();
        ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected);
        ASSERT_EQ(factory->Attempts().back(), "TCP 198.51.100.3 alice");
        recorder->Take();
    }
    // The tunnel in use is lost (its datapod died).
    void LoseTheTunnel() {
        const auto tunnel = factory->Created(factory->created.size() - 1);
        tunnel->SetStatus(refused);
        manager->HandleTunnelError(*tunnel, refused, true);
    }
    std::vector<std::string> AttemptsSince(std::size_t first) {
        const auto all = factory->Attempts();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    }

    const error_code refused{ECONNREFUSED, boost::system::system_category()};
};

TEST_F(FailoverTest, TheLastDatapodLostMovesToTheFirstWithoutFailedMode) {
    ConnectOnTheLastDatapod();
    const std::size_t before = factory->Attempts().size();
    LoseTheTunnel();
    factory->results = {refused};  // the dead datapod refuses once more; the first one connects
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelRetry);
    EXPECT_FALSE(manager->AllEndpointsTried());
    EXPECT_EQ(manager->GetEndpointIndex(), 0);
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    EXPECT_EQ(AttemptsSince(before), (std::vector<std::string>{"TCP 198.51.100.3 alice", "TCP 198.51.100.1 alice"}));
    EXPECT_TRUE(
        recorder->Contains("DIAG Connection failed for dp-c, will try the next POP in the connect list - "
                           "error was (ec:" +
                           std::to_string(ECONNREFUSED) + " - " + refused.message() + ")"));
    EXPECT_FALSE(recorder->Contains("ResetConnectList"));
}

TEST_F(FailoverTest, TheListCountsAsExhaustedOnlyWhenEveryDatapodFailedSinceTheLoss) {
    ConnectOnTheLastDatapod();
    const std::size_t before = factory->Attempts().size();
    LoseTheTunnel();
    factory->results = {refused, refused, refused};
    for (int pass = 0; pass < 2; ++pass) {
        manager->RunMonitorPass();
        EXPECT_EQ(manager->GetTunnelMode(), eTunnelRetry) << pass;
    }
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelFailedMode);
    EXPECT_TRUE(recorder->Contains("ResetConnectList"));
    EXPECT_EQ(AttemptsSince(before),
              (std::vector<std::string>{"TCP 198.51.100.3 alice", "TCP 198.51.100.1 alice", "TCP 198.51.100.2 alice"}));
    // The datapod before the lost one is the last of the round.
    EXPECT_TRUE(recorder->Contains("DIAG Connection failed for dp-b, last POP in the connect list - error was (ec:" +
                                   std::to_string(ECONNREFUSED) + " - " + refused.message() + ")"));
}

TEST_F(FailoverTest, UdpAndTcpOnTheLostDatapodThenTheOthers) {
    // With UDP the lost datapod is tried over both transports before the next one.
    Make();
    EnterRetry();
    factory->results = {refused, refused};  // UDP and TCP on dp-a
    for (int pass = 0; pass < 3; ++pass) manager->RunMonitorPass();
    ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    ASSERT_EQ(manager->GetEndpointIndex(), 1);
    const std::size_t before = factory->Attempts().size();
    LoseTheTunnel();
    factory->results = {refused, refused, refused, refused};  // dp-b and dp-c over UDP and TCP
    for (int pass = 0; pass < 5; ++pass) manager->RunMonitorPass();
    EXPECT_EQ(AttemptsSince(before),
              (std::vector<std::string>{"UDP 198.51.100.2 alice", "TCP 198.51.100.2 alice", "UDP 198.51.100.3 alice",
                                        "TCP 198.51.100.3 alice", "UDP 198.51.100.1 alice"}));
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected);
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
