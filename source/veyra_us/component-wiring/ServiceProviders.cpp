#include "veyra_us/component-wiring/ServiceProviders.h"

#include <atomic>
#include <utility>

#include "dns/SystemResolvers.h"
#include "kcomm/CommandChannel.h"
#include "linux/sockowner/SockDiagOwnerLookup.h"
#include "logging/TraceLog.h"
#include "process/ProcessTable.h"
#include "providers/logic/AppComm.h"
#include "providers/logic/CommandRelayOSX.h"
#include "providers/logic/KernelPassPolicy.h"
#include "providers/logic/PacketProviderWrapper.h"
#include "providers/logic/RouterFlowAdapter.h"
#include "providers/packet-tunnel/PacketTunnelProvider.h"
#include "providers/transparent-proxy/TransparentProxyProvider.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::wiring {

// The PacketProvider's view of the packet tunnel: the provider of the current run, none between
// runs (packets from the core are then dropped).
class ServiceProviders::TunnelHooks final : public provider::PacketTunnelHooks {
public:
    void Set(provider::PacketTunnelProvider* tunnel) {
        std::lock_guard lock(m_mutex);
        m_tunnel = tunnel;
    }
    void WriteInboundPacket(const util::AutoBuffer& packet, uint8_t protocol) override {
        std::lock_guard lock(m_mutex);
        if (m_tunnel != nullptr) m_tunnel->WriteInboundPacket(packet, protocol);
    }
    bool ChangeTunnelSettings(bool includeRules, uint16_t clientProxyPort) override {
        provider::PacketTunnelProvider* tunnel = nullptr;
        {
            std::lock_guard lock(m_mutex);
            tunnel = m_tunnel;
        }
        return tunnel != nullptr && tunnel->ChangeTunnelSettings(includeRules, clientProxyPort);
    }

    void SetTunnelMtu(uint16_t mtu) override {
        std::lock_guard lock(m_mutex);
        if (m_tunnel != nullptr) m_tunnel->SetTunnelMtu(mtu);
    }

    // The transparent proxy of the current run; no call reaches it once cleared. A lock of its
    // own: a reset waits for the relays while packets go on.
    void SetProxy(provider::TransparentProxyProvider* proxy) {
        std::lock_guard lock(m_proxyMutex);
        m_proxy = proxy;
    }
    void ResetTunnelledFlows(std::optional<uint32_t> uid, const std::vector<uint32_t>& keep) override {
        std::lock_guard lock(m_proxyMutex);
        if (m_proxy != nullptr) (void)m_proxy->ResetTunnelledFlows(uid, keep);
    }

private:
    std::mutex m_mutex;
    provider::PacketTunnelProvider* m_tunnel = nullptr;
    std::mutex m_proxyMutex;
    provider::TransparentProxyProvider* m_proxy = nullptr;
};

// The routing settings as AppComm reads them: the store's defaults until the core has started
// (the configuration is not to be touched before the service has opened its log), then the reader's.
class ServiceProviders::StartupSettings final : public provider::ProviderSettingsReader {
public:
    explicit StartupSettings(provider::ProviderSettingsReader* reader) : m_reader(reader) {}
    void Enable() { m_enabled = true; }
    boost::system::error_code Read(provider::ProviderSettings& settings) override {
        if (m_enabled && m_reader != nullptr) return m_reader->Read(settings);
        settings = provider::ProviderSettings{};
        return {};
    }

private:
    provider::ProviderSettingsReader* m_reader;
    std::atomic<bool> m_enabled{false};
};

// The snooper's learned addresses into the kernel pass of the running transparent proxy; told
// before the answer that carries them reaches the application.
class ServiceProviders::KernelPassLearner final : public config::LearnedAddressListener {
public:
    KernelPassLearner(provider::TransparentProxyProvider* proxy, std::shared_ptr<config::LearnedAddressStore> store)
        : m_proxy(proxy), m_store(std::move(store)) {}
    // No call reaches the proxy or the store after this returns.
    void Detach() {
        std::lock_guard lock(m_mutex);
        m_proxy = nullptr;
        m_store.reset();
    }
    void Learned(const std::vector<config::LearnedIp>& addresses) override {
        std::vector<platform::LearnedAddress> learned;
        for (const auto& address : addresses) {
            platform::LearnedAddress entry;
            if (provider::ToLearnedAddress(address, entry)) learned.push_back(entry);
        }
        std::lock_guard lock(m_mutex);
        if (m_proxy != nullptr && !learned.empty()) (void)m_proxy->Learn(learned);
        if (m_store) m_store->Changed();
    }
    void PolicyChanged() {
        std::lock_guard lock(m_mutex);
        if (m_proxy != nullptr) m_proxy->KernelPassChanged();
    }
    void Forgotten(bool bypass, const util::IP::IpAddr_t* address) override {
        std::lock_guard lock(m_mutex);
        if (m_proxy != nullptr) m_proxy->Forget(!bypass, address != nullptr ? address->address.to_string() : "");
        if (m_store) m_store->Changed();
    }

private:
    std::mutex m_mutex;
    provider::TransparentProxyProvider* m_proxy;
    std::shared_ptr<config::LearnedAddressStore> m_store;
};

