// The provider logic's view of the agent core: the adapters find the real components in the
// component coordinator at the moment of each call (bypass component on a cached policy, interceptor
// comm, identity cache, connection manager), answer the safe value when the service is not running,
// resolve through the system resolver and read the routing settings from a real configuration
// coordinator on a temporary data directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "config/ConfigStore.h"
#include "config/ConfigTestFixture.h"
#include "providers/logic/AppComm.h"
#include "providers/logic/FlowServices.h"
#include "providers/logic/PacketProvider.h"
#include "providers/logic/ProviderServices.h"
#include "support/CoordinatorTestAccess.h"
#include "support/FakeComponents.h"
#include "support/IdleConnectionTunnel.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/bypass-component/PolicyCache.h"
#include "veyra_us/component-wiring/CoordinatorBypassConfig.h"
#include "veyra_us/component-wiring/CoordinatorConfigAccess.h"
#include "veyra_us/component-wiring/ProviderCoreServices.h"
#include "veyra_us/component-wiring/ServiceBypassComponent.h"
#include "veyra_us/component-wiring/ServiceComponentFactory.h"
#include "veyra_us/connection-manager/VeyrConnectionInfo.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/connection-manager/VeyrConnectionManagerDelegate.h"
#include "veyra_us/identity-cache_dsk/IdentityCacheImpl_dsk.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"
#include "veyra_us/orchestrator/VeyraOrchestrator.h"

namespace veyra {

namespace wiring {
namespace {

using util::IP::IpAddr_t;

// The two lists are disjoint, and a domain in neither, such as "other.lab.test", is the case where
// the policy has no opinion. MakeComponents stores this text through the policy cache.
constexpr const char* kCorePolicy = R"({"bypassDomains": ["bypass.lab.test"], "tunnelDomains": ["tunnel.lab.test"]})";

// Takes numeric addresses: make_address throws on other text, so a mistyped literal ends the test
// instead of comparing a wrong address.
IpAddr_t Address(const char* text) { return IpAddr_t(boost::asio::ip::make_address(text)); }

// Comparing texts keeps the order of the addresses significant and makes a failed expectation
// readable.
std::vector<std::string> Texts(const std::vector<IpAddr_t>& addresses) {
    std::vector<std::string> texts;
    for (const auto& address : addresses) texts.push_back(util::IP::IpAddrToString(address));
    return texts;
}

// The cloud events the connection manager reports, in order.
class RecordingManagerDelegate final : public VeyrConnectionManagerDelegate {
public:
    // Keeps the kind and drops the buffer. The lock lets an event arrive on another thread than
    // the one reading the list.
    void HandleCloudEvent(int kind, const util::AutoBuffer*) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back(kind);
    }
    // This and the callbacks below answer fixed values and record nothing, so Events() holds cloud
    // events alone.
    int32_t HandleClientAuthEvent(std::stringstream&, uint32_t, const std::string&) override { return 0; }
    void HandleCloudError(const boost::system::error_code&) override {}
    void HandleProxyInfoChange(const util::AutoBuffer*) override {}
    int32_t GetConnectionStatus() override { return 0; }
    bool IsShuttingDown() override { return false; }
    // Returns a copy made under the lock, so a comparison is not disturbed by an event that
    // arrives meanwhile.
    std::vector<int> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_events;
};

// Fixture with one coordinator and one set of adapters per test. The orchestrator and the
// terminating flag are reached through statics and outlive a test, so both ends of the fixture
// reset them. A test chooses how much of the service exists: nothing, components that no slot
// holds (MakeComponents), or the installed service (StartService).
class ProviderCoreServicesTest : public config::test::ConfigTestBase {
protected:
    void SetUp() override {
        ConfigTestBase::SetUp();
        // An orchestrator or a raised terminating flag left by an earlier test would change what
        // the adapters find in this one.
        VeyraOrchestrator::ResetInstance();
        ComponentCoordinatorTestAccess::SetTerminating(false);
        m_coordinator = std::make_shared<config::ConfigCoordinator>();
        // The adapters are made while no orchestrator exists and are not rebuilt later, so each
        // test that starts the service also shows that they look up their components when called.
        m_services = MakeProviderCoreServices(FixedCoordinator(m_coordinator));
    }
    void TearDown() override {
        // The orchestrator goes first, then the fixture's own references, and the base class last.
        // The typed members such as m_cache still hold their components until the fixture itself
        // is destroyed.
        VeyraOrchestrator::ResetInstance();
        ComponentCoordinatorTestAccess::SetTerminating(false);
        m_components = {};
        m_coordinator.reset();
        ConfigTestBase::TearDown();
    }

