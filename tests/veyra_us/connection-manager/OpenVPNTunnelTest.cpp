// The manager over real OpenVPNComm tunnels: a datapod port on loopback where nothing listens.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ManagerFakes.h"
#include "support/TunnelThreadsAtEnd.h"
#include "veyra_us/connection-manager/openvpn/OpenVPNTunnels.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"
#include "veyra_us/openvpn-comm/TunnelTestSupport.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelPorts.h"

namespace veyra::test {
namespace {

// A loopback TCP port that was free a moment ago.
uint16_t ClosedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then tells
    // which. The socket never listens and is closed at once, so a connect to that port is refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Uses the manager fixture without its Make: each test takes the fake tunnel factory out of the
// environment and builds the manager from a real tunnel context.
class OpenVPNTunnelTest : public ManagerTest {};

TEST_F(OpenVPNTunnelTest, RefusedDatapodEndsInFailedMode) {
    settings->Set("enableUDP", "false");
    settings->Set("dpPort", std::to_string(ClosedLoopbackPort()));
    // One datapod only, so a single refused attempt ends the round and one pass is enough to reach
    // failed mode.
    lookup->SetList({{"dp-local", "127.0.0.1"}});
    openvpn::TunnelContext context;
    context.delegate = std::make_shared<RecordingDelegate>();
    context.sessionMessages = std::make_shared<NoSessionMessages>();
    auto tunnelSettings = std::make_shared<openvpn::MapTunnelSettings>();
    tunnelSettings->Set("tunnelConnectionTimeoutTCP", "5");
    context.settings = tunnelSettings;
    context.tls.serverNames = {".dp.test.veyr"};

    auto env = Environment();
    // Without a factory in the environment the manager builds its tunnels from the context, so the
    // refusal comes from a real socket.
    env.tunnels.reset();
    const auto created = CreateServiceConnectionManager(delegate.get(), nullptr, env, context);
    // The creating function returns a more general type, while the test needs RunMonitorPass and
    // the pool. The cast is unchecked and relies on the function building this very class.
    manager = std::static_pointer_cast<VeyrConnectionManager>(created);
    EnterRetry();
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelFailedMode);
    EXPECT_TRUE(recorder->Contains("ResetConnectList"));
    EXPECT_TRUE(manager->Pool().Empty());
}

// With another datapod left to try, a refused attempt posts its "ConnectFail" event with the
// tunnel's own identity and the manager's transport, port and text.
TEST_F(OpenVPNTunnelTest, RefusedAttemptWithDatapodsLeftPostsItsConnectFailEvent) {
    const std::string port = std::to_string(ClosedLoopbackPort());
    settings->Set("enableUDP", "false");
    settings->Set("dpPort", port);
    // Both addresses are on loopback. The second is never reached in this test; it only has to be
    // there, so that the first refusal is not the end of the list.
    lookup->SetList({{"dp-one", "127.0.0.1"}, {"dp-two", "127.0.0.2"}});
    openvpn::TunnelContext context;
    context.delegate = std::make_shared<RecordingDelegate>();
    context.sessionMessages = std::make_shared<NoSessionMessages>();
    auto tunnelSettings = std::make_shared<openvpn::MapTunnelSettings>();
    tunnelSettings->Set("tunnelConnectionTimeoutTCP", "5");
    context.settings = tunnelSettings;
    context.tls.serverNames = {".dp.test.veyr"};
    std::vector<std::string> posted;
    const ConnectFailPoster poster = [&posted](const openvpn::OpenVPNComm& tunnel, const std::string& protocol,
                                               const std::string& tunnelPort, const std::string& info) {
        // One string per event lets a single comparison check all the fields. The uuid differs
        // from run to run, so only its presence is noted.
        posted.push_back(tunnel.GetServiceFacts().datapodAddress + "|" + protocol + "|" + tunnelPort + "|" + info +
                         "|" + (tunnel.GetServiceFacts().connectionUuid.empty() ? "no uuid" : "uuid"));
    };

    auto env = Environment();
    env.tunnels.reset();
    const auto created = CreateServiceConnectionManager(delegate.get(), nullptr, env, context, {}, poster);
    manager = std::static_pointer_cast<VeyrConnectionManager>(created);
    EnterRetry();
    manager->RunMonitorPass();
    // Comparing the whole list also proves that the one failure is posted just once.
    EXPECT_EQ(posted, (std::vector<std::string>{"127.0.0.1|TCP|" + port + "|Connection failed via TCP (port " + port +
                                                ")|uuid"}));
    EXPECT_TRUE(manager->Pool().Empty());
}

// A renegotiation the datapod can never finish (our TLS records of key id 1 are dropped in its
// namespace) ends the tunnel at the hand window; the manager hears of it and connects again.
TEST_F(OpenVPNTunnelTest, ARenegotiationThatCannotFinishEndsTheTunnelAndTheManagerReconnects) {
    if (!CanRunStockServer()) GTEST_SKIP() << "[needs root] (with openvpn and /dev/net/tun)";
    // The 6 is the server's renegotiation interval in seconds, kept short so that the soft reset
    // comes soon after the connect.
    StockDatapod pod("udp", 6);
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    settings->Set("enableUDP", "true");
    settings->Set("dpPort", "1194");
    lookup->SetList({{"stock-datapod", pod.Address()}});
    openvpn::TunnelContext context;
    auto events = std::make_shared<RecordingDelegate>();
    context.delegate = events;
    context.sessionMessages = std::make_shared<NoSessionMessages>();
    auto tunnelSettings = std::make_shared<openvpn::MapTunnelSettings>();
    // Shortens the time allowed for the new handshake, so that the stalled renegotiation gives up
    // within the deadline below: 6 s and 5 s make 11 of the 25.
    tunnelSettings->Set("renegotiationHandWindow", "5");
    context.settings = tunnelSettings;
    context.tls.serverNames = {".dp.test.veyr"};
    // This tunnel does complete a TLS handshake, so it needs the authority that signed the
    // datapod's certificate. The refused attempts above end before TLS begins.
    context.tls.caFile = DatapodPki() / "ca.pem";
    auto env = Environment();
    env.tunnels.reset();
    manager = std::static_pointer_cast<VeyrConnectionManager>(
        CreateServiceConnectionManager(delegate.get(), nullptr, env, context));
    EnterRetry();
    manager->RunMonitorPass();
    ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected) << pod.Log();

