/*
 * Connects the local proxy to the rest of the running service. Components are looked up when a
 * call needs them instead of being held, so a missing one turns into an empty answer, an error or
 * a skipped step. The peers object gives the proxy its settings, pool, port announcement and
 * bypass rules, and fills acceptor options whose callbacks run later. A per-tunnel adapter starts
 * and stops that same proxy with the tunnel's queue and session; Attach has to come before a
 * client-context request can reach the tunnel. A separate collector forwards proxy records to the
 * interceptor.
 */
#include "veyra_us/component-wiring/ServiceProxyComm.h"

#include <pwd.h>

#include <vector>

#include "config/ConfigCoordinator.h"
#include "kcomm/Command.h"
#include "kcomm/CommandPayloads.h"
#include "logging/DiagnosticLogMacros.h"
#include "logging/TraceLog.h"
#include "util/consoleuser_us/ConsoleUserInfo.h"
#include "util/threading_us/ThreadPool.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/bypass-component/BypassComponent.h"
#include "veyra_us/component-wiring/CoordinatorTunnelSettings.h"
#include "veyra_us/component-wiring/ServiceBypassComponent.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/identity-cache_dsk/IdentityCacheImpl_dsk.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelServices.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/proxy-comm_dsk/BridgeEnvironment.h"
#include "veyra_us/proxy-comm_dsk/ProxyComm_dsk.h"
#include "veyra_us/proxy-info-collector_dsk/ProxyInfoCollector_dsk.h"
#include "veyra_us/tolk-comm/TolkComm.h"

namespace veyra::wiring {
namespace {

using namespace logging;

// The cast gives null both when there is no component and when it is of another class, so callers
// need a single null test.
std::shared_ptr<InterceptorCommImpl> Interceptor() {
    return std::dynamic_pointer_cast<InterceptorCommImpl>(FindComponent(&ComponentCoordinator::GetInterceptorComm));
}

// A full-length prefix limits a rule to one host. AddIpBypass and RemoveIpBypass share it, so both
// describe the same range.
uint8_t HostPrefix(const boost::asio::ip::address& address) { return address.is_v4() ? 32 : 128; }

class ServiceProxyCommPeers final : public SystemProxyPeers {
public:
    ServiceProxyCommPeers(std::shared_ptr<openvpn::TunnelSettings> settings, CoordinatorSource coordinator)
        : m_settings(std::move(settings)), m_coordinator(std::move(coordinator)) {
        // Built from the member, because the coordinator parameter was already moved from in the
        // initializer list.
        if (!m_settings) m_settings = std::make_shared<CoordinatorTunnelSettings>(m_coordinator);
    }

