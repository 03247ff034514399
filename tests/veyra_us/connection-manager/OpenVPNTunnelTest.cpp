// The manager over real OpenVPNComm tunnels: a datapod port on loopback where nothing listens.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ManagerFakes.h"
#include "veyra_us/connection-manager/openvpn/OpenVPNTunnels.h"
#include "veyra_us/openvpn-comm/TunnelTestSupport.h"

namespace veyra::test {
namespace {

// A loopback TCP port that was free a moment ago.
uint16_t ClosedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class OpenVPNTunnelTest : public ManagerTest {};

TEST_F(OpenVPNTunnelTest, RefusedDatapodEndsInFailedMode) {
    settings->Set("enableUDP", "false");
    settings->Set("dpPort", std::to_string(ClosedLoopbackPort()));
    lookup->SetList({{"dp-local", "127.0.0.1"}});
    openvpn::TunnelContext context;
    context.delegate = std::make_shared<RecordingDelegate>();
    context.sessionMessages = std::make_shared<NoSessionMessages>();
    auto tunnelSettings = std::make_shared<openvpn::MapTunnelSettings>();
    tunnelSettings->Set("tunnelConnectionTimeoutTCP", "5");
    context.settings = tunnelSettings;
    context.tls.serverNames = {".dp.test.veyr"};

    auto env = Environment();
    env.tunnels.reset();
    const auto created = CreateServiceConnectionManager(delegate.get(), nullptr, env, context);
    manager = std::static_pointer_cast<VeyrConnectionManager>(created);
    EnterRetry();
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelFailedMode);
    EXPECT_TRUE(recorder->Contains("ResetConnectList"));
    EXPECT_TRUE(manager->Pool().Empty());
}

}  // namespace
}  // namespace veyra::test