    // Added only after the connect, as the first handshake has to succeed. The last rule looks at
    // the first payload byte, where OpenVPN keeps the opcode in the upper five bits and the key id
    // in the lower three: 0x21 is opcode 4, a control packet, with key id 1. Soft resets and data
    // packets have other opcodes and still pass.
    for (const char* rule : {"add table inet veyratest",
                             "add chain inet veyratest in { type filter hook input priority 0; policy accept; }",
                             "add rule inet veyratest in udp dport 1194 @ih,0,8 0x21 drop"}) {
        // Runs inside the datapod's namespace, so the host's own rules are untouched. The order
        // matters: the chain needs its table and the rule needs its chain.
        ASSERT_EQ(RunCommand("ip netns exec " + pod.Name() + " nft " + ShellQuote(rule), true).exitCode, 0) << rule;
    }
    // The soft reset comes after 6 s, the hand window ends 5 s later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    // No monitor pass runs in this loop, so the mode can change only through the tunnel's own
    // report of its failure.
    while (manager->GetTunnelMode() == eTunnelConnected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(manager->GetTunnelMode(), eTunnelRetry) << "the stalled tunnel still counts as connected";
    const auto reported = events->Events();
    // Shows that a renegotiation did begin, so the tunnel was not lost for some unrelated reason.
    EXPECT_NE(std::find(reported.begin(), reported.end(), openvpn::eTunnelEventSoftReset), reported.end());

    // The next pass drops the failed tunnel and connects a new one (key id 0 again: it passes).
    manager->CleanUpTunnelsWithErrors();
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected) << pod.Log();
}

}  // namespace
}  // namespace veyra::test
