// The hooks between the service's components, as the service wires them: the lookup client's peers
// (the authentication connector, the intercept certificate, the local segments), the bypass
// component's peers in the connection manager (tunnel mode, the service's name for the user,
// send-all-traffic) and the connection manager's services (the "x-interceptMode" record, the DNS cache
// flush). Every component is the real one, found through the component coordinator as in the service,
// on a real configuration coordinator on a temporary data directory.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "config/ConfigCoordinator.h"
#include "config/ConfigStore.h"
#include "config/ConfigTestFixture.h"
#include "fake/dns/RecordingDnsCacheFlusher.h"
#include "fake/ifaddrs/FakeInterfaceAddressReader.h"
#include "support/CoordinatorTestAccess.h"
#include "support/IdleConnectionTunnel.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/ac-comm_dsk/ACComm_dsk.h"
#include "veyra_us/bypass-component/BypassComponent.h"
#include "veyra_us/component-wiring/ConnectionManagerWiring.h"
#include "veyra_us/component-wiring/CoordinatorConfigAccess.h"
#include "veyra_us/component-wiring/CoordinatorTolkConfig.h"
#include "veyra_us/component-wiring/CoordinatorTolkPeers.h"
#include "veyra_us/component-wiring/ServiceBypassComponent.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/connection-manager/VeyrConnectionManagerDelegate.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"
#include "veyra_us/orchestrator/VeyraOrchestrator.h"
#include "veyra_us/tolk-comm/TolkComm.h"

namespace veyra {

namespace wiring {
namespace {

using std::chrono::seconds;

template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds limit = seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The cloud events the connection manager reports, with their one-byte payloads.
class RecordingManagerDelegate final : public VeyrConnectionManagerDelegate {
public:
    void HandleCloudEvent(int kind, const util::AutoBuffer* payload) override {
        std::lock_guard lock(m_mutex);
        std::string text = std::to_string(kind);
        if (payload && payload->Size() == 1) text += ":" + std::to_string(payload->Data()[0]);
        m_events.push_back(text);
    }
    int32_t HandleClientAuthEvent(std::stringstream&, uint32_t, const std::string&) override { return 0; }
    void HandleCloudError(const boost::system::error_code&) override {}
    void HandleProxyInfoChange(const util::AutoBuffer*) override {}
    int32_t GetConnectionStatus() override { return 0; }
    bool IsShuttingDown() override { return false; }
    std::vector<std::string> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// The launches of the launcher tool the authentication-connector comm makes.
class LaunchRecorder {
public:
    int Launch(const ACLaunch& launch) {
        std::lock_guard lock(m_mutex);
        m_launches.push_back(launch);
        m_changed.notify_all();
        return 0;
    }
    bool WaitFor(size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, seconds(10), [&] { return m_launches.size() >= count; });
    }
    std::vector<ACLaunch> Launches() {
        std::lock_guard lock(m_mutex);
        return m_launches;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ACLaunch> m_launches;
};

class ServiceHooksTest : public config::test::ConfigTestBase {
protected:
    void SetUp() override {
        ConfigTestBase::SetUp();
        VeyraOrchestrator::ResetInstance();
        // Tamper protection off for good: the protected preferences (the connector's host) count.
        config::ConfigCoordinator::InitializeConfigStoreWith(4711, true);
        m_coordinator = config::ConfigCoordinator::GetInstance(true);
        platform::SetDnsCacheFlusher(m_flusher);
        platform::SetInterfaceAddressReader(m_addresses);
    }
    void TearDown() override {
        VeyraOrchestrator::ResetInstance();
        m_components = {};
        m_manager.reset();
        m_bypass.reset();
        m_acComm.reset();
        m_tolk.reset();
        m_tolkPeers.reset();
        platform::SetInterfaceAddressReader(nullptr);
        platform::SetDnsCacheFlusher(nullptr);
        m_coordinator.reset();
        ConfigTestBase::TearDown();
    }