namespace {

// Root's file of the learned addresses in the data directory; none when there is no data directory.
std::shared_ptr<config::LearnedAddressStore> OpenLearnedAddressStore(config::DnsSnooper& snooper) {
    try {
        std::string directory = util::GetApplicationDataDirectory();
        if (directory.empty()) return nullptr;
        if (directory.back() != '/') directory += '/';
        return std::make_shared<config::LearnedAddressStore>(snooper,
                                                             directory + config::LearnedAddressStore::kFileName);
    } catch (const std::exception& e) {
        VEYRA_TRACE(logging::eLogWarning, "learned addresses are not kept across a restart: %s", e.what());
        return nullptr;
    }
}

}  // namespace

ServiceProviders::ServiceProviders(ServiceProvidersOptions options)
    : m_options(std::move(options)),
      m_relay(std::make_shared<provider::CommandRelayOSX>()),
      m_router(provider::MakeFlowRouter(*m_relay)),
      m_hooks(std::make_unique<TunnelHooks>()),
      m_startupSettings(std::make_unique<StartupSettings>(m_options.settings)),
      m_processes(platform::GetProcessTable()),
      m_socketOwners(std::make_unique<platform::SockDiagOwnerLookup>()) {
    // A domain's answers teach the agent only when they come from a server the machine itself asks
    // or from a split-DNS server of the policy; an application's own choice of server teaches nothing.
    m_relay->Snooper().SetAnswerSenderCheck([relay = m_relay.get()](const util::IP::IpAddr_t& server) {
        return platform::GetSystemResolvers()->IsSystemResolver(server.address) || relay->IsSplitDnsServer(server);
    });
    if (m_options.channel) {
        m_relay->SetChannel(m_options.channel);
        m_options.channel->SetProvider(m_relay);
    }
    m_bridge = std::make_unique<provider::PacketProviderWrapper>([this] {
        provider::PacketProvider::Dependencies deps;
        deps.tunnel = m_hooks.get();
        deps.identity = m_options.identity;
        deps.router = m_router.get();
        deps.core = m_options.core;
        deps.resolver = m_options.resolver;
        deps.processes = m_processes.get();
        deps.socketOwners = m_socketOwners.get();
        deps.connection = m_options.connection;
        return std::make_unique<provider::AppComm>(m_relay, *m_relay, *m_startupSettings, deps);
    });
}

ServiceProviders::~ServiceProviders() {
    StopProviders(0);
    if (m_options.channel) m_options.channel->SetProvider({});
}

