// The proxy comm's service peers on a real configuration coordinator: the settings it reads, the
// user's PAC script it keeps, the bypass-ETag signal reaching it; the tunnel as the proxy comm asks
// it; and a tunnel's local-proxy port while the service has no proxy comm.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/veyra_us/component-wiring/CoordinatorFixture.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/component-wiring/CoordinatorTunnelSettings.h"
#include "veyra_us/component-wiring/ServiceProxyComm.h"

namespace veyra::wiring {
namespace {

class ServiceProxyCommTest : public test::CoordinatorTestBase {
protected:
    std::shared_ptr<ProxyCommPeers> Peers() {
        return CreateServiceProxyCommPeers(std::make_shared<CoordinatorTunnelSettings>(m_source), m_source);
    }
};

class CountingHandler final : public config::EtagSettingHandler {
public:
    void Handle(const EventType&) override { ++count; }
    std::atomic<int> count{0};
};

TEST_F(ServiceProxyCommTest, PeersReadAndWriteTheCoordinatorsSettings) {
    const auto peers = Peers();
    EXPECT_EQ(peers->GetConfig("localProxyPort", "0"), "0");
    EXPECT_EQ(peers->GetConfig("maxAccModeSessionFailureRetryCount", "3"), "3");
    peers->SetConfig("imPacContents", "function FindProxyForURL(u, h) { return \"DIRECT\"; }");
    EXPECT_EQ(peers->GetConfig("imPacContents", ""), "function FindProxyForURL(u, h) { return \"DIRECT\"; }");
    // The listener's saved script is the one the configuration keeps.
    const auto options = peers->MakeAcceptorOptions(1000);
    EXPECT_EQ(options.sessionUid, 1000u);
    ASSERT_TRUE(options.pacSources.savedScript);
    EXPECT_EQ(options.pacSources.savedScript(), "function FindProxyForURL(u, h) { return \"DIRECT\"; }");
    // Without the service's components: no interceptor, no lookup client.
    EXPECT_FALSE(peers->HasInterceptor());
    EXPECT_TRUE(peers->SendProxyPort(8080));
    EXPECT_FALSE(options.pacSources.lookupHost());
    ASSERT_TRUE(options.pacSources.policyLists);
    EXPECT_FALSE(options.pacSources.policyLists());  // no bypass component
}

TEST_F(ServiceProxyCommTest, BypassEtagChangesReachTheSubscribedHandler) {
    const auto peers = Peers();
    auto handler = std::make_shared<CountingHandler>();
    boost::signals2::connection connection;
    ASSERT_TRUE(peers->SubscribeEtag(handler, connection));
    ASSERT_TRUE(m_coordinator->SetConfig("BETG", "\"etag-7\""));
    // The coordinator posts its events from a thread of its own.
    for (int i = 0; i < 500 && handler->count == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(handler->count, 1);
    EXPECT_EQ(peers->GetConfig("BETG", ""), "\"etag-7\"");
    connection.disconnect();
    ASSERT_TRUE(m_coordinator->SetConfig("BETG", "\"etag-8\""));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(handler->count, 1);
}

TEST_F(ServiceProxyCommTest, TunnelAnswersItsUsersSessionAndLogin) {
    auto user = std::make_shared<util::UserInfo>(1, "", "root", "root", true);
    InTunnelProxyCommTunnel tunnel(user);
    EXPECT_EQ(tunnel.GetSessionToken(), "");
    user->SetSessionToken("session-1");
    EXPECT_EQ(tunnel.GetSessionToken(), "session-1");
    EXPECT_EQ(tunnel.ServedUid(), 0u);
    tunnel.SendClientContextToZq();  // no in-tunnel services attached: nothing happens

    // Without a proxy comm in the service the tunnel's port answers not running and starts nothing.
    const auto port = CreateTunnelLocalProxy(nullptr, std::make_shared<InTunnelProxyCommTunnel>(user));
    EXPECT_FALSE(port->IsRunning());
    EXPECT_FALSE(port->IsConfigured());
    port->Start(3);
    port->Stop(true);
    EXPECT_FALSE(port->IsRunning());
}

}  // namespace
}  // namespace veyra::wiring
