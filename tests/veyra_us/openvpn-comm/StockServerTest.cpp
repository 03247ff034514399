// The tunnel against a stock OpenVPN 2.6 server: UDP, TCP and TCP through tinyproxy; TLS 1.3 and
// 1.2; the key exchange checked by the server; push reply; a ping through the data channel; the
// refusals; a soft reset started by the server; a lossy wire.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/openvpn-comm/TunnelTestSupport.h"

namespace veyra::openvpn {
namespace {

using test::CanRunStockServer;
using test::DatapodPki;
using test::RecordingDelegate;
using test::StockDatapod;
using util::MakeErrorCode;

enum class Transport { eUdp, eTcp, eProxy };

struct Harness {
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<MapTunnelSettings> settings = std::make_shared<MapTunnelSettings>();
    TunnelContext context;
    VeyrConnectionInfo info;

    Harness(Transport transport, const std::string& address, uint16_t port) {
        context.delegate = delegate;
        context.sessionMessages = std::make_shared<test::NoSessionMessages>();
        context.settings = settings;
        context.tls.serverNames = {".dp.test.veyr"};
        context.tls.caFile = DatapodPki() / "ca.pem";
        info.useTcp = transport != Transport::eUdp;
        info.datapodPort = port;
        const TunnelEndpoint endpoint{address, port};
        info.tcpEndpoints = {endpoint};
        info.udpEndpoints = {endpoint};
        info.connectList = {{address, "stock-datapod"}};
        settings->Set("dpPort", std::to_string(port));
    }

    std::shared_ptr<OpenVPNComm> Connect() {
        auto user = std::make_shared<util::UserInfo>(1, "", "tester", "tester", true);
        return OpenVPNComm::CreateInstance(info, 0, context, std::make_shared<util::AES128Cipher>(), user);
    }
};

struct InteropCase {
    const char* name;
    Transport transport;
    int maxTls;
    const char* expectedProtocol;  // in the server log
};

class StockServerTest : public ::testing::TestWithParam<InteropCase> {};

TEST_P(StockServerTest, ReachesPushReplyAndPingsTheServerThroughTheDataChannel) {
    if (!CanRunStockServer()) GTEST_SKIP() << "needs root, openvpn and /dev/net/tun";
    const auto& param = GetParam();
    StockDatapod pod(param.transport == Transport::eUdp ? "udp" : "tcp");
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    Harness harness(param.transport, pod.Address(), 1194);
    harness.context.tls.maxProtocolVersion = param.maxTls;
    if (param.transport == Transport::eProxy) {
        const uint16_t proxyPort = test::FreeLoopbackPort();
        ASSERT_TRUE(pod.StartProxy(proxyPort));
        harness.info.proxy = UpstreamProxy{"127.0.0.1", proxyPort};
    }
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message() << "\n" << pod.Log();
    EXPECT_TRUE(tunnel->IsConnected());
    EXPECT_EQ(tunnel->GetState(), eStateConnected);
    const PushReplyConfig push = tunnel->GetPushReplyConfig();
    EXPECT_EQ(push.GetPing(), 10u);
    EXPECT_EQ(push.GetPingRestart(), 60u);
    EXPECT_EQ(push.GetIfconfigAddress().rfind("10.8.0.", 0), 0u) << push.GetText();
    EXPECT_EQ(tunnel->GetTunnelAddress(), push.GetIfconfigAddress());
    EXPECT_GE(tunnel->PushRequestsSent(), 1u);
    EXPECT_EQ(tunnel->GetTunMtu(), param.transport == Transport::eUdp ? 1443 : 1441);
    EXPECT_TRUE(test::PingThroughTunnel(*tunnel, *harness.delegate, "10.8.0.1")) << pod.Log();
    const std::string log = pod.Log();
    EXPECT_NE(log.find(param.expectedProtocol), std::string::npos) << log;
    EXPECT_NE(log.find("AES-128-CBC"), std::string::npos);
    const auto events = harness.delegate->Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), eTunnelEventSocketConnected),
              param.transport == Transport::eProxy ? 2 : 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), eTunnelEventSignOnSuccess), 1);
    tunnel.reset();
    EXPECT_EQ(harness.delegate->Events().back(), eTunnelEventDestroyed);
}