int ServiceProviders::Run(const std::function<int()>& start, const std::function<void()>& stop, std::string& error) {
    {
        std::lock_guard lock(m_mutex);
        m_routineEnded = false;
        m_exitCode = 0;
    }
    {
        std::lock_guard lock(m_proxyStartMutex);
        m_proxyStarting = true;
    }
    // However the run goes on from here, the routine's start report stops waiting for the proxy.
    struct Settled {
        ServiceProviders* providers;
        ~Settled() { providers->SettleProxyStart(); }
    } const settled{this};
    provider::PacketProviderWrapper::Service service;
    service.start = [this, start] {
        const int code = start();
        {
            std::lock_guard lock(m_mutex);
            m_exitCode = code;
            m_routineEnded = true;
        }
        m_ended.notify_all();
    };
    // The packet tunnel's stop asks the routine to end only while it still runs.
    service.stop = [this, stop] {
        {
            std::lock_guard lock(m_mutex);
            if (m_routineEnded) return;
        }
        stop();
    };
    const auto routineEnded = [this] {
        std::lock_guard lock(m_mutex);
        return m_routineEnded;
    };

    provider::PacketTunnelProvider::Dependencies deps;
    deps.bridge = m_bridge.get();
    deps.service = service;
    deps.interfaceName = m_options.tunnelInterfaceName;
    deps.loops = m_options.loops;
    deps.platform = m_options.tunnelPlatform;
    deps.addresses = m_options.interfaceAddresses;
    m_tunnel = std::make_unique<provider::PacketTunnelProvider>(std::move(deps));
    m_hooks->Set(m_tunnel.get());
    m_tunnelState = eProviderConnecting;
    if (const auto failed = m_tunnel->StartTunnel(
            provider::PacketTunnelProvider::Options{{"serverAddress", m_options.serverAddress}})) {
        error = "cannot start the packet tunnel: " + failed.message();
        m_hooks->Set(nullptr);
        m_tunnel.reset();
        m_tunnelState = eProviderDisconnected;
        return 1;
    }
    m_tunnelState = eProviderConnected;

    if (!m_options.proxy.failOpen) {
        // The rules follow the routing engine's failure mode (fail-closed rules also block after a
        // crash), except while the agent passes everything (disabled, passive).
        m_options.proxy.failOpen = [relay = m_relay] {
            return relay->GetDriverFailMode() != provider::RoutingSettings::kFailClose ||
                   relay->GetDriverOpMode() == config::eModePassthru;
        };
    }
    if (!m_options.proxy.loops) m_options.proxy.loops = m_options.loops;
    if (!m_options.proxy.kernelPass)
        m_options.proxy.kernelPass = [relay = m_relay] { return provider::KernelPassFromPolicy(*relay); };
    if (!routineEnded()) {
        boost::system::error_code failed;
        m_proxyState = eProviderConnecting;
        m_side = StartTransparentProxyAfterPacketTunnel(*m_bridge, *m_tunnel, m_options.proxy, failed);
        m_proxyState = m_side ? eProviderConnected : eProviderDisconnected;
        if (!m_side) {
            error = "cannot start the transparent proxy: " + failed.message();
            VEYRA_TRACE(logging::eLogError, "%s", error.c_str());
            // The routine goes on from its start report and sees the stop.
            SettleProxyStart();
            StopProviders(0);
            return 1;
        }
        if (provider::TransparentProxyProvider* proxy = m_side->Proxy()) {
            m_hooks->SetProxy(proxy);
            m_learnedStore = OpenLearnedAddressStore(m_relay->Snooper());
            m_learner = std::make_shared<KernelPassLearner>(proxy, m_learnedStore);
            m_relay->Snooper().SetLearnedAddressListener(m_learner);
            // What an earlier run learned, with the time it has left, before any new answer.
            if (m_learnedStore) (void)m_learnedStore->Restore();
            m_relay->SetPolicyChangeHook([learner = m_learner] { learner->PolicyChanged(); });
            // What the policy already holds.
            m_learner->PolicyChanged();
        }
    }
    // The proxy's rules and listeners are in place: the routine may go on to look up and connect.
    SettleProxyStart();

    {
        std::unique_lock lock(m_mutex);
        m_ended.wait(lock, [this] { return m_routineEnded; });
    }
    StopProviders(0);
    std::lock_guard lock(m_mutex);
    return m_exitCode;
}

void ServiceProviders::SettleProxyStart() {
    {
        std::lock_guard lock(m_proxyStartMutex);
        m_proxyStarting = false;
    }
    m_proxyStartSettled.notify_all();
}

void ServiceProviders::StopProviders(int reason) {
    // The proxy first (its rules send flows to listeners that are about to close), then the packet
    // tunnel, whose stop ends the service routine and waits for its thread.
    m_relay->SetPolicyChangeHook(nullptr);
    m_relay->Snooper().SetLearnedAddressListener(nullptr);
    if (m_learner) {
        m_learner->Detach();
        m_learner.reset();
    }
    // Written once more as the run ends.
    m_learnedStore.reset();
    m_hooks->SetProxy(nullptr);
    if (m_side) {
        m_proxyState = eProviderDisconnecting;
        m_side->Stop(reason);
        m_side.reset();
    }
    m_proxyState = eProviderDisconnected;
    if (m_tunnel) {
        m_tunnelState = eProviderDisconnecting;
        m_tunnel->StopTunnel(reason);
        m_hooks->Set(nullptr);
        m_tunnel.reset();
    }
    m_tunnelState = eProviderDisconnected;
}

void ServiceProviders::ReportAppStart(bool started) {
    // The configuration store is readable once the core has started: the failure mode is known
    // before the proxy, which the report lets start, installs its first rules.
    if (started) UpdateSettingsFromConfigStore();
    if (provider::AppComm* appComm = provider::GetAppComm()) appComm->GetPacketProvider().SetAppStartStatus(started);
    if (!started) return;
    // The core does not look up and connect (and report itself connected) before new flows are
    // diverted: it goes on once the run's proxy has started, or could not start (the run then stops
    // the routine), or when no run waits for this report.
    std::unique_lock lock(m_proxyStartMutex);
    m_proxyStartSettled.wait(lock, [this] { return !m_proxyStarting; });
}

std::string ServiceProviders::TunnelInterface() {
    if (provider::AppComm* appComm = provider::GetAppComm())
        return appComm->GetPacketProvider().GetPacketTunnelInterface();
    return {};
}

void ServiceProviders::UpdateSettingsFromConfigStore() {
    m_startupSettings->Enable();
    if (provider::AppComm* appComm = provider::GetAppComm()) appComm->UpdateSettingsFromConfigStore();
}

}  // namespace veyra::wiring
