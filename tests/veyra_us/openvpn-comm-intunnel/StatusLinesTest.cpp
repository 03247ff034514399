/*
 * Checks the texts and records that the services derive from a tunnel's facts: status messages,
 * connection log lines, connection statistics and events. They all choose between UDP, TCP and
 * proxy wording, and a proxy takes precedence over TCP. Because facts go in when the services are
 * made, the tests change them first and then call Make again.
 */
#include <gtest/gtest.h>

#include "ServicesFixture.h"

namespace veyra::openvpn::test {
namespace {

using Message = InTunnelServices::StatusMessage;

struct StatusLinesTest : ::testing::Test, ServicesFixture {};

TEST_F(StatusLinesTest, StatusLinesForUdpTcpAndProxy) {
    struct Case {
        bool tcp;
        std::optional<UpstreamProxy> proxy;
        int reason;
        std::string protocol;
    };
    // The reason adds a note to a TCP line for 1 and 2. Reason 5 has no note and leaves plain TCP.
    const Case cases[] = {
        {false, std::nullopt, 0, "Protocol: UDP"},
        {true, std::nullopt, 1, "Protocol: TCP (UDP connection blocked by network)"},
        {true, std::nullopt, 2, "Protocol: TCP (UDP disabled by configuration)"},
        {true, std::nullopt, 5, "Protocol: TCP"},
        {true, UpstreamProxy{"proxy.test", 3128}, 0, "Protocol: PROXY (proxy.test:3128)"},
    };
    for (const auto& c : cases) {
        facts.tcp = c.tcp;
        facts.proxy = c.proxy;
        std::vector<Message> messages;
        Make()->GetTunnelInfoJSON(messages, c.reason);
        EXPECT_EQ(messages, (std::vector<Message>{{3, "Username: alice"}, {3, c.protocol}, {3, "Datacenter: dp-east"}}))
            << c.protocol;
    }
}

TEST_F(StatusLinesTest, UserLineNamesTheServicesUserOrTheAssignedUser) {
    auto services = Make();
    // Set after Make on purpose: the name must be looked up when the lines are built.
    assigned = "bob";
    std::vector<Message> messages;
    services->GetTunnelInfoJSON(messages, 0);
    EXPECT_EQ(messages.front().text, "Username: bob  (assigned)");
    // The assigned name is still bob here, so this shows that the service user name wins, and
    // without the assigned mark.
    services->SetServiceUserName("carol@example.test");
    // Without this, front() could still be the line from the first call.
    messages.clear();
    services->GetTunnelInfoJSON(messages, 0);
    EXPECT_EQ(messages.front().text, "Username: carol@example.test");
}

TEST_F(StatusLinesTest, ConnectAndDisconnectLines) {
    facts.udpReceiveBuffer = 212992;
    Make()->LogConnectionLine(true);
    facts.tcp = true;
    Make()->LogConnectionLine(false);
    // The facts add up over the three calls: tcp is still set here, yet the line names only the
    // proxy. The receive buffer is also still set, but appears only in the UDP connect line.
    facts.proxy = UpstreamProxy{"proxy.test", 3128};
    Make()->LogConnectionLine(true);
    EXPECT_EQ(diagnostics->Lines(),
              (std::vector<std::string>{
                  "Tunnel(7) connected to concentrator: 192.0.2.10 (dp-east-UDP), Nat IP: 100.64.0.2, RcvBuf: 212992",
                  "Tunnel(7) disconnected from concentrator: 192.0.2.10 (dp-east-TCP), Nat IP: 100.64.0.2",
                  "Tunnel(7) Connected: Nat IP: 100.64.0.2, Proxy: proxy.test:3128"}));
}

TEST_F(StatusLinesTest, ConnectionRecordsAndEvents) {
    settings->Set("dpPort", "8443");
    Make()->LogConnectionStats(true);
    facts.tcp = true;
    facts.proxy = UpstreamProxy{"proxy.test", 3128};
    auto proxied = Make();
    proxied->LogConnectionStats(true);
    proxied->LogConnectionStats(false);
    const auto records = reporter->Records();
    ASSERT_EQ(records.size(), 3u);
    // The record is taken out by type, so one of the wrong kind fails as well. Its last field is
    // the dpPort setting; the proxied record below has the proxy's own port there, 3128 instead of
    // 8443.
    EXPECT_EQ(std::get<RTStatsComponent::TunConnectionStats>(records[0]),
              (RTStatsComponent::TunConnectionStats{7, "UDP", "192.0.2.10", "dp-east", "alice", "", "10.0.0.5",
                                                    "100.64.0.2", "uuid-7", "", 8443}));
    EXPECT_EQ(std::get<RTStatsComponent::TunConnectionStats>(records[1]),
              (RTStatsComponent::TunConnectionStats{7, "PROXY", "192.0.2.10", "dp-east", "alice", "proxy.test:3128",
                                                    "10.0.0.5", "100.64.0.2", "uuid-7", "", 3128}));
    EXPECT_EQ(std::get<RTStatsComponent::TunDisconnectionStats>(records[2]).tunnelId, 7u);

    proxied->PostDisconnectEvent("Concentrator sent HardReset", "ui", "HardReset", "", true);
    proxied->PostConnectEvent("Connected via TCP");
    const auto events = reporter->EventsOf<ConnectionEvent>();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].subEventType, "Disconnect");
    EXPECT_EQ(events[0].disconnectReason, "HardReset");
    // A disconnect carries no latency at all, whereas the connect event below carries one with the
    // value 0.
    EXPECT_FALSE(events[0].rttLatencyMs);
    EXPECT_TRUE(reporter->Events()[0].second);
    EXPECT_EQ(events[1].subEventType, "Connect");
    // For a proxied tunnel this field holds the proxy's host name, and the port is the proxy's as
    // text.
    EXPECT_EQ(events[1].tunnelProtocol, "proxy.test");
    EXPECT_EQ(events[1].tunnelPort, "3128");
    EXPECT_EQ(events[1].rttLatencyMs, 0u);
}

}  // namespace
}  // namespace veyra::openvpn::test
