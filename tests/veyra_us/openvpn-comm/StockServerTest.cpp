// The tunnel against a stock OpenVPN 2.6 server: UDP, TCP and TCP through tinyproxy; TLS 1.3 and
// 1.2; the key exchange checked by the server; push reply; a ping through the data channel; the
// refusals; a soft reset started by the server; a lossy wire; UDP and TCP both ways under the
// NAT address of the push reply; a burst over UDP and TCP, and how a burst from the stream goes on.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "util/error_us/ApplicationCategory.h"
#include "util/packet_us/PacketHeaders.h"
#include "util/threading_us/BatchScope.h"
#include "util/tls_us/ChildProcess.h"
#include "veyra_us/openvpn-comm/TunnelIo.h"
#include "veyra_us/openvpn-comm/TunnelTestSupport.h"

namespace veyra::openvpn {
namespace {

using test::CanRunStockServer;
using test::DatapodPki;
using test::RecordingDelegate;
using test::StockDatapod;
using util::MakeErrorCode;

enum class Transport { eUdp, eTcp, eProxy };

struct StockHarness {
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<MapTunnelSettings> settings = std::make_shared<MapTunnelSettings>();
    TunnelContext context;
    VeyrConnectionInfo info;

    StockHarness(Transport transport, const std::string& address, uint16_t port) {
        context.delegate = delegate;
        context.sessionMessages = std::make_shared<test::NoSessionMessages>();
        context.settings = settings;
        context.tls.serverNames = {".dp.test.veyr"};
        context.tls.caFile = DatapodPki() / "ca.pem";
        info.useTcp = transport != Transport::eUdp;
        info.port = port;
        const DatapodEndpoint endpoint = test::Endpoint(address, port);
        info.tcpEndpoints = {endpoint};
        info.udpEndpoints = {endpoint};
        info.connectList = {test::Datapod(address, "stock-datapod")};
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
    if (!CanRunStockServer()) GTEST_SKIP() << "[needs root] (with openvpn and /dev/net/tun)";
    const auto& param = GetParam();
    StockDatapod pod(param.transport == Transport::eUdp ? "udp" : "tcp");
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    StockHarness harness(param.transport, pod.Address(), 1194);
    harness.context.tls.maxProtocolVersion = param.maxTls;
    if (param.transport == Transport::eProxy) {
        const uint16_t proxyPort = test::FreeLoopbackPort();
        ASSERT_TRUE(pod.StartProxy(proxyPort));
        harness.info.proxy = std::make_shared<UpstreamProxy>(UpstreamProxy{"127.0.0.1", proxyPort});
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
    // The last holder may be the tunnel's own thread (work a receive batch put off holds it while it
    // runs): the tunnel then ends there, a moment after reset returns.
    EXPECT_TRUE(harness.delegate->WaitForEvent(eTunnelEventDestroyed, std::chrono::seconds(10)));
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
    void (*configure)(StockHarness&);
    util::ApplicationError expected;
};

class StockServerRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StockServerRefusalTest, IsRefusedWithItsOwnError) {
    if (!CanRunStockServer()) GTEST_SKIP() << "[needs root] (with openvpn and /dev/net/tun)";
    StockDatapod pod("udp");
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    StockHarness harness(Transport::eUdp, pod.Address(), 1194);
    GetParam().configure(harness);
    // The longest connection time-out, so that a refusal at once and one at the time-out stay apart
    // however long a loaded machine takes over the handshake.
    harness.settings->Set("tunnelConnectionTimeoutUDP", "15");
    const auto started = std::chrono::steady_clock::now();
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->GetStatus(), MakeErrorCode(GetParam().expected)) << tunnel->GetStatus().message();
    EXPECT_FALSE(tunnel->IsConnected());
    // Refused at once, not after the connection time-out (15 s).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, StockServerRefusalTest,
    ::testing::Values(RefusalCase{"WrongCa", [](StockHarness& h) { h.context.tls.caFile = DatapodPki() / "rogue.pem"; },
                                  util::eInvalidServerCertificate},
                      RefusalCase{"WrongServerName",
                                  [](StockHarness& h) { h.context.tls.serverNames = {".dp.other.veyr"}; },
                                  util::eInvalidServerCertificate},
                      RefusalCase{"WrongCredential",
                                  [](StockHarness& h) { h.settings->Set("keyExchangeCredential", "wrongword"); },
                                  util::eTunnelFailed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StockServerSoftResetTest, SurvivesASoftResetStartedByTheServer) {
    if (!CanRunStockServer()) GTEST_SKIP() << "[needs root] (with openvpn and /dev/net/tun)";
    StockDatapod pod("udp", 30);
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    StockHarness harness(Transport::eUdp, pod.Address(), 1194);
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
    if (!CanRunStockServer()) GTEST_SKIP() << "[needs root] (with openvpn and /dev/net/tun)";
    StockDatapod pod("udp");
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    for (uint32_t seed : {1u, 2u, 3u}) {
        test::LossyUdpRelay relay(pod.Address(), 1194, 0.15, 0.15, seed);
        StockHarness harness(Transport::eUdp, "127.0.0.1", relay.Port());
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

// An IPv4 UDP datagram or TCP SYN from a client address; the checksums are left to the NAT.
std::vector<uint8_t> ClientPacket(bool tcp, const std::string& source, uint16_t sourcePort, uint16_t port,
                                  const std::string& payload) {
    const size_t transport = tcp ? 20 : 8;
    std::vector<uint8_t> p(20 + transport + payload.size(), 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = tcp ? 6 : 17;
    ::inet_pton(AF_INET, source.c_str(), &p[12]);
    ::inet_pton(AF_INET, "10.8.0.1", &p[16]);
    p[20] = static_cast<uint8_t>(sourcePort >> 8);
    p[21] = static_cast<uint8_t>(sourcePort);
    p[22] = static_cast<uint8_t>(port >> 8);
    p[23] = static_cast<uint8_t>(port);
    if (tcp) {
        p[24] = 0x11;    // sequence number
        p[32] = 5 << 4;  // header length
        p[33] = 0x02;    // SYN
        p[34] = 0xff;    // window
    } else {
        p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
        p[25] = static_cast<uint8_t>(8 + payload.size());
    }
    std::memcpy(p.data() + 20 + transport, payload.data(), payload.size());
    // Checksums as the sending stack fills them in: NAT adjusts them for the words it changes.
    util::AutoBuffer packet(p.data(), static_cast<uint32_t>(p.size()), true);
    util::IP::UpdateIpHeaderChecksum(packet);
    if (tcp)
        util::IP::UpdateTcpChecksum(packet);
    else
        util::IP::UpdateUdpChecksum(packet);
    return p;
}

struct Reply {
    bool tcp = false;
    std::string source, destination;
    uint16_t sourcePort = 0, destinationPort = 0;
    uint8_t tcpFlags = 0;
    std::string payload;
};

std::optional<Reply> ParseReply(const std::string& packet) {
    if (packet.size() < 28 || (static_cast<uint8_t>(packet[0]) >> 4) != 4) return std::nullopt;
    const size_t ihl = (static_cast<uint8_t>(packet[0]) & 15) * 4u;
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(packet[i]); };
    Reply r;
    r.tcp = byte(9) == 6;
    if (!r.tcp && byte(9) != 17) return std::nullopt;
    char text[INET_ADDRSTRLEN];
    r.source = ::inet_ntop(AF_INET, packet.data() + 12, text, sizeof text);
    r.destination = ::inet_ntop(AF_INET, packet.data() + 16, text, sizeof text);
    r.sourcePort = static_cast<uint16_t>((byte(ihl) << 8) | byte(ihl + 1));
    r.destinationPort = static_cast<uint16_t>((byte(ihl + 2) << 8) | byte(ihl + 3));
    if (r.tcp) {
        if (packet.size() < ihl + 20) return std::nullopt;
        r.tcpFlags = byte(ihl + 13);
    } else {
        r.payload = packet.substr(ihl + 8);
    }
    return r;
}

// A python3 script run inside the server's namespace; killed with the object.
class ServerSideScript {
public:
    // The script prints READY once its sockets are bound: the test waits for that, not for a time.
    ServerSideScript(const std::string& ns, const std::string& script)
        : m_process({"ip", "netns", "exec", ns, "python3", "-c", script}) {
        m_ready = m_process.WaitForLine("READY", std::chrono::seconds(30)).has_value();
    }
    bool Ready() const { return m_ready; }

private:
    test::ChildProcess m_process;
    bool m_ready = false;
};

// A UDP echo on 10.8.0.1:7007 that answers the reversed text and the address it saw, and a TCP
// listener on 10.8.0.1:7008, both inside the server's namespace.
class ServerSideEcho : public ServerSideScript {
public:
    explicit ServerSideEcho(const std::string& ns)
        : ServerSideScript(ns,
                           "import socket\n"
                           "u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);u.bind(('10.8.0.1',7007))\n"
                           "t=socket.socket();t.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                           "t.bind(('10.8.0.1',7008));t.listen(8)\n"
                           "print('READY', flush=True)\n"
                           "while True:\n"
                           "  d,a=u.recvfrom(2048);u.sendto(d[::-1]+b'|'+a[0].encode(),a)\n") {}
};

class StockServerTrafficTest : public ::testing::TestWithParam<Transport> {};

TEST_P(StockServerTrafficTest, UdpAndTcpGoBothWaysUnderTheNatAddressOfThePushReply) {
    if (!CanRunStockServer()) GTEST_SKIP() << "[needs root] (with openvpn and /dev/net/tun)";
    const bool overTcp = GetParam() == Transport::eTcp;
    StockDatapod pod(overTcp ? "tcp" : "udp");
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    ServerSideEcho echo(pod.Name());
    ASSERT_TRUE(echo.Ready()) << pod.Log();
    StockHarness harness(GetParam(), pod.Address(), 1194);
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message();
    const std::string natAddress = tunnel->GetTunnelAddress();
    ASSERT_EQ(natAddress, tunnel->GetPushReplyConfig().GetIfconfigAddress());
    // The machine's own address: the datapod must never see it, and its replies must come back to it.
    const std::string client = "192.168.77.5";

    // UDP, resent once a second until the echo is up.
    std::optional<Reply> udp;
    for (int attempt = 0; attempt < 10 && !udp; ++attempt) {
        auto bytes = ClientPacket(false, client, 40001, 7007, "veyra-udp");
        util::AutoBuffer packet(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
        ASSERT_TRUE(tunnel->SendPacket(packet, util::IP::IpAddr_t()));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!udp && std::chrono::steady_clock::now() < deadline) {
            auto received = harness.delegate->WaitForPacket(std::chrono::milliseconds(200));
            if (received) {
                auto reply = ParseReply(*received);
                if (reply && !reply->tcp && reply->sourcePort == 7007) udp = reply;
            }
        }
    }
    ASSERT_TRUE(udp) << pod.Log();
    EXPECT_EQ(udp->source, "10.8.0.1");
    EXPECT_EQ(udp->destination, client);
    EXPECT_EQ(udp->destinationPort, 40001);
    // The datapod saw the NAT address, with a valid checksum (the kernel drops bad ones).
    EXPECT_EQ(udp->payload, "pdu-aryev|" + natAddress);

    // TCP: a SYN to the listener is answered by a SYN-ACK that reaches the client address.
    std::optional<Reply> synAck;
    for (int attempt = 0; attempt < 5 && !synAck; ++attempt) {
        auto bytes = ClientPacket(true, client, 40002, 7008, "");
        util::AutoBuffer packet(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
        ASSERT_TRUE(tunnel->SendPacket(packet, util::IP::IpAddr_t()));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!synAck && std::chrono::steady_clock::now() < deadline) {
            auto received = harness.delegate->WaitForPacket(std::chrono::milliseconds(200));
            if (received) {
                auto reply = ParseReply(*received);
                if (reply && reply->tcp && reply->sourcePort == 7008) synAck = reply;
            }
        }
    }
    ASSERT_TRUE(synAck);
    EXPECT_EQ(synAck->destination, client);
    EXPECT_EQ(synAck->destinationPort, 40002);
    EXPECT_EQ(synAck->tcpFlags & 0x12, 0x12);
    EXPECT_EQ(tunnel->DroppedPackets(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, StockServerTrafficTest, ::testing::Values(Transport::eUdp, Transport::eTcp),
                         [](const auto& info) { return std::string(info.param == Transport::eUdp ? "Udp" : "Tcp"); });

// Packets sent inside a batch of the sending thread leave together (one sendmmsg per batch of
// datagrams, one gathered write of TCP frames): each reaches the datapod once, in order.
class StockServerBatchTest : public ::testing::TestWithParam<Transport> {};

TEST_P(StockServerBatchTest, ABatchOfPacketsArrivesWholeOnceAndInOrder) {
    if (!CanRunStockServer()) GTEST_SKIP() << "[needs root] (with openvpn and /dev/net/tun)";
    StockDatapod pod(GetParam() == Transport::eTcp ? "tcp" : "udp");
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    ServerSideEcho echo(pod.Name());
    ASSERT_TRUE(echo.Ready()) << pod.Log();
    StockHarness harness(GetParam(), pod.Address(), 1194);
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message();
    const std::string client = "192.168.77.5";
    const auto reply = [&](std::chrono::milliseconds wait) -> std::optional<std::string> {
        auto received = harness.delegate->WaitForPacket(wait);
        if (!received) return std::nullopt;
        auto parsed = ParseReply(*received);
        if (!parsed || parsed->tcp || parsed->sourcePort != 7007) return std::string();
        return parsed->payload.substr(0, parsed->payload.find('|'));
    };
    // The echo is up once it answers.
    bool up = false;
    for (int attempt = 0; attempt < 10 && !up; ++attempt) {
        auto bytes = ClientPacket(false, client, 40003, 7007, "0-ebrp");
        util::AutoBuffer packet(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
        ASSERT_TRUE(tunnel->SendPacket(packet, util::IP::IpAddr_t()));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!up && std::chrono::steady_clock::now() < deadline)
            up = reply(std::chrono::milliseconds(200)) == "prbe-0";
    }
    ASSERT_TRUE(up) << pod.Log();
    while (reply(std::chrono::milliseconds(300))) {
    }
    // More than one full send batch, so that one goes out before the batch ends; each payload
    // is long enough to make the datagrams full-size.
    constexpr int kCount = 75;
    const std::string filler(1200, 'x');
    {
        util::BatchScope batch;
        for (int i = 0; i < kCount; ++i) {
            auto bytes = ClientPacket(false, client, 40004, 7007, filler + "#" + std::to_string(i));
            util::AutoBuffer packet(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
            ASSERT_TRUE(tunnel->SendPacket(packet, util::IP::IpAddr_t()));
        }
    }
    std::vector<int> order;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (static_cast<int>(order.size()) < kCount && std::chrono::steady_clock::now() < deadline) {
        const auto text = reply(std::chrono::milliseconds(200));
        if (!text || text->empty()) continue;
        // The echo reverses the text: the number comes first, reversed, before the '#'.
        std::string number = text->substr(0, text->find('#'));
        std::reverse(number.begin(), number.end());
        order.push_back(std::atoi(number.c_str()));
    }
    std::vector<int> expected(kCount);
    for (int i = 0; i < kCount; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(tunnel->DroppedPackets(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, StockServerBatchTest, ::testing::Values(Transport::eUdp, Transport::eTcp),
                         [](const auto& info) { return std::string(info.param == Transport::eUdp ? "Udp" : "Tcp"); });

// A UDP source on 10.8.0.1:7009 in the server's namespace: a datagram "N" from a client starts a
// burst of N numbered 1,200-byte datagrams to it as fast as the server takes them, then, 300 ms
// later, a short one with the time it was sent (seconds since the epoch).
class ServerSideBurst : public ServerSideScript {
public:
    explicit ServerSideBurst(const std::string& ns)
        : ServerSideScript(ns,
                           "import socket,time\n"
                           "u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);u.bind(('10.8.0.1',7009))\n"
                           "print('READY', flush=True)\n"
                           "while True:\n"
                           "  d,a=u.recvfrom(2048)\n"
                           "  for i in range(int(d)):\n"
                           "    u.sendto(b'%06d' % i + b'b' * 1194,a)\n"
                           "  time.sleep(0.3)\n"
                           "  u.sendto(b'tail %.6f' % time.time(),a)\n") {}
};

class StockServerBurstTest : public ::testing::TestWithParam<Transport> {};

// A busy socket (many datagrams, or a stream read in large reads) is read again after a short
// pause: a burst arrives whole and in order, and a lone packet after it is not held back.
TEST_P(StockServerBurstTest, ABurstArrivesWholeAndInOrderAndTheNextLonePacketPromptly) {
    if (!CanRunStockServer()) GTEST_SKIP() << "[needs root] (with openvpn and /dev/net/tun)";
    const bool udp = GetParam() == Transport::eUdp;
    StockDatapod pod(udp ? "udp" : "tcp");
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    ServerSideBurst burst(pod.Name());
    ASSERT_TRUE(burst.Ready()) << pod.Log();
    StockHarness harness(GetParam(), pod.Address(), 1194);
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message();
    const std::string client = "192.168.77.5";
    const auto next = [&](std::chrono::milliseconds wait) -> std::optional<std::string> {
        auto received = harness.delegate->WaitForPacket(wait);
        if (!received) return std::nullopt;
        auto parsed = ParseReply(*received);
        if (!parsed || parsed->tcp || parsed->sourcePort != 7009) return std::string();
        return parsed->payload;
    };
    // Each round asks for a burst (a request not answered within 3 s is sent again) and takes what
    // arrives until the burst's tail; a burst still arriving is waited for, however slowly a loaded
    // machine delivers it.
    // Below the server device's queue of 100 packets, which drops the rest of a burst.
    constexpr int kCount = 90;
    std::vector<int> order;
    std::optional<double> tailDelay;
    for (int attempt = 0; attempt < 10 && !tailDelay; ++attempt) {
        auto bytes = ClientPacket(false, client, 40005, 7009, std::to_string(kCount));
        util::AutoBuffer packet(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
        ASSERT_TRUE(tunnel->SendPacket(packet, util::IP::IpAddr_t()));
        order.clear();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!tailDelay && std::chrono::steady_clock::now() < deadline) {
            const auto payload = next(std::chrono::milliseconds(100));
            if (!payload || payload->empty()) continue;
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            if (payload->rfind("tail ", 0) == 0) {
                const auto now = std::chrono::system_clock::now().time_since_epoch();
                tailDelay = std::chrono::duration<double>(now).count() - std::strtod(payload->c_str() + 5, nullptr);
            } else {
                EXPECT_EQ(payload->size(), 1200u);
                order.push_back(std::atoi(payload->substr(0, 6).c_str()));
            }
        }
    }
    ASSERT_TRUE(tailDelay) << pod.Log();
    std::vector<int> expected(kCount);
    for (int i = 0; i < kCount; ++i) expected[i] = i;
    const auto differs = std::mismatch(order.begin(), order.end(), expected.begin(), expected.end());
    EXPECT_EQ(order, expected) << order.size() << " arrived, the first out of place at "
                               << (differs.first - order.begin());
    // The tail travels alone: it is read when it arrives, not when more data follows. A tail held
    // back would wait for the next data: the next request's burst, 3 s after the last packet, or the
    // server's keepalive after 10 s of silence; a loaded machine has taken 0.44 s to pass it on.
    EXPECT_LT(*tailDelay, 1.5);
    EXPECT_EQ(tunnel->DroppedPackets(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, StockServerBurstTest, ::testing::Values(Transport::eUdp, Transport::eTcp),
                         [](const auto& info) { return std::string(info.param == Transport::eUdp ? "Udp" : "Tcp"); });

// Takes the inbound packets as the device writer does: gathered until the receiving thread's
// batch hands them on. Records how many full-size packets (of the burst) each hand-over held;
// everything is passed on to the recording delegate.
class HandOverDelegate final : public TunnelDelegate {
public:
    explicit HandOverDelegate(std::shared_ptr<RecordingDelegate> inner) : m_inner(std::move(inner)) {}
    void HandleCloudEvent(int kind, const util::AutoBuffer& payload) override {
        if (kind == eCloudEventInboundPacket && payload.Size() >= 1200) {
            std::lock_guard lock(m_lock);
            ++m_held;
            if (!util::BatchScope::Defer(m_owner, this, &HandOverDelegate::HandOver)) {
                m_handOvers.push_back(m_held);
                m_held = 0;
            }
        }
        m_inner->HandleCloudEvent(kind, payload);
    }
    int HandleClientAuthEvent(const std::string& response, uint32_t id, const std::string& name) override {
        return m_inner->HandleClientAuthEvent(response, id, name);
    }
    bool IsShuttingDown() override { return false; }
    std::vector<unsigned> HandOvers() {
        std::lock_guard lock(m_lock);
        return m_handOvers;
    }

private:
    static void HandOver(void* object) {
        auto& self = *static_cast<HandOverDelegate*>(object);
        std::lock_guard lock(self.m_lock);
        self.m_handOvers.push_back(self.m_held);
        self.m_held = 0;
    }
    std::shared_ptr<RecordingDelegate> m_inner;
    std::shared_ptr<int> m_owner = std::make_shared<int>(0);
    std::mutex m_lock;
    unsigned m_held = 0;
    std::vector<unsigned> m_handOvers;
};

// A burst read from the stream in few large reads goes on to the device a few packets at a time
// (the receiver behind it acknowledges each hand-over once), in order and whole.
TEST(StockServerStreamHandOverTest, ABurstFromTheStreamGoesOnInHandOversOfAFewPackets) {
    if (!CanRunStockServer()) GTEST_SKIP() << "[needs root] (with openvpn and /dev/net/tun)";
    StockDatapod pod("tcp");
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    ServerSideBurst burst(pod.Name());
    ASSERT_TRUE(burst.Ready()) << pod.Log();
    StockHarness harness(Transport::eTcp, pod.Address(), 1194);
    auto handOvers = std::make_shared<HandOverDelegate>(harness.delegate);
    harness.context.delegate = handOvers;
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message();
    constexpr int kCount = 90;  // below the server device's queue of 100 packets
    std::vector<int> order;
    bool tail = false;
    for (int attempt = 0; attempt < 10 && !tail; ++attempt) {
        auto bytes = ClientPacket(false, "192.168.77.5", 40006, 7009, std::to_string(kCount));
        util::AutoBuffer packet(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
        ASSERT_TRUE(tunnel->SendPacket(packet, util::IP::IpAddr_t()));
        order.clear();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!tail && std::chrono::steady_clock::now() < deadline) {
            const auto received = harness.delegate->WaitForPacket(std::chrono::milliseconds(100));
            const auto parsed = received ? ParseReply(*received) : std::nullopt;
            if (!parsed || parsed->tcp || parsed->sourcePort != 7009) continue;
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            if (parsed->payload.rfind("tail ", 0) == 0)
                tail = true;
            else
                order.push_back(std::atoi(parsed->payload.substr(0, 6).c_str()));
        }
    }
    ASSERT_TRUE(tail) << pod.Log();
    std::vector<int> expected(kCount);
    for (int i = 0; i < kCount; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    const auto sizes = handOvers->HandOvers();
    unsigned total = 0;
    for (const unsigned size : sizes) total += size;
    EXPECT_GE(total, static_cast<unsigned>(kCount));
    // Joined as far as they came together, but never more than a few to one acknowledgement.
    const unsigned largest = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
    EXPECT_LE(largest, TunnelIo::kHandOverFrames) << sizes.size() << " hand-overs for " << total << " packets";
    EXPECT_EQ(tunnel->DroppedPackets(), 0u);
}

TEST(StockServerKeepaliveTest, PingsGoBothWaysAndASilentServerIsDeadAtPingRestart) {
    if (!CanRunStockServer()) GTEST_SKIP() << "[needs root] (with openvpn and /dev/net/tun)";
    StockDatapod pod("udp", 0, 1, 4);
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    StockHarness harness(Transport::eUdp, pod.Address(), 1194);
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message();
    EXPECT_EQ(tunnel->GetPushReplyConfig().GetPing(), 1u);
    EXPECT_EQ(tunnel->GetPushReplyConfig().GetPingRestart(), 4u);
    // Both sides ping every second; the server's pings are recognised and never delivered.
    const auto countPings = [&] {
        const auto events = harness.delegate->Events();
        return std::count(events.begin(), events.end(), eTunnelEventPingReceived);
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((countPings() < 2 || tunnel->PingsSent() < 2) && std::chrono::steady_clock::now() < until) {
        const auto packet = harness.delegate->WaitForPacket(std::chrono::milliseconds(200));
        if (packet) {
            // Name what arrived (a ping that slipped through, or another packet of the server's).
            std::string head;
            char byte[4];
            for (std::size_t i = 0; i < packet->size() && i < 48; ++i) {
                std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>((*packet)[i]));
                head += byte;
            }
            ADD_FAILURE() << "a packet reached the device while only pings were due: " << packet->size() << " bytes, "
                          << head;
        }
    }
    EXPECT_GE(countPings(), 2);
    EXPECT_GE(tunnel->PingsSent(), 2u);
    EXPECT_FALSE(tunnel->GetStatus()) << "our pings kept the server from dropping us";

    // The server goes silent: the tunnel is declared dead after about ping-restart seconds.
    const pid_t server = pod.Pid();
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    const auto stopped = std::chrono::steady_clock::now();
    const auto deadline = stopped + std::chrono::seconds(15);
    while (!tunnel->GetStatus() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto silentFor = std::chrono::steady_clock::now() - stopped;
    ::kill(server, SIGCONT);
    EXPECT_EQ(tunnel->GetStatus(), MakeErrorCode(util::eTimeout)) << tunnel->GetStatus().message();
    EXPECT_GE(silentFor, std::chrono::seconds(3));
    EXPECT_LE(silentFor, std::chrono::seconds(7));
    EXPECT_FALSE(tunnel->IsConnected());
}

TEST(StockServerSoftResetTest, KeepsCarryingTrafficThroughASoftResetUnderLoad) {
    if (!CanRunStockServer()) GTEST_SKIP() << "[needs root] (with openvpn and /dev/net/tun)";
    constexpr int kRenegSeconds = 15;
    StockDatapod pod("udp", kRenegSeconds);
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    ServerSideEcho echo(pod.Name());
    ASSERT_TRUE(echo.Ready()) << pod.Log();
    StockHarness harness(Transport::eUdp, pod.Address(), 1194);
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message();
    // A steady stream of datagrams (one every 2 ms) while the server renegotiates the keys.
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> sent{0};
    std::thread load([&] {
        while (!stop) {
            auto bytes = ClientPacket(false, "192.168.77.5", 40003, 7007, "load");
            util::AutoBuffer packet(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
            if (tunnel->SendPacket(packet, util::IP::IpAddr_t())) ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // And batches of datagrams (a device read's worth, sealed together), some of which the
    // switch to the new keys meets half-laid-out: each datagram goes under the keys it was given.
    std::thread batches([&] {
        while (!stop) {
            {
                util::BatchScope batch;
                for (int i = 0; i < 11; ++i) {
                    auto bytes = ClientPacket(false, "192.168.77.5", 40004, 7007, "batch");
                    util::AutoBuffer packet(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
                    if (tunnel->SendPacket(packet, util::IP::IpAddr_t())) ++sent;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    uint32_t repliesBefore = 0, repliesAfter = 0, batchedAfter = 0;
    std::optional<std::chrono::steady_clock::time_point> switched;
    // A server starved of CPU drops datagrams at its socket (its namespace counts thousands of
    // receive-buffer errors beside two busy loops), control packets among them: the renegotiation
    // then finishes only after several retransmissions, within the client's hand window.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRenegSeconds + 60);
    while (std::chrono::steady_clock::now() < deadline && !tunnel->GetStatus()) {
        if (!switched && tunnel->SoftResetsCompleted() > 0) switched = std::chrono::steady_clock::now();
        if (switched && std::chrono::steady_clock::now() - *switched > std::chrono::seconds(3)) break;
        auto received = harness.delegate->WaitForPacket(std::chrono::milliseconds(50));
        if (!received) continue;
        auto reply = ParseReply(*received);
        if (!reply || reply->tcp || reply->sourcePort != 7007) continue;
        if (reply->destinationPort == 40004) {
            if (switched) ++batchedAfter;
            continue;
        }
        ++(switched ? repliesAfter : repliesBefore);
    }
    stop = true;
    load.join();
    batches.join();
    ASSERT_TRUE(switched) << tunnel->GetStatus().message() << "\n"
                          << test::RunCommand("ip netns exec " + pod.Name() + " nstat -az UdpRcvbufErrors", true).output
                          << pod.Log();
    EXPECT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message();
    EXPECT_TRUE(tunnel->IsConnected());
    EXPECT_GT(repliesBefore, 0u);
    // Replies keep coming under the new keys: the connection was not lost.
    EXPECT_GT(repliesAfter, 100u) << "sent " << sent.load();
    EXPECT_GT(batchedAfter, 50u) << "sent " << sent.load();
    EXPECT_EQ(tunnel->ReplayedPackets(), 0u);
}

}  // namespace
}  // namespace veyra::openvpn