    // The service's components as its start leaves them: the bypass component with its cached
    // policy applied, the interceptor comm reaching its peers through the coordinator, the identity
    // cache and a connection manager holding a system tunnel.
    void MakeComponents() {
        {
            // The inner scope ends the cache and its config before the bypass component is made;
            // what links the two is the same data directory and coordinator.
            CoordinatorBypassConfig config(FixedCoordinator(m_coordinator));
            PolicyCache cache(m_dataDir, config);
            ASSERT_TRUE(cache.StoreAnswer(kCorePolicy, "\"e1\""));
        }
        ServiceBypassOptions bypassOptions;
        bypassOptions.coordinator = FixedCoordinator(m_coordinator);
        bypassOptions.dataDirectory = m_dataDir;
        bypassOptions.defaultTolkHost = "tolk.lab.test";
        bypassOptions.peers = std::make_shared<BypassPeers>();
        bypassOptions.startMonitor = false;
        m_bypass = CreateServiceBypassComponent(bypassOptions);
        // Started before it can be installed, because the tests ask for policy decisions right
        // after StartService, without waiting.
        m_bypass->Startup(std::string());

        InterceptorCommDeps deps;
        deps.peers = CreateCoordinatorPeers();
        // Waits requested through this hook return at once, so the tests do not spend real time on
        // them.
        deps.sleep = [](std::chrono::milliseconds) {};
        deps.resolve = [this](const std::string& host, bool ipv4Only, std::vector<IpAddr_t>& out) {
            std::lock_guard lock(m_resolveMutex);
            m_resolved.push_back(host + (ipv4Only ? " v4" : " any"));
            if (host != "fresh.lab.test") return boost::system::error_code(ENOENT, boost::system::generic_category());
            out.push_back(Address("198.51.100.20"));
            return boost::system::error_code();
        };
        m_interceptor = InterceptorCommImpl::Create(std::move(deps));

        IdentityCacheOptions cacheOptions;
        cacheOptions.config = std::make_shared<CoordinatorConfigAccess>(FixedCoordinator(m_coordinator));
        // A fixed user keeps the cache independent of who is logged in on the machine that runs
        // the tests.
        cacheOptions.usersLoggedIn = [](std::set<std::string>& users) { users = {"alice"}; };
        m_cache = IdentityCacheImpl_dsk::Create(cacheOptions);

        m_manager = VeyrConnectionManager::Create(&m_delegate, ConnectionManagerEnvironment{});
        // This is the tunnel that HasSystemTunnel() finds and that the missing-interface test
        // expects to see closed.
        m_manager->Pool().AddTunnel(0, std::make_shared<veyra::test::IdleConnectionTunnel>(), true, false);
        m_delegate.Clear();  // the manager's own creation event

        // Positional initialisation: the order must match the declaration of Components. The same
        // objects stay reachable through the typed members, which lets a test look at a component
        // behind the adapters' back.
        m_components = {m_interceptor, m_cache, m_bypass, m_manager};
    }

    // The running service's orchestrator with the components in its slots.
    void StartService() {
        MakeComponents();
        // Install takes what m_components holds at this moment, so the components have to be made
        // first.
        ComponentCoordinatorTestAccess::Install(*VeyraOrchestrator::GetInstance(), m_components);
    }

    // Copy of the lookups so far, in order; an empty list shows that no answer needed the
    // resolver.
    std::vector<std::string> Resolved() {
        std::lock_guard lock(m_resolveMutex);
        return m_resolved;
    }