    std::string GetConfig(const std::string& key, const std::string& defaultValue) override {
        return m_settings->GetString(key, defaultValue);
    }
    void SetConfig(const std::string& key, const std::string& value) override {
        // Writes go to the coordinator while GetConfig reads through m_settings. Without a
        // coordinator the value is dropped and the caller is not told.
        if (const auto coordinator = m_coordinator()) coordinator->SetConfig(key, value);
    }
    bool SubscribeEtag(const std::shared_ptr<config::EtagSettingHandler>& handler,
                       boost::signals2::connection& connection) override {
        const auto coordinator = m_coordinator();
        // False means that nothing was subscribed and that connection was left as the caller
        // passed it.
        if (!coordinator) return false;
        connection = coordinator->Subscribe(handler);
        return true;
    }
    std::shared_ptr<util::ThreadPool> GlobalPool() override {
        // GetInstance hands out a raw pointer, so the shared lock stays held until the pool's
        // pointer has been copied; after that the returned reference keeps the pool alive by
        // itself.
        std::shared_lock lock(ComponentCoordinator::GetInstanceMutex());
        ComponentCoordinator* coordinator = ComponentCoordinator::GetInstance();
        return coordinator ? coordinator->GlobalThreadPool() : nullptr;
    }
    bool HasInterceptor() override { return Interceptor() != nullptr; }
    boost::system::error_code SendProxyPort(uint16_t port) override {
        const auto interceptor = Interceptor();
        // A missing interceptor is reported as ENOTCONN, so the proxy does not take its port for
        // announced.
        if (!interceptor) return {ENOTCONN, boost::system::generic_category()};
        const util::AutoBuffer payload = kcomm::MakeClientProxyPort(port);
        return interceptor->SendCommand(kcomm::eSetVeyrClientProxyPort, &payload);
    }
    void AddIpBypass(const boost::asio::ip::address& address) override {
        const auto interceptor = Interceptor();
        if (!interceptor) return;
        // A null rule is skipped. The result of the send is discarded, as this interface has no
        // way to return it.
        if (auto rule = InterceptorCommImpl::AddIPRule(util::IP::IpAddr_t(address), HostPrefix(address), 0))
            (void)interceptor->SendIPRules({rule}, true, false, 0);
    }
    void RemoveIpBypass(const boost::asio::ip::address& address) override {
        const auto interceptor = Interceptor();
        if (!interceptor) return;
        // AddIPRule gets the same three arguments as in AddIpBypass, so the rule to remove matches
        // the one that was sent.
        if (auto rule = InterceptorCommImpl::AddIPRule(util::IP::IpAddr_t(address), HostPrefix(address), 0))
            interceptor->SendRemoveIPBypassRules({rule});
    }
    // The line is passed as an argument and not as the format, so a percent sign in it is printed
    // and not interpreted.
    void Diagnostic(const std::string& line) override { VEYRA_DIAG("%s", line.c_str()); }
    proxycomm::AcceptorOptions MakeAcceptorOptions(uint32_t sessionUid) override {
        proxycomm::AcceptorOptions options;
        options.sessionUid = sessionUid;
        // The callbacks below capture this copy of the pointer and not the peers object, so the
        // options stay usable after the peers are gone.
        auto settings = m_settings;
        options.pacSources.savedScript = [settings] { return settings->GetString("imPacContents", ""); };
        options.pacSources.interceptMode = [settings] { return settings->GetBool("interceptMode", false); };
        options.pacSources.lookupHost = []() -> std::optional<std::string> {
            const auto tolk = std::dynamic_pointer_cast<TolkComm>(FindComponent(&ComponentCoordinator::GetTolkComm));
            // No value means that there is no such component, which differs from a component that
            // answers with an empty host.
            if (!tolk) return std::nullopt;
            return tolk->GetTolkHost();
        };
        // The routing policy as the bypass component holds it at the moment of the request.
        options.pacSources.policyLists = []() -> std::optional<proxycomm::PacPolicyLists> {
            const auto bypass = std::dynamic_pointer_cast<ServiceBypassComponent>(
                FindComponent(&ComponentCoordinator::GetBypassComponent));
            // The local pointer keeps the component alive while PacPolicyListsOf reads it. Without
            // the component the result is no value, not a set of empty lists.
            if (!bypass) return std::nullopt;
            return PacPolicyListsOf(bypass->Component());
        };
        options.bridgeFactory = proxycomm::MakeBridgeFactory(MakeBridgeEnvironment(settings));
        return options;
    }

private:
    // What the bridges ask of the agent, each found at the moment of use.
    static proxycomm::BridgeEnvironment MakeBridgeEnvironment(
        const std::shared_ptr<openvpn::TunnelSettings>& settings) {
        proxycomm::BridgeEnvironment environment;
        // Asked of the proxy at each call, so a new token is picked up at its next use; an empty
        // string means that there is no proxy.
        environment.sessionToken = [] {
            const auto proxy = FindComponent(&ComponentCoordinator::GetProxyComm);
            return proxy ? proxy->GetSessionToken() : std::string();
        };
        // Both settings are read at each call. When unset, accelerated mode counts as on and
        // skipping certificate validation as off.
        environment.sslAcceleratedMode = [settings] { return settings->GetBool("sslAcceleratedMode", true); };
        environment.skipCertValidation = [settings] { return settings->GetBool("skipVeyrCertValidation", false); };
        environment.findPid = [](const boost::asio::ip::tcp::endpoint& client,
                                 std::chrono::milliseconds limit) -> std::optional<uint32_t> {
            const auto cache = std::dynamic_pointer_cast<IdentityCacheImpl_dsk>(
                FindComponent(&ComponentCoordinator::GetIdentityCache));
            if (!cache) return std::nullopt;
            std::shared_ptr<util::ProcessInfoBase_dsk> info;
            // A true result here is an error, not a find. A call without error that still left
            // info null counts as unknown too. The limit goes in as whole milliseconds.
            if (cache->WaitForProcInfo(util::IP::IpAddr_t(client.address()), client.port(), info,
                                       static_cast<uint32_t>(limit.count())) ||
                !info)
                return std::nullopt;
            return info->GetPid();
        };
        environment.appBypass = [](uint32_t pid, const boost::asio::ip::tcp::endpoint& client) {
            const auto interceptor = Interceptor();
            // Without an interceptor the answer is false, so the connection is not treated as
            // bypassed.
            return interceptor &&
                   interceptor->CheckForAppBypass_dsk(pid, util::IP::IpAddr_t(client.address()), client.port());
        };
        environment.harWriter = []() -> std::shared_ptr<util::har::Writer> {
            std::shared_lock lock(ComponentCoordinator::GetInstanceMutex());
            ComponentCoordinator* coordinator = ComponentCoordinator::GetInstance();
            // The coordinator gives only a weak reference to the writer, so the result is null
            // when no writer is alive.
            return coordinator ? coordinator->GetHARWriter().lock() : nullptr;
        };
        // The concentrator refused the session: the system tunnel's sign-on is checked again and the
        // proxy restarted, both away from the proxy's own thread.
        environment.onSessionInvalid = [] {
            // The two steps do not depend on each other: a missing connection manager still lets
            // the proxy restart.
            if (const auto manager = std::dynamic_pointer_cast<VeyrConnectionManager>(
                    FindComponent(&ComponentCoordinator::GetVeyrConnectionManager)))
                manager->StartCheckAuthRequestForUser(0);
            if (const auto proxy = FindComponent(&ComponentCoordinator::GetProxyComm)) proxy->RestartInThreadPool();
        };
        // The session header goes in clear only on a connection that leaves through the tunnel device.
        environment.upstreamInTunnel = proxycomm::LocalAddressOnInterface("veyra0");
        return environment;
    }