    // The service's components: the lookup client on the lookup peers of the service, the
    // authentication-connector comm launching into the recorder as the console user "nobody", the
    // bypass component and the interceptor comm reaching their peers through the coordinator, and a
    // connection manager with the service's services whose system tunnel carries `user`.
    void StartService(std::shared_ptr<util::UserInfo> user = nullptr) {
        TolkCommEnvironment environment;
        environment.config = std::make_shared<CoordinatorTolkConfig>(FixedCoordinator(m_coordinator));
        m_tolkPeers = std::make_shared<CoordinatorTolkPeers>();
        environment.peers = m_tolkPeers;
        environment.dataDirectory = m_dataDir;
        environment.defaultTolkHost = "tolk.built-in.test";
        m_components.tolk = m_tolk = TolkComm::Create(std::move(environment));

        ACComm_dsk::Options ac;
        ac.consoleUser = [](std::string& name) {
            name = "nobody";
            return boost::system::error_code();
        };
        ac.launch = [this](const ACLaunch& launch) { return m_launches.Launch(launch); };
        ac.sleep = [](std::chrono::seconds) {};
        ac.scheduler = [] { return std::shared_ptr<util::Scheduler>(); };
        const std::string host = m_coordinator->GetConfig("authConnectorHost", std::string());
        m_components.acComm = m_acComm =
            ACComm_dsk::Create(host, std::make_shared<CoordinatorConfigAccess>(FixedCoordinator(m_coordinator)), ac);

        ServiceBypassOptions bypassOptions;
        bypassOptions.coordinator = FixedCoordinator(m_coordinator);
        bypassOptions.dataDirectory = m_dataDir;
        bypassOptions.defaultTolkHost = "tolk.built-in.test";
        bypassOptions.startMonitor = false;
        m_components.bypass = m_bypass = CreateServiceBypassComponent(bypassOptions);

        InterceptorCommDeps deps;
        deps.peers = CreateCoordinatorPeers();
        deps.sleep = [](std::chrono::milliseconds) {};
        m_components.interceptor = InterceptorCommImpl::Create(std::move(deps));

        ConnectionManagerEnvironment managerEnvironment;
        managerEnvironment.services = CreateServiceConnectionServices();
        m_components.manager = m_manager = VeyrConnectionManager::Create(&m_delegate, std::move(managerEnvironment));
        if (user)
            m_manager->Pool().AddTunnel(0, std::make_shared<veyra::test::IdleConnectionTunnel>(std::move(user)), true,
                                        false);

        ComponentCoordinatorTestAccess::Install(*VeyraOrchestrator::GetInstance(), m_components);
    }

