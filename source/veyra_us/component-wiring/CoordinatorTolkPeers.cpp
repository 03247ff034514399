/*
 * Carries the lookup client's notices to the other components, finding each through the component
 * coordinator at the moment of the call, so no component is held between calls. A component that
 * is absent, or not of the concrete type a cast asks for, means the notice is skipped or an empty
 * answer is returned. The one component owned here is the datapod latency collector, guarded by
 * m_collectorMutex: starting makes at most one, stopping releases it. Its ports look up the lookup
 * client and the configuration afresh whenever they are called.
 */
#include "veyra_us/component-wiring/CoordinatorTolkPeers.h"

#include <set>

#include "config/ConfigCoordinator.h"
#include "config/UninstallTokenAndPrivacy.h"
#include "logging/TraceLog.h"
#include "util/netproxy_us/NetworkConfiguration.h"
#include "util/outbound_us/OutboundAddressSignaler.h"
#include "util/threading_us/ThreadGroup.h"
#include "veyra_us/ac-comm_dsk/IACComm_dsk.h"
#include "veyra_us/bypass-component/IBypassComponent.h"
#include "veyra_us/component-wiring/ServiceBypassComponent.h"
#include "veyra_us/component-wiring/ServiceTunnelServices.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/dp-latency-collector/DatapodLatencyCollector.h"
#include "veyra_us/identity-cache_dsk/IdentityCache_dsk.h"
#include "veyra_us/interceptor-comm/InterceptorComm.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/tolk-comm/TolkComm.h"
#include "veyra_us/tolk-comm_dsk/TolkDesktopChecks.h"

namespace veyra::wiring {

void CoordinatorTolkPeers::SendServiceDomainBypass(const std::string& host) {
    const auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm);
    if (!interceptor) return;
    // A failure is only traced; the lookup client is not told and carries on.
    if (const auto error = interceptor->SendServiceDomainBypass(host))
        VEYRA_TRACE(logging::eLogWarning, "Service domain bypass for %s not sent: %s", host.c_str(),
                    error.message().c_str());
}

std::string CoordinatorTolkPeers::GetDefaultUserName() {
    const auto cache = FindComponent(&ComponentCoordinator::GetIdentityCache);
    return cache ? cache->GetDefaultUserName() : std::string();
}

namespace {

// Null when there is no bypass component or it is another implementation, so each caller checks
// before use.
std::shared_ptr<ServiceBypassComponent> Bypass() {
    return std::dynamic_pointer_cast<ServiceBypassComponent>(FindComponent(&ComponentCoordinator::GetBypassComponent));
}

}  // namespace

void CoordinatorTolkPeers::SetLookupProxyUsed(bool used) {
    if (const auto bypass = Bypass()) bypass->SetLookupProxyUsed(used);
}

void CoordinatorTolkPeers::ClearLookupProxyUsed() {
    if (const auto bypass = Bypass()) bypass->ClearLookupProxyUsed();
}

void CoordinatorTolkPeers::SetClientInfoResponse(const std::string& response) {
    if (const auto bypass = Bypass()) bypass->SetClientInfoResponse(response);
}

std::vector<std::string> CoordinatorTolkPeers::GetLocalSegments() {
    const auto bypass = Bypass();
    return bypass ? bypass->GetLocalSegments() : std::vector<std::string>();
}

void CoordinatorTolkPeers::UpdateLocalSegments() {
    // The set sorts the segments and removes duplicates, so an address range reported twice is
    // sent once.
    std::set<std::string> segments;
    util::GetV4LocalNetworkSegments_dsk(segments);
    const auto interceptor =
        std::dynamic_pointer_cast<InterceptorCommImpl>(FindComponent(&ComponentCoordinator::GetInterceptorComm));
    // An empty list is sent as well, not skipped.
    if (interceptor)
        interceptor->SendLocalSegmentsToKern_dsk(std::vector<std::string>(segments.begin(), segments.end()));
}

void CoordinatorTolkPeers::DoAuthConnectorComm(bool logon) {
    const auto coordinator = config::ConfigCoordinator::GetInstance(false);
    // Leaves without a trace, for a logon and a withdrawal alike. A missing coordinator does not
    // stop here: it gives an empty host and ends in the error below.
    if (coordinator && coordinator->GetConfig("multipleConcurrentUsers", false)) return;
    const std::string host = coordinator ? coordinator->GetConfig("authConnectorHost", std::string()) : std::string();
    if (host.empty()) {
        VEYRA_TRACE(logging::eLogError, "acHost is empty");
        return;
    }
    const auto connector = FindComponent(&ComponentCoordinator::GetACComm);
    if (!connector) {
        VEYRA_TRACE(logging::eLogError, "Failed to retrieve ACComm");
        return;
    }
    // Comes before either request, so withdrawing a logon can start the connector too. On a
    // detached thread Start is called even if the connector already runs.
    if (!connector->IsStarted() || util::IsCurrentThreadDetached()) connector->Start();
    if (logon)
        connector->RequestLogon();
    else
        connector->ClearRequests();
}