    // Hands out raw pointers into m_services, so a provider built from them must not outlive the
    // fixture. The tests keep theirs as locals or temporaries.
    provider::PacketProvider::Dependencies Dependencies() {
        provider::PacketProvider::Dependencies deps;
        deps.core = m_services.core.get();
        deps.identity = m_services.identity.get();
        deps.connection = m_services.connection.get();
        deps.resolver = m_services.resolver.get();
        return deps;
    }

    std::shared_ptr<config::ConfigCoordinator> m_coordinator;
    ProviderCoreServices m_services;
    // The connection manager gets this object's raw address. Members are destroyed in reverse
    // order, so it is declared before m_manager to outlive it.
    RecordingManagerDelegate m_delegate;
    std::shared_ptr<ServiceBypassComponent> m_bypass;
    std::shared_ptr<InterceptorCommImpl> m_interceptor;
    std::shared_ptr<IdentityCacheImpl_dsk> m_cache;
    std::shared_ptr<VeyrConnectionManager> m_manager;
    ComponentCoordinatorTestAccess::Components m_components;
    // Guards m_resolved, which the resolve hook writes on whatever thread performs the lookup.
    std::mutex m_resolveMutex;
    std::vector<std::string> m_resolved;
};

TEST_F(ProviderCoreServicesTest, FlowDecisionsAskTheBypassComponentAndTheInterceptorComm) {
    StartService();
    provider::FlowCoreServices& core = *m_services.core;
    EXPECT_TRUE(core.IsAlwaysTunnelDomain("tunnel.lab.test"));
    EXPECT_FALSE(core.IsAlwaysTunnelDomain("bypass.lab.test"));
    EXPECT_TRUE(core.ShouldDomainBeBypassed("bypass.lab.test"));
    EXPECT_FALSE(core.ShouldDomainBeBypassed("other.lab.test"));

    // Snooped addresses come back from the cache without a lookup; an unknown domain is resolved
    // (any family) and the answer appended to what the caller already has.
    core.AddSnoopedAddresses("cdn.lab.test", {Address("192.0.2.10"), Address("2001:db8::10")});
    std::vector<IpAddr_t> addresses;
    core.GetAddrsForDomain("cdn.lab.test", addresses);
    EXPECT_EQ(Texts(addresses), (std::vector<std::string>{"192.0.2.10", "2001:db8::10"}));
    EXPECT_TRUE(Resolved().empty());
    addresses = {Address("192.0.2.1")};
    core.GetAddrsForDomain("fresh.lab.test", addresses);
    EXPECT_EQ(Texts(addresses), (std::vector<std::string>{"192.0.2.1", "198.51.100.20"}));
    // Exactly one entry: the earlier question for cdn.lab.test added none, and " any" shows that
    // the lookup was not limited to IPv4.
    EXPECT_EQ(Resolved(), std::vector<std::string>{"fresh.lab.test any"});
}

TEST_F(ProviderCoreServicesTest, ProcessBypassFollowsTheInterceptorCommsSamlPids) {
    StartService();
    // The test's own pid belongs to a process that is certainly alive while the test runs.
    const auto self = static_cast<int32_t>(::getpid());
    provider::PacketProvider provider(Dependencies());
    // Baseline before the pid is registered; without it the positive answers below could have
    // another cause.
    EXPECT_FALSE(m_services.core->CheckForAppBypass(self));
    EXPECT_FALSE(provider.IsSamlAuthPid(self));

    m_interceptor->AddSamlAuthPid(static_cast<uint32_t>(self));
    // Has to come after AddSamlAuthPid, so that the next question is decided anew with the pid
    // registered.
    provider.RemovePidBypass(self);  // the provider's cached decision for the pid
    EXPECT_TRUE(provider.IsPidBypass(self));
    EXPECT_TRUE(provider.IsSamlAuthPid(self));
    EXPECT_TRUE(m_services.core->CheckForAppBypass(self));
    // A flow without a process is never a process bypass.
    for (const int32_t pid : {0, -1}) {
        // The adapter takes signed pids while AddSamlAuthPid takes unsigned ones, where -1 would
        // turn into 4294967295. Both questions must answer no for such values.
        EXPECT_FALSE(m_services.core->CheckForAppBypass(pid)) << pid;
        EXPECT_FALSE(m_services.core->IsSamlAuthPid(pid)) << pid;
    }
}

// The interceptor comm starts before the identity cache exists: the cache the service's factory makes
// connects it, so the interceptor comm hears of ended processes and forgets their SAML sign-in pids.
TEST_F(ProviderCoreServicesTest, IdentityCacheOfTheServiceTellsTheInterceptorCommOfEndedProcesses) {
    MakeComponents();
    // Fills the interceptor slot alone. MakeComponents also made an identity cache, but it stays
    // out of the slots, so the interceptor comm initialises without one.
    ComponentCoordinatorTestAccess::Install(*VeyraOrchestrator::GetInstance(), {.interceptor = m_interceptor});
    ASSERT_FALSE(m_interceptor->Initialize());  // start step 1: no identity cache yet
    wiring::ServiceComponentOptions options;
    options.standIns = std::make_shared<fake::FakeComponentFactory>();
    options.coordinator = FixedCoordinator(m_coordinator);
    options.config = std::make_shared<CoordinatorConfigAccess>(FixedCoordinator(m_coordinator));
    options.dataDirectory = m_dataDir;
    wiring::ServiceComponentFactory factory(options);
    // The cast checks that the factory made the real cache and not another kind; a null result
    // stops the test before Emit is called on it.
    const auto cache = std::dynamic_pointer_cast<IdentityCacheImpl_dsk>(factory.CreateIdentityCache());
    ASSERT_TRUE(cache);

    const auto self = static_cast<uint32_t>(::getpid());
    m_interceptor->AddSamlAuthPid(self);
    // Shows that the pid was known just before the event, so its absence afterwards is the work of
    // Emit.
    ASSERT_TRUE(m_interceptor->IsSamlAuthPid(self));
    // Reports the test's own pid as ended, which exercises the notification without a process
    // having to exit.
    cache->Emit(std::set<uint32_t>{self});
    EXPECT_FALSE(m_interceptor->IsSamlAuthPid(self));
}

TEST_F(ProviderCoreServicesTest, TunnelledConnectionsAreRecordedInTheIdentityCache) {
    StartService();
    const auto self = static_cast<uint32_t>(::getpid());
    provider::PacketProvider provider(Dependencies());
    const IpAddr_t destination = Address("203.0.113.5");
    const IpAddr_t source = Address("127.0.0.1");
    provider.AddDstPid(destination, 443, self);
    provider.SendProcessInfo(destination, 443, source, 40001);

    std::shared_ptr<util::ProcessInfoBase_dsk> info;
    // A false result means success here, as the filled info on the next line confirms.
    EXPECT_FALSE(m_cache->GetProcInfo(source, 40001, info));
    EXPECT_TRUE(info);
    std::string path;
    m_cache->GetProcPath(self, path);
    EXPECT_FALSE(path.empty());
    // The same record made directly through the adapter, with another source port so that it does
    // not meet the entry from the provider.
    EXPECT_FALSE(m_services.identity->AddProcInfo(6, source, 40002, self));
}

TEST_F(ProviderCoreServicesTest, MissingPacketTunnelInterfaceFailsTheConnection) {
    StartService();
    provider::PacketProvider provider(Dependencies());
    // Precondition: without a system tunnel the call below would report no event 5.
    EXPECT_TRUE(m_services.connection->HasSystemTunnel());
    provider.HandleNoPacketTunnelInterface();
    // The system tunnel is closed without a new lookup (event 5), then the mode fails open
    // (driver mode 14, event 16).
    EXPECT_FALSE(m_services.connection->HasSystemTunnel());
    EXPECT_TRUE(m_manager->Pool().Empty());
    EXPECT_EQ(m_manager->GetTunnelMode(), eTunnelFailedMode);
    // The order matters as well as the kinds. MakeComponents cleared the creation event, so the
    // list starts with the close.
    EXPECT_EQ(m_delegate.Events(), (std::vector<int>{5, 14, 16}));

    // Without a system tunnel nothing is restarted.
    m_delegate.Clear();
    provider.HandleNoPacketTunnelInterface();
    // The mode was already eTunnelFailedMode, yet 14 and 16 are reported again; just the close is
    // absent.
    EXPECT_EQ(m_delegate.Events(), (std::vector<int>{14, 16}));

    // The adapter can also lead the manager out of the failed mode.
    m_services.connection->SetTunnelMode(eTunnelRetry, 0, 0);
    EXPECT_EQ(m_manager->GetTunnelMode(), eTunnelRetry);
    // The user's disable holds against the provider side, whatever it passes.
    m_manager->SetTunnelMode(eDisabledByUser);
    // Same call path as the accepted change above, so the unchanged mode below comes from the
    // user's disable.
    m_services.connection->SetTunnelMode(eTunnelFailedMode, 1, 1);
    EXPECT_EQ(m_manager->GetTunnelMode(), eDisabledByUser);
}

TEST_F(ProviderCoreServicesTest, WithoutARunningServiceEveryAnswerIsTheSafeOne) {
    // The components exist and work but sit in no slot. A call that reached them by mistake would
    // leave traces, which the end of the test looks for.
    MakeComponents();
    const auto self = static_cast<uint32_t>(::getpid());
    // With the pid registered, a "no" from the adapter means that the component was not reached,
    // not that the pid is unknown.
    m_interceptor->AddSamlAuthPid(self);
    // Asks the same questions in each state of the service; the trace names the state in which an
    // expectation failed.
    const auto expectNothing = [&](const char* state) {
        SCOPED_TRACE(state);
        provider::FlowCoreServices& core = *m_services.core;
        EXPECT_FALSE(core.IsAlwaysTunnelDomain("tunnel.lab.test"));
        EXPECT_FALSE(core.ShouldDomainBeBypassed("bypass.lab.test"));
        core.AddSnoopedAddresses("cdn.lab.test", {Address("192.0.2.10")});
        std::vector<IpAddr_t> addresses = {Address("192.0.2.1")};
        core.GetAddrsForDomain("fresh.lab.test", addresses);
        // The caller's list comes back untouched; a lookup that got through would have appended
        // 198.51.100.20.
        EXPECT_EQ(Texts(addresses), std::vector<std::string>{"192.0.2.1"});
        EXPECT_FALSE(core.CheckForAppBypass(static_cast<int32_t>(self)));
        EXPECT_FALSE(core.IsSamlAuthPid(static_cast<int32_t>(self)));
        // True is the error here: the caller learns that nothing was recorded, whereas the running
        // service answers false.
        EXPECT_TRUE(m_services.identity->AddProcInfo(6, Address("127.0.0.1"), 40003, self));
        EXPECT_FALSE(m_services.connection->HasSystemTunnel());
        // These calls return nothing to check. Their lack of effect shows later in the manager's
        // events and in its pool.
        provider::PacketProvider(Dependencies()).HandleNoPacketTunnelInterface();
        m_services.connection->RestartConnection(true, true);
        m_services.connection->SetTunnelMode(eTunnelRetry, 0, 0);
        m_services.connection->SetNoPacketTunnelInterface();
    };

    // Before the service made its orchestrator: no lookup creates one.
    expectNothing("no orchestrator");
    // PeekInstance, unlike GetInstance, does not create the orchestrator, so it can prove that the
    // questions above made none.
    EXPECT_EQ(VeyraOrchestrator::PeekInstance(), nullptr);

    // The orchestrator exists but its components do not (not started, or already released).
    auto orchestrator = VeyraOrchestrator::GetInstance();
    expectNothing("empty slots");

    // The components are still in their slots while they terminate: none is handed out.
    ComponentCoordinatorTestAccess::Install(*orchestrator, m_components);
    // Raised after the components are installed, so the refusals that follow come from the flag
    // and not from empty slots.
    ComponentCoordinatorTestAccess::SetTerminating(true);
    expectNothing("terminating");
    ComponentCoordinatorTestAccess::SetTerminating(false);
    orchestrator.reset();

    // Nothing reached the components.
    std::vector<IpAddr_t> snooped;
    m_interceptor->GetAddrsForDomain("cdn.lab.test", snooped, false, false);
    EXPECT_TRUE(snooped.empty());
    EXPECT_TRUE(Resolved().empty());
    EXPECT_TRUE(m_delegate.Events().empty());
    // The tunnel added by MakeComponents is still there, so neither the missing interface nor the
    // restart closed it.
    EXPECT_FALSE(m_manager->Pool().Empty());
    std::shared_ptr<util::ProcessInfoBase_dsk> info;
    // An error is expected: no entry exists for port 40003, which each state tried to record.
    EXPECT_TRUE(m_cache->GetProcInfo(Address("127.0.0.1"), 40003, info));

    // Components of another kind in the slots answer nothing either.
    ComponentCoordinatorTestAccess::Install(
        *VeyraOrchestrator::GetInstance(),
        {.interceptor = std::make_shared<fake::FakeInterceptorComm>(std::make_shared<fake::CallLog>()),
         .bypass = fake::FakeComponentFactory().CreateBypassComponent(nullptr)});
    // The real interceptor comm still knows this pid, but its slot now holds a fake, and the
    // adapter does not look further.
    EXPECT_FALSE(m_services.core->IsSamlAuthPid(static_cast<int32_t>(self)));
    EXPECT_FALSE(m_services.core->CheckForAppBypass(static_cast<int32_t>(self)));
    EXPECT_FALSE(m_services.core->ShouldDomainBeBypassed("bypass.lab.test"));

    // Without a configuration coordinator the settings cannot be read.
    const auto unconfigured = MakeProviderCoreServices([] { return std::shared_ptr<config::ConfigCoordinator>(); });
    provider::ProviderSettings settings;
    // A missing coordinator is reported as an error, so the caller can tell it from settings that
    // were read as false.
    EXPECT_TRUE(unconfigured.settings->Read(settings));
}

// The packet thread keeps asking while the service starts, terminates and releases its orchestrator.
TEST_F(ProviderCoreServicesTest, CallsDuringStartAndStopOfTheServiceAreSafe) {
    // Made once, before the thread starts, and reinstalled in each cycle; the fixture's references
    // keep the components alive across the stops.
    MakeComponents();
    const auto self = static_cast<int32_t>(::getpid());
    m_interceptor->AddSamlAuthPid(static_cast<uint32_t>(self));
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::thread packetThread([&] {
        while (!done.load()) {
            // The three questions are separate calls, so a stop can fall between them. A round
            // with mixed answers is neither counted nor treated as a failure.
            const bool saml = m_services.core->IsSamlAuthPid(self);
            const bool tunnel = m_services.core->IsAlwaysTunnelDomain("tunnel.lab.test");
            const bool system = m_services.connection->HasSystemTunnel();
            (void)m_services.identity->AddProcInfo(6, Address("127.0.0.1"), 40010, static_cast<uint32_t>(self));
            // Either the whole service answers or nothing does; never a component of a stopped one.
            if (saml && tunnel && system) answered.fetch_add(1);
        }
    });
    // Cycle n waits until more than n full rounds were counted: cycle 0 for the first, cycle 4 for
    // the fifth. Rounds left over from earlier cycles count too, so a later cycle may stop the
    // service right after installing it.
    for (int cycle = 0; cycle < 5; ++cycle) {
        ComponentCoordinatorTestAccess::Install(*VeyraOrchestrator::GetInstance(), m_components);
        while (answered.load() <= cycle) std::this_thread::yield();
        // The flag goes up before the orchestrator is dropped, so lookups are refused during the
        // teardown, and comes down afterwards for the next cycle to start normally.
        ComponentCoordinatorTestAccess::SetTerminating(true);
        VeyraOrchestrator::ResetInstance();
        ComponentCoordinatorTestAccess::SetTerminating(false);
    }
    // Set before the join, which would otherwise wait forever for the thread's loop.
    done = true;
    packetThread.join();
    // Follows from the last cycle, which does not end before the fifth full round.
    EXPECT_GE(answered.load(), 5);
    // The pid is still registered in the interceptor comm; the answer is no because the last cycle
    // dropped the orchestrator.
    EXPECT_FALSE(m_services.core->IsSamlAuthPid(self));
}

TEST_F(ProviderCoreServicesTest, ResolverGivesEveryAddressOfTheSystemResolver) {
    provider::HostResolver& resolver = *m_services.resolver;
    std::vector<IpAddr_t> addresses;
    ASSERT_FALSE(resolver.Resolve("localhost", addresses));
    // Guards the loop below, which would pass on an empty list.
    ASSERT_FALSE(addresses.empty());
    // Which loopback addresses "localhost" has depends on the machine, IPv4, IPv6 or both, so the
    // test checks the property and not a fixed list.
    for (const auto& address : addresses) EXPECT_TRUE(util::IP::IsLoopbackAddr(address)) << Texts({address})[0];

    // Numeric hosts resolve to themselves, which gives an exact expectation for both families
    // without depending on a name server.
    for (const char* numeric : {"192.0.2.7", "2001:db8::7"}) {
        addresses.clear();
        ASSERT_FALSE(resolver.Resolve(numeric, addresses)) << numeric;
        EXPECT_EQ(Texts(addresses), std::vector<std::string>{numeric});
    }
    addresses.clear();
    EXPECT_TRUE(resolver.Resolve("", addresses));
    EXPECT_TRUE(addresses.empty());
}

TEST_F(ProviderCoreServicesTest, SettingsReaderTakesTheFourValuesFromTheConfiguration) {
    // Each value is false in one row and true in the other, so a reader that always gave the same
    // answer would fail in one of them.
    const provider::ProviderSettings cases[] = {
        {false, false, false, true},
        {true, true, true, false},
    };
    for (const auto& expected : cases) {
        // failOpen differs between the rows, so it is enough to name the failing one.
        SCOPED_TRACE(expected.failOpen);
        {
            // The store is destroyed before the coordinator is made, so the reader has to find the
            // values through what was committed.
            config::ConfigStore store(true, 0);
            store.SetCustomerID(config::kNoCustomerId);
            store.SetAllowAllQUICTraffic(expected.allowAllQuicTraffic, true);
            store.SetBlockIPv6(expected.blockIpv6Traffic, true);
            store.SetFailOpen(expected.failOpen, true);
            store.SetInterceptMode(expected.interceptMode);
            store.SetTamperProtectionState(config::eTamperProtectionEnabled);
            ASSERT_TRUE(store.Commit());
        }
        // A new coordinator for each row, since the fixture's own was made before these values
        // were written.
        const auto coordinator = std::make_shared<config::ConfigCoordinator>();
        const auto services = MakeProviderCoreServices(FixedCoordinator(coordinator));
        // Starts from the opposite of each expected value, {true, true, true, false} for the first
        // row, so a field that Read leaves untouched fails its comparison.
        provider::ProviderSettings settings{!expected.allowAllQuicTraffic, !expected.blockIpv6Traffic,
                                            !expected.failOpen, !expected.interceptMode};
        ASSERT_FALSE(services.settings->Read(settings));
        EXPECT_EQ(settings.allowAllQuicTraffic, expected.allowAllQuicTraffic);
        EXPECT_EQ(settings.blockIpv6Traffic, expected.blockIpv6Traffic);
        EXPECT_EQ(settings.failOpen, expected.failOpen);
        EXPECT_EQ(settings.interceptMode, expected.interceptMode);
    }
}

}  // namespace
}  // namespace wiring
}  // namespace veyra