    std::string Preference(const std::string& key) {
        std::string value;
        util::Preferences::Create(util::kVeyraAppKey)->GetPref(util::kVeyraAppKey, key, value);
        return value;
    }
    // Every diagnostic-log file, joined.
    std::string DiagnosticLog() const {
        std::string all;
        std::error_code error;
        for (std::filesystem::directory_iterator it(m_root.Path(), error), end; !error && it != end;
             it.increment(error))
            if (it->path().filename().string().rfind("veyr-agent-log", 0) == 0) {
                std::ifstream in(it->path());
                all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        return all;
    }
    bool WaitForDiagnostic(const std::string& text) {
        return WaitUntil([&] { return DiagnosticLog().find(text) != std::string::npos; });
    }

    std::shared_ptr<config::ConfigCoordinator> m_coordinator;
    std::shared_ptr<platform::RecordingDnsCacheFlusher> m_flusher =
        std::make_shared<platform::RecordingDnsCacheFlusher>();
    std::shared_ptr<platform::FakeInterfaceAddressReader> m_addresses =
        std::make_shared<platform::FakeInterfaceAddressReader>();
    RecordingManagerDelegate m_delegate;
    LaunchRecorder m_launches;
    std::shared_ptr<CoordinatorTolkPeers> m_tolkPeers;
    std::shared_ptr<TolkComm> m_tolk;
    std::shared_ptr<ACComm_dsk> m_acComm;
    std::shared_ptr<ServiceBypassComponent> m_bypass;
    std::shared_ptr<VeyrConnectionManager> m_manager;
    ComponentCoordinatorTestAccess::Components m_components;
};

constexpr const char* kPassiveAnswer =
    R"({"opMode": "PASSIVE", "connectList": [{"name": "dp1", "IP": "192.0.2.1", "host": "dp1.test"}]})";

TEST_F(ServiceHooksTest, APassiveAnswerHasTheConnectorToldOfTheConsoleUsersLogon) {
    SetPreference("authConnectorHost", "ac.corp.test");
    StartService();
    // The console user is known before the answer arrives.
    EXPECT_FALSE(m_tolk->HandleConsoleUserNotification({-1, "nobody", ""}));
    EXPECT_FALSE(m_acComm->IsStarted());

    ASSERT_TRUE(m_tolk->ProcessTolkResponse(kPassiveAnswer, false));
    // The connector's work queue runs and launches the launcher tool as the console user.
    EXPECT_TRUE(m_acComm->IsStarted());
    ASSERT_TRUE(m_launches.WaitFor(1));
    const ACLaunch launch = m_launches.Launches().front();
    EXPECT_EQ(launch.user, "nobody");
    EXPECT_EQ(launch.uid, 65534u);
    EXPECT_EQ(launch.arguments, (std::vector<std::string>{"/usr/sbin/veyrad", "-l", "1", "--achost", "ac.corp.test"}));

    // While the agent stays passive, a console user's login asks again.
    m_tolk->HandleConsoleUserNotification({-1, "nobody", ""});
    EXPECT_TRUE(m_launches.WaitFor(2));
}

TEST_F(ServiceHooksTest, NoConnectorIsToldWithoutItsHostOrWithSeveralUsers) {
    struct Case {
        const char* name;
        const char* host;
        bool multipleUsers;
    };
    for (const Case& c : {Case{"no host", "", false}, Case{"several users", "ac.corp.test", true}}) {
        SCOPED_TRACE(c.name);
        if (*c.host != '\0') SetPreference("authConnectorHost", c.host);
        if (c.multipleUsers) {
            {
                config::ConfigStoreTransaction transaction;
                config::ConfigStore store(false, 0);
                ASSERT_FALSE(store.GetStatus());
                store.SetMultipleConcurrentUsers(true);
                ASSERT_TRUE(store.Commit());
            }
            config::ConfigCoordinator::ResetInstance();
            m_coordinator = config::ConfigCoordinator::GetInstance(true);
            ASSERT_TRUE(m_coordinator->GetConfig("multipleConcurrentUsers", false));
        }
        StartService();
        const size_t emptyHost = Traced("acHost is empty");
        m_tolk->HandleConsoleUserNotification({-1, "nobody", ""});
        ASSERT_TRUE(m_tolk->ProcessTolkResponse(kPassiveAnswer, false));
        EXPECT_FALSE(m_acComm->IsStarted());
        EXPECT_EQ(Traced("acHost is empty") - emptyHost, *c.host == '\0' ? 1u : 0u);
        VeyraOrchestrator::ResetInstance();
    }
    EXPECT_TRUE(m_launches.Launches().empty());
}

TEST_F(ServiceHooksTest, AMissingInterceptCertificateIsWarnedAboutInTheStatus) {
    // The certificate stores the agent reads hold no certificate with the build's thumbprint.
    StartService();
    std::vector<TolkState> states;
    m_tolk->AddInterceptCertStatus_dsk(states);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].type, 2u);
    EXPECT_EQ(states[0].text, "Veyr SSL intercept certificate was NOT found");
    EXPECT_TRUE(WaitForDiagnostic("Veyr SSL intercept certificate was NOT found")) << DiagnosticLog();
}

TEST_F(ServiceHooksTest, AnAnswerFromTheServiceSendsTheLocalSegmentsToTheInterceptor) {
    using platform::FakeInterfaceAddressReader;
    platform::InterfaceAddress loopback = FakeInterfaceAddressReader::V4("lo", "127.0.0.1", "255.0.0.0");
    loopback.loopback = true;
    m_addresses->SetAddresses({loopback, FakeInterfaceAddressReader::V4("eth0", "192.168.7.20", "255.255.255.0"),
                               FakeInterfaceAddressReader::V4("eth1", "10.20.30.40", "255.255.0.0")});
    StartService();
    ASSERT_TRUE(m_tolk->ProcessTolkResponse(
        R"({"opMode": "ACTIVE", "connectList": [{"name": "dp1", "IP": "192.0.2.1", "host": "dp1.test"}]})", false));
    // The interceptor comm hands them to the bypass component, which answers the routing queries.
    EXPECT_EQ(m_bypass->GetLocalSegments(), (std::vector<std::string>{"10.20.30.40/16", "192.168.7.20/24"}));

    // Additional properties of a routing policy are no answer of the service's: nothing is sent.
    m_addresses->SetAddresses({FakeInterfaceAddressReader::V4("eth0", "172.16.1.1", "255.255.255.0")});
    ASSERT_TRUE(m_tolk->ProcessTolkResponse(R"({"sendAllTraffic": false})", true));
    EXPECT_EQ(m_bypass->GetLocalSegments(), (std::vector<std::string>{"10.20.30.40/16", "192.168.7.20/24"}));
}

TEST_F(ServiceHooksTest, ARoutingPolicyNamesTheServicesUserAndPassesSendAllTrafficToTheManager) {
    auto user = std::make_shared<util::UserInfo>(0, "", "non-interactive-user", "root", false);
    user->SetUserNameFromVeyr("alice@corp");
    StartService(user);
    // The policy's properties turn send-all-traffic on; the manager hands it to the interception layer.
    m_bypass->Component().SetBypassListText(
        eTolkBypassList, R"({"bypassDomains": ["bypass.test"], "unparsedProperties": "{\"sendAllTraffic\": true}"})");
    m_bypass->Component().ParseBypassesJSON(false);
    const auto events = m_delegate.Events();
    EXPECT_NE(std::find(events.begin(), events.end(), "20:1"), events.end()) << ::testing::PrintToString(events);
    // The summary names the user the service attributes the system tunnel's traffic to.
    EXPECT_TRUE(WaitForDiagnostic("Routing Response (alice@corp) - IP bypass count: 0, Domain bypass count: 1"))
        << DiagnosticLog();
}

TEST_F(ServiceHooksTest, EveryModeChangeRecordsNotConnectedAndAConnectFlushesTheDnsCache) {
    StartService();
    CoordinatorBypassPeers peers;
    ASSERT_TRUE(peers.HasConnectionManager());

    // The policy check of a connected tunnel records the interception mode; every mode change, a
    // connect among them, records "not connected" until the next check.
    m_bypass->Component().SetFullInterceptModeInPrefs(true);
    EXPECT_EQ(Preference(BypassComponent::kInterceptModePref), "Full");
    m_manager->SetTunnelMode(eTunnelRetry, false, 0);
    EXPECT_EQ(Preference(BypassComponent::kInterceptModePref), "NotConnected");
    EXPECT_FALSE(peers.IsTunnelConnected());
    EXPECT_TRUE(m_flusher->Calls().empty());

    m_bypass->Component().SetFullInterceptModeInPrefs(true);
    EXPECT_EQ(Preference(BypassComponent::kInterceptModePref), "Full");
    m_manager->SetTunnelMode(eTunnelConnected, false, 0);
    EXPECT_EQ(Preference(BypassComponent::kInterceptModePref), "NotConnected");
    EXPECT_TRUE(peers.IsTunnelConnected());
    EXPECT_EQ(m_flusher->Calls(), (std::vector<std::string>{"resolvectl flush-caches"}));

    m_manager->SetTunnelMode(eTunnelFailedMode, false, 0);
    EXPECT_FALSE(peers.IsTunnelConnected());
    EXPECT_EQ(m_flusher->Calls().size(), 1u);
}

}  // namespace
}  // namespace wiring
}  // namespace veyra