    std::shared_ptr<openvpn::TunnelSettings> m_settings;
    CoordinatorSource m_coordinator;
};

// Returns 0 for an empty name, a failed look-up and an unknown account alike.
uint32_t UidOf(const std::string& name) {
    if (name.empty()) return 0;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwnam_r returns 0 with a null result when no account matches, so both tests are needed.
    // The strings of entry point into buffer; only the numeric uid leaves the function.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return 0;
    return entry.pw_uid;
}

std::shared_ptr<ProxyComm_dsk> ProcessProxyComm() { return FindComponent(&ComponentCoordinator::GetProxyComm); }

// Ties one tunnel's queue and session to the one proxy of the process. IsRunning and Stop
// therefore concern that proxy, whichever tunnel started it. With no proxy the questions answer
// false and the commands do nothing.
class TunnelLocalProxy final : public openvpn::LocalProxyControl {
public:
    TunnelLocalProxy(std::shared_ptr<PacketStatsQueue> statsQueue, std::shared_ptr<ProxyCommTunnel> tunnel)
        : m_statsQueue(std::move(statsQueue)), m_tunnel(std::move(tunnel)) {}
    bool IsRunning() override {
        const auto proxy = ProcessProxyComm();
        return proxy && proxy->IsRunning();
    }
    bool IsConfigured() override {
        const auto proxy = ProcessProxyComm();
        // Needed only as an output argument; the endpoint itself is not used here.
        boost::asio::ip::tcp::endpoint upstream;
        return proxy && proxy->IsConfigured(upstream);
    }
    void Stop(bool resetFailureCount) override {
        if (const auto proxy = ProcessProxyComm()) proxy->Stop(resetFailureCount);
    }
    void Start(uint32_t tunnelId) override {
        // The queue and the session are copied, not moved, so the same tunnel can start the proxy
        // again after a Stop.
        if (const auto proxy = ProcessProxyComm()) proxy->Start(m_statsQueue, tunnelId, m_tunnel);
    }

private:
    std::shared_ptr<PacketStatsQueue> m_statsQueue;
    std::shared_ptr<ProxyCommTunnel> m_tunnel;
};

}  // namespace

proxycomm::PacPolicyLists PacPolicyListsOf(BypassComponent& bypass) {
    // Only the address and the prefix length carry over; order and duplicates stay as the
    // component has them.
    const auto rules = [](const std::vector<BypassIpEndpoint>& endpoints) {
        std::vector<proxycomm::PacIpRule> list;
        list.reserve(endpoints.size());
        for (const auto& endpoint : endpoints) list.push_back({endpoint.address, endpoint.prefixLength});
        return list;
    };
    proxycomm::PacPolicyLists lists;
    lists.markIps = rules(bypass.GetMarkIpEndpoints());
    lists.alwaysTunnelIps = rules(bypass.GetAlwaysTunnelIpEndpoints());
    lists.alwaysTunnelDomains = bypass.GetAlwaysTunnelDomains();
    lists.splitDnsDomains = bypass.GetSplitDnsDomains();
    lists.bypassDomains = bypass.GetBypassDomains();
    lists.ipInterceptRules = rules(bypass.GetInterceptIpEndpoints());
    lists.ipBypassRules = rules(bypass.GetBypassIpEndpoints());
    return lists;
}

std::shared_ptr<ProxyCommPeers> CreateServiceProxyCommPeers(std::shared_ptr<openvpn::TunnelSettings> settings,
                                                            CoordinatorSource coordinator) {
    return std::make_shared<ServiceProxyCommPeers>(std::move(settings), std::move(coordinator));
}

std::shared_ptr<ProxyComm_dsk> CreateServiceProxyComm(std::shared_ptr<util::ThreadPool> pool) {
    // Called without arguments, the peers use the process's coordinator and build their settings
    // on it.
    return ProxyComm_dsk::CreateInstance(std::move(pool), CreateServiceProxyCommPeers());
}

// Called once the in-tunnel services exist. They are themselves given a local-proxy port that
// holds this object, so a strong reference here could close a cycle and keep both alive.
void InTunnelProxyCommTunnel::Attach(std::weak_ptr<openvpn::InTunnelServices> inTunnel) {
    std::lock_guard lock(m_mutex);
    m_inTunnel = std::move(inTunnel);
}

// Read without the mutex: m_user is set in the constructor and not changed afterwards, whereas
// m_inTunnel can be replaced by Attach.
std::string InTunnelProxyCommTunnel::GetSessionToken() { return m_user ? m_user->GetSessionToken() : std::string(); }

void InTunnelProxyCommTunnel::SendClientContextToZq() {
    std::shared_ptr<openvpn::InTunnelServices> inTunnel;
    {
        // The mutex covers only the step from weak to strong reference. The call below runs
        // outside it, so it cannot block Attach. Before Attach, or after the services have ended,
        // nothing is sent.
        std::lock_guard lock(m_mutex);
        inTunnel = m_inTunnel.lock();
    }
    if (inTunnel) inTunnel->SendClientContextToZq();
}

uint32_t InTunnelProxyCommTunnel::ServedUid() {
    if (m_user && !m_user->GetOSUserName().empty()) return UidOf(m_user->GetOSUserName());
    std::string console;
    // A true result is an error, and 0 is returned. The console user is asked for only when the
    // tunnel has no user or its user has no login name.
    if (util::GetCurrentConsoleUserName(console)) return 0;
    return UidOf(console);
}

std::shared_ptr<openvpn::LocalProxyControl> CreateTunnelLocalProxy(std::shared_ptr<PacketStatsQueue> statsQueue,
                                                                   std::shared_ptr<ProxyCommTunnel> tunnel) {
    return std::make_shared<TunnelLocalProxy>(std::move(statsQueue), std::move(tunnel));
}

ServiceProxyInfo::~ServiceProxyInfo() {
    // Taken so that the stop cannot overlap a refresh. Stopping matters because dropping the
    // pointer alone would not end a collector that something else still holds.
    std::lock_guard lock(m_mutex);
    if (m_collector) m_collector->Stop();
}

void ServiceProxyInfo::Refresh() {
    // Held through creation, so that two first calls at the same time make one collector and not
    // two.
    std::lock_guard lock(m_mutex);
    if (m_collector) {
        m_collector->Refresh();
        return;
    }
    ProxyInfoSources sources;
    // The callback captures nothing, so it does not depend on the lifetime of this object. Records
    // that arrive while there is no interceptor are dropped.
    sources.handleRecords = [](const ProxyRecords& records) {
        const auto interceptor = Interceptor();
        if (!interceptor) return;
        util::AutoBuffer payload;
        ProxyInfoCollector_dsk::SerializeProxyEndpoints(records, payload);
        // A failed send is only logged; the records are not kept here for another try.
        if (const auto error = interceptor->SendCommand(kcomm::eProxiesInfo, &payload))
            VEYRA_TRACE(eLogWarning, "Proxies information not sent: %s", error.message().c_str());
    };
    VEYRA_TRACE(eLogInfo, "Starting ProxyInfoCollector");
    m_collector = ProxyInfoCollector_dsk::CreateInstance(nullptr, std::move(sources));
    m_collector->Refresh();
}

}  // namespace veyra::wiring