INSTANTIATE_TEST_SUITE_P(Transports, StockServerTest,
                         ::testing::Values(InteropCase{"UdpTls13", Transport::eUdp, 0, "TLSv1.3"},
                                           InteropCase{"UdpTls12", Transport::eUdp, TLS1_2_VERSION, "TLSv1.2"},
                                           InteropCase{"TcpTls13", Transport::eTcp, 0, "TLSv1.3"},
                                           InteropCase{"TcpTls12", Transport::eTcp, TLS1_2_VERSION, "TLSv1.2"},
                                           InteropCase{"ProxyTls13", Transport::eProxy, 0, "TLSv1.3"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    void (*configure)(Harness&);
    util::ApplicationError expected;
};

class StockServerRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StockServerRefusalTest, IsRefusedWithItsOwnError) {
    if (!CanRunStockServer()) GTEST_SKIP() << "needs root, openvpn and /dev/net/tun";
    StockDatapod pod("udp");
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    Harness harness(Transport::eUdp, pod.Address(), 1194);
    GetParam().configure(harness);
    const auto started = std::chrono::steady_clock::now();
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->GetStatus(), MakeErrorCode(GetParam().expected)) << tunnel->GetStatus().message();
    EXPECT_FALSE(tunnel->IsConnected());
    // Refused at once, not after the connection time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, StockServerRefusalTest,
    ::testing::Values(
        RefusalCase{"WrongCa", [](Harness& h) { h.context.tls.caFile = DatapodPki() / "rogue.pem"; },
                    util::eInvalidServerCertificate},
        RefusalCase{"WrongServerName", [](Harness& h) { h.context.tls.serverNames = {".dp.other.veyr"}; },
                    util::eInvalidServerCertificate},
        RefusalCase{"WrongCredential", [](Harness& h) { h.settings->Set("keyExchangeCredential", "wrongword"); },
                    util::eTunnelFailed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StockServerSoftResetTest, SurvivesASoftResetStartedByTheServer) {
    if (!CanRunStockServer()) GTEST_SKIP() << "needs root, openvpn and /dev/net/tun";
    StockDatapod pod("udp", 30);
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    Harness harness(Transport::eUdp, pod.Address(), 1194);
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message();
    ASSERT_TRUE(test::PingThroughTunnel(*tunnel, *harness.delegate, "10.8.0.1"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (tunnel->SoftResetsCompleted() == 0 && std::chrono::steady_clock::now() < deadline && !tunnel->GetStatus())
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_GE(tunnel->SoftResetsCompleted(), 1u) << tunnel->GetStatus().message() << "\n" << pod.Log();
    EXPECT_EQ(tunnel->GetState(), eStateConnected);
    EXPECT_TRUE(tunnel->IsConnected());
    EXPECT_TRUE(test::PingThroughTunnel(*tunnel, *harness.delegate, "10.8.0.1")) << pod.Log();
    const auto events = harness.delegate->Events();
    EXPECT_NE(std::find(events.begin(), events.end(), eTunnelEventSoftReset), events.end());
}

TEST(StockServerLossyWireTest, HandshakeCompletesWithDroppedAndReorderedDatagrams) {
    if (!CanRunStockServer()) GTEST_SKIP() << "needs root, openvpn and /dev/net/tun";
    StockDatapod pod("udp");
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    for (uint32_t seed : {1u, 2u, 3u}) {
        test::LossyUdpRelay relay(pod.Address(), 1194, 0.15, 0.15, seed);
        Harness harness(Transport::eUdp, "127.0.0.1", relay.Port());
        harness.settings->Set("tunnelConnectionTimeoutUDP", "15");
        auto tunnel = harness.Connect();
        ASSERT_TRUE(tunnel);
        ASSERT_FALSE(tunnel->GetStatus()) << "seed " << seed << ": " << tunnel->GetStatus().message();
        EXPECT_TRUE(test::PingThroughTunnel(*tunnel, *harness.delegate, "10.8.0.1", 15)) << "seed " << seed;
        EXPECT_GT(relay.Dropped() + relay.Reordered(), 0u);
        // Lost control packets were sent again until acknowledged.
        if (relay.Dropped() > 3) {
            EXPECT_GT(tunnel->ControlRetransmissions(), 0u) << "seed " << seed;
        }
    }
}

}  // namespace
}  // namespace veyra::openvpn