bool CoordinatorTolkPeers::IsInterceptCertPresent() { return IsInterceptCertPresent_dsk(); }

void CoordinatorTolkPeers::RetryIfPassiveNoNetwork() {
    const auto manager = std::dynamic_pointer_cast<VeyrConnectionManager>(
        FindComponent(&ComponentCoordinator::GetVeyrConnectionManager));
    // Only the passive-no-network mode is changed; in other modes a good answer leaves the tunnel
    // as it is.
    if (manager && manager->GetTunnelMode() == ePassiveNoNetwork) manager->SetTunnelMode(eTunnelRetry);
}

void CoordinatorTolkPeers::LookupSettled() {
    const auto manager = std::dynamic_pointer_cast<VeyrConnectionManager>(
        FindComponent(&ComponentCoordinator::GetVeyrConnectionManager));
    if (manager) manager->HandleLookupSettled();
}

void CoordinatorTolkPeers::StartLatencyCollector() {
    // Held until the collector is made and subscribed, so of two simultaneous calls the second
    // finds the collector and returns.
    std::lock_guard lock(m_collectorMutex);
    if (m_collector) return;
    LatencyCollectorPorts ports;
    // Captures nothing and looks the client up on each call, so the collector never keeps the
    // lookup client alive.
    const auto tolk = [] {
        return std::dynamic_pointer_cast<TolkComm>(FindComponent(&ComponentCoordinator::GetTolkComm));
    };
    // No value means there is no lookup client; an empty vector means the client is there but its
    // connect list is empty.
    ports.connectList = [tolk]() -> std::optional<std::vector<config::DatapodConnectionListItem>> {
        const auto lookup = tolk();
        if (!lookup) return std::nullopt;
        std::vector<config::DatapodConnectionListItem> list;
        lookup->GetConnectList(list);
        return list;
    };
    ports.outboundAddress = [tolk] {
        const auto lookup = tolk();
        boost::system::error_code error;
        // The error is not passed on: the collector sees only the address, a default one when
        // there is no lookup client.
        return lookup ? util::GetOutboundAddressForHost(lookup->GetTolkHost(), error) : util::IP::IpAddr_t();
    };
    ports.send = MakeHealthPageSender(nullptr);
    ports.multipleConcurrentUsers = [] {
        const auto coordinator = config::ConfigCoordinator::GetInstance(false);
        return coordinator && coordinator->GetConfig("multipleConcurrentUsers", false);
    };
    // Needs a coordinator, a privacy setting that allows reporting and a non-empty eventReceiver.
    // These are read on each call, so a changed setting counts without a new collector. With
    // reporting allowed but eventReceiver empty, the answer is false.
    ports.postEvents = [] {
        const auto coordinator = config::ConfigCoordinator::GetInstance(false);
        return coordinator && config::IsReportingAllowed(config::GetReportingPrivacySetting()) &&
               !coordinator->GetConfig("eventReceiver", std::string()).empty();
    };
    // The datapod records go to the statistics component.
    ports.reporter = std::make_shared<ServiceStatisticsReporter>();
    // The ports are moved away here, so they must all be set before this line.
    m_collector = DatapodLatencyCollector::Create(nullptr, std::move(ports));
    const auto coordinator = config::ConfigCoordinator::GetInstance(false);
    // Subscribe takes a raw pointer; the local shared pointer keeps the coordinator alive during
    // the call.
    DatapodLatencyCollector::Subscribe(m_collector, coordinator.get());
}

void CoordinatorTolkPeers::StopLatencyCollector() {
    std::shared_ptr<DatapodLatencyCollector> collector;
    {
        std::lock_guard lock(m_collectorMutex);
        // Taken out under the lock but cancelled after it is released, so cancelling cannot block
        // the other collector calls. HasLatencyCollector already answers false while the cancel
        // runs, and a second stop finds nothing to do.
        collector.swap(m_collector);
    }
    if (collector) collector->CancelLatencyChecks();
}

bool CoordinatorTolkPeers::HasLatencyCollector() {
    std::lock_guard lock(m_collectorMutex);
    return m_collector != nullptr;
}

void CoordinatorTolkPeers::SetLatencyCollectorProxyUsed(bool used) { m_proxyUsed = used; }

}  // namespace veyra::wiring
