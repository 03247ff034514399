/*
 * Assembles the interceptor comm from the channel, a set of hooks and a set of peers, then
 * registers it as the channel's core. Requests for a peer are forwarded to the coordinator's peers
 * at each call and nothing is cached here. The connection manager is the exception: when those
 * peers offer no sink for it, an adapter stands in that looks the manager up again for every
 * packet.
 */
#include "veyra_us/component-wiring/ServiceInterceptorComm.h"

#include <string>

#include "kcomm/CommandChannel.h"
#include "kcomm/InterceptorCommNxt.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/stats-collector_us/StatsCollector.h"
#include "veyra_us/component-wiring/CoordinatorConfigAccess.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/rtstats/StatsRecords.h"

namespace veyra::wiring {
namespace {

// The connection manager as the interceptor comm's packet sink. The manager rewrites a packet in
// place on its way into a tunnel, so it gets a copy of the channel's packet.
class ManagerPacketSink final : public TunnelPacketSink {
public:
    // Null both when the coordinator has no connection manager and when the one it has is of
    // another type, since the cast then fails.
    static std::shared_ptr<VeyrConnectionManager> Manager() {
        return std::dynamic_pointer_cast<VeyrConnectionManager>(
            FindComponent(&ComponentCoordinator::GetVeyrConnectionManager));
    }
    boost::system::error_code SendPacket(const util::AutoBuffer& packet,
                                         const util::IP::IpAddr_t& proxyAddress) override {
        // The manager can go away after the sink was handed out, so its absence is an error of the
        // single send. The local pointer keeps it alive until the send returns.
        const auto manager = Manager();
        if (!manager) return util::MakeErrorCode(util::eObjectNotInitialized);
        util::AutoBuffer copy(packet);
        return manager->SendPacket(copy, proxyAddress);
    }
};

// The coordinator's components, with the connection manager behind its packet sink.
class ServicePeers final : public InterceptorPeers {
public:
    std::shared_ptr<BypassQueries> GetBypassComponent() override { return m_coordinator->GetBypassComponent(); }
    std::shared_ptr<CdqStreamControl> GetCDQComponent() override { return m_coordinator->GetCDQComponent(); }
    std::shared_ptr<TunnelPacketSink> GetVeyrConnectionManager() override {
        if (auto sink = m_coordinator->GetVeyrConnectionManager()) return sink;
        // The adapter is offered only while a manager exists, so a caller can still take null to
        // mean that there is nowhere to send.
        return ManagerPacketSink::Manager() ? m_sink : nullptr;
    }
    std::shared_ptr<LookupQueries> GetTolkComm() override { return m_coordinator->GetTolkComm(); }
    std::shared_ptr<UIMessages> GetUIComm() override { return m_coordinator->GetUIComm(); }
    std::shared_ptr<IdentityCache_dsk> GetIdentityCache() override { return m_coordinator->GetIdentityCache(); }

private:
    std::shared_ptr<InterceptorPeers> m_coordinator = CreateCoordinatorPeers();
    std::shared_ptr<TunnelPacketSink> m_sink = std::make_shared<ManagerPacketSink>();
};

}  // namespace

std::shared_ptr<InterceptorCommImpl> CreateServiceInterceptorComm(const ServiceInterceptorOptions& options) {
    InterceptorCommDeps deps;
    app::InterceptorCommNxt::Hooks hooks;
    // An unset option becomes a routine returning an empty name, the same answer as for a tunnel
    // whose name is not known yet.
    hooks.tunnelInterface = options.tunnelInterface ? options.tunnelInterface : [] { return std::string(); };
    hooks.appStartStatus = options.appStartStatus;
    // The hook shares ownership of the configuration, which therefore lives as long as the hook
    // does. Without a configuration the hook stays unset.
    if (auto config = options.config)
        hooks.configValue = [config](const std::string& key) { return config->GetConfigValue(key, ""); };
    deps.channel = app::InterceptorCommNxt::Create(options.channel, std::move(hooks));
    deps.peers = std::make_shared<ServicePeers>();
    deps.config = options.config;
    deps.configEvents = std::make_shared<CoordinatorConfigEvents>(options.coordinator);
    deps.logSnoopedPair = [](const std::string& domain, const std::string& address) {
        util::LogStats(RTStatsComponent::SnoopedDNSPair{domain, address});
    };
    auto interceptor = InterceptorCommImpl::Create(std::move(deps));
    // Comes last, so that the channel is given a fully created core.
    if (options.channel) options.channel->SetCore(interceptor);
    return interceptor;
}

}  // namespace veyra::wiring
