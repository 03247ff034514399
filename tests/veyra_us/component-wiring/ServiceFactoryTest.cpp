// The service's component factory: its real components, or a stand-ins' factory's where a test gives
// one; and the lookup client's peers found through the component coordinator.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/client-auth-data_us/ClientAuthData.h"
#include "support/FakeComponents.h"
#include "veyra_us/component-wiring/CoordinatorTolkPeers.h"
#include "veyra_us/component-wiring/ServiceBypassComponent.h"
#include "veyra_us/component-wiring/ServiceCDQComponent.h"
#include "veyra_us/component-wiring/ServiceComponentFactory.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/identity-cache_dsk/IdentityCacheImpl_dsk.h"
#include "veyra_us/openvpn-comm_dsk/TunnelDesktopServices.h"
#include "veyra_us/proxy-comm_dsk/ProxyComm_dsk.h"
#include "veyra_us/tolk-comm/TolkComm.h"

namespace veyra::wiring {
namespace {

TEST(ServiceComponentFactoryTest, BuiltComponentsAreRealAndTheRestComeFromTheStandIns) {
    auto standIns = std::make_shared<fake::FakeComponentFactory>();
    // Every stand-in creation fails here: whatever the factory still makes is its own real component.
    standIns->failCreation = {"UIComm",          "RTStats",  "CDQComponent", "IdentityCache",         "ClientAuthData",
                              "BypassComponent", "TolkComm", "QaaComm",      "VeyrConnectionManager", "ProxyComm"};
    ServiceComponentOptions options;
    options.standIns = standIns;
    options.coordinator = [] { return std::shared_ptr<config::ConfigCoordinator>(); };
    ServiceComponentFactory factory(options);

    const auto tolk = factory.CreateTolkComm(nullptr);
    ASSERT_TRUE(tolk);
    EXPECT_TRUE(std::dynamic_pointer_cast<TolkComm>(tolk));
    const auto cache = factory.CreateIdentityCache();
    ASSERT_TRUE(cache);
    EXPECT_TRUE(std::dynamic_pointer_cast<IdentityCacheImpl_dsk>(cache));

    EXPECT_TRUE(
        std::dynamic_pointer_cast<VeyrConnectionManager>(factory.CreateVeyrConnectionManager(nullptr, nullptr)));
    // The bypass component is real and answers the interceptor comm's routing queries.
    const auto bypass = factory.CreateBypassComponent(nullptr);
    ASSERT_TRUE(bypass);
    EXPECT_TRUE(std::dynamic_pointer_cast<ServiceBypassComponent>(bypass));
    EXPECT_TRUE(std::dynamic_pointer_cast<BypassQueries>(bypass));
    // The direct-or-cloud component is real and is the stream control of the packet path.
    const auto cdq = factory.CreateCDQComponent();
    EXPECT_TRUE(std::dynamic_pointer_cast<ServiceCDQComponent>(cdq));
    EXPECT_TRUE(std::dynamic_pointer_cast<CdqStreamControl>(cdq));
    EXPECT_FALSE(factory.GetRTStatsComponent());
    EXPECT_FALSE(factory.CreateUIComm(nullptr, nullptr));
    EXPECT_FALSE(factory.CreateProxyComm(nullptr));
    // The client-authentication exchange is the real one.
    EXPECT_TRUE(std::dynamic_pointer_cast<config::ClientAuthData>(factory.CreateClientAuthData()));
    EXPECT_FALSE(factory.CreateQaaComm());
    // The agent hosts file the tunnels write is removed by the factory itself.
    const std::string hosts = openvpn::GetVeyraHostFilePath();
    std::filesystem::create_directories(std::filesystem::path(hosts).parent_path());
    std::ofstream(hosts) << "192.0.2.20 speedtest.veyr.local\n";
    ASSERT_TRUE(std::filesystem::exists(hosts));
    factory.RemoveVeyraHostFile();
    EXPECT_FALSE(std::filesystem::exists(hosts));
    EXPECT_FALSE(standIns->Log()->Contains("RemoveVeyraHostFile"));
}

// Without stand-ins the factory makes the service-control interface, the statistics and the local
// proxy itself; the QA listener and the authentication-connector comm come from the program's makers.
TEST(ServiceComponentFactoryTest, WithoutStandInsTheFactoryMakesItsOwnAndTheMakersTheRest) {
    ServiceComponentOptions options;
    options.coordinator = [] { return std::shared_ptr<config::ConfigCoordinator>(); };
    std::vector<std::string> acHosts;
    options.acComm = [&acHosts](const std::string& host) {
        acHosts.push_back(host);
        return std::shared_ptr<IACComm_dsk>();
    };
    ServiceComponentFactory factory(options);
    EXPECT_TRUE(factory.CreateUIComm(nullptr, nullptr));
    const auto stats = factory.GetRTStatsComponent();
    ASSERT_TRUE(stats);
    EXPECT_EQ(factory.GetRTStatsComponent(), stats);  // one component until it is released
    factory.ResetRTStatsComponent();
    EXPECT_NE(factory.GetRTStatsComponent(), stats);
    const auto proxy = factory.CreateProxyComm(nullptr);
    ASSERT_TRUE(proxy);
    EXPECT_FALSE(proxy->IsDisabledByUser());
    EXPECT_FALSE(factory.CreateQaaComm());
    EXPECT_FALSE(factory.CreateACComm("ac.lab.test"));
    EXPECT_EQ(acHosts, std::vector<std::string>{"ac.lab.test"});
}

TEST(ServiceComponentFactoryTest, TolkPeersWithoutCoordinatorDoNothing) {
    CoordinatorTolkPeers peers;
    peers.SendServiceDomainBypass("tolk.lab.test");
    EXPECT_EQ(peers.GetDefaultUserName(), "");
    peers.SetLookupProxyUsed(true);
    peers.ClearLookupProxyUsed();
    peers.SetClientInfoResponse("{}");
    EXPECT_TRUE(peers.GetLocalSegments().empty());
    peers.RetryIfPassiveNoNetwork();
}

}  // namespace
}  // namespace veyra::wiring
