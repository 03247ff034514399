// The pod-details request and the latency probes (direct and through the tunnel).
#include <algorithm>

#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelServices.h"
#include "veyra_us/openvpn-comm/in-tunnel/PodDetails.h"

namespace veyra::openvpn {

using namespace logging;

// Asks the pod host through the tunnel which pod serves it, then keeps measuring latency to a
// probe address in a region. A pod answer is parsed, its region is stored under m_regionLock, and
// its pod name and round-trip time go out as a connection event. The latency task works from
// GetRegion and skips the run while that is empty. Otherwise it times one address twice, outside
// and inside the tunnel, and reports both figures together. Pod request failures come back as
// error codes, while a failed probe only leaves its figure at zero.
boost::system::error_code InTunnelServices::RetrievePodStats() {
    const uint32_t id = m_facts.tunnelId;
    VEYRA_TRACE(eLogInfo, "Sending pod request on tunnelId %u", id);
    // The destructor runs on each way out below, timeouts and rejected documents included, so the
    // connection statistics are logged whatever the outcome. An exception leaving a destructor
    // would end the process, hence the catch.
    struct EndActions {
        const InTunnelServices& self;
        ~EndActions() {
            try {
                self.LogConnectionStats(true);
            } catch (...) {
            }
        }
    } endActions{*this};

    // The key travels in a header, never in the URL, and is masked wherever it is logged.
    const std::string key = m_ports.settings->GetString("podApiKey", kDefaultPodApiKey);
    VEYRA_TRACE(eLogDebug, "Pod request key %s", MaskSecret(key).c_str());
    util::HeaderMap headers{{kPodApiKeyHeader, key}};
    // Shared ownership lets the buffer outlive this call when the wait below gives up while the
    // request is still running.
    auto bodySink = std::make_shared<std::string>();
    std::future<util::HttpResponse> pending = m_ports.http->InTunnel(
        util::HttpProtocol::http, PodHost(), 80,
        util::HttpRequest(util::HttpMethod::GET, "/api/v1/", headers, std::nullopt, {}, bodySink));
    if (pending.wait_for(m_wait) != std::future_status::ready) {
        VEYRA_TRACE(eLogError, "Pod request has timed out on tunnelId %u", id);
        return boost::system::errc::make_error_code(boost::system::errc::timed_out);
    }
    VEYRA_TRACE(eLogInfo, "Received pod response on tunnelId %u", id);
    const util::HttpResponse response = pending.get();
    if (response.error) {
        VEYRA_TRACE(eLogError, "%s", HttpErrorLine(response, id).c_str());
        return response.error;
    }
    // A body carried by the response wins; the sink is used only when the response has none.
    const std::string body = response.body ? *response.body : *bodySink;
    VEYRA_TRACE(eLogInfo, "Retrieved pod stats: '%s'", body.c_str());
    RTStatsComponent::PodStats stats;
    // A rejected document returns before the region is touched, so the previous region stays and
    // no event is posted.
    if (auto ec = ReadPodDetails(body, stats)) return ec;
    {
        std::lock_guard lock(m_regionLock);
        // A document without a region replaces the earlier one with an empty string. The lock ends
        // with this block, so the reporter and the host-file callback run without it.
        m_region = stats.region.value_or("");
    }
    ConnectionEvent event = MakeConnectionEvent(m_facts, "PodDetails");
    event.podDetails = stats.pod.value_or("");
    event.rttLatencyMs =
        static_cast<uint32_t>(response.resolveTimeMs + response.connectTimeMs + response.handshakeTimeMs +
                              response.sendTimeMs + response.waitTimeMs + response.receiveTimeMs);
    m_ports.reporter->PostEvent(event, false);
    if (m_ports.addSpeedtestToHostFile) m_ports.addSpeedtestToHostFile(stats);
    return {};
}

// Replaces whatever task was held: the old handle is dropped before the new one is made, all under
// m_ipslaLock. Without a scheduler nothing happens.
void InTunnelServices::ScheduleIPSLARequest(uint32_t minutes, bool repeating) {
    if (!m_ports.scheduler) return;
    std::lock_guard lock(m_ipslaLock);
    m_ipslaTask.reset();
    // A weak pointer keeps a waiting task from prolonging the life of the services; a task that
    // fires after they are gone does nothing.
    std::weak_ptr<InTunnelServices> weak = weak_from_this();
    m_ipslaTask = m_ports.scheduler->Schedule(std::chrono::minutes(minutes), repeating, [weak, repeating] {
        if (auto self = weak.lock()) self->RunIpslaTask(repeating, true);
    });
}

bool InTunnelServices::IsIpslaScheduled() const {
    std::lock_guard lock(m_ipslaLock);
    return m_ipslaTask != nullptr;
}

// A one-shot run measures and then installs the repeating task in its own place; a repeating run
// only measures. It must be entered without m_ipslaLock, which ScheduleIPSLARequest takes.
void InTunnelServices::RunIpslaTask(bool repeating, bool socketOpen) {
    if (!socketOpen) return;
    CollectIpslaTimings();
    if (repeating) return;
    // The period is held between 3 and 120 minutes: a setting of 1 gives 3, and 500 gives 120.
    const uint32_t minutes = std::clamp<uint32_t>(m_ports.settings->GetU32("ipslaCheckFrequency", 60), 3, 120);
    ScheduleIPSLARequest(minutes, true);
}

namespace {
// Name lookup and handshake count towards the latency too: phases of 0, 12, 0, 1, 25 and 2 ms give
// 40.
uint32_t ElapsedMs(const util::HttpResponse& r) {
    return static_cast<uint32_t>(r.resolveTimeMs + r.connectTimeMs + r.handshakeTimeMs + r.sendTimeMs + r.waitTimeMs +
                                 r.receiveTimeMs);
}
}  // namespace

void InTunnelServices::CollectIpslaTimings() {
    const uint32_t id = m_facts.tunnelId;
    if (MultipleConcurrentUsers() && m_facts.hasUser && m_facts.interactiveUser) {
        VEYRA_TRACE(eLogInfo, "Skipping Ipsla on tunnelId %u as its not primary tunnel", id);
        return;
    }
    const std::string region = GetRegion();
    if (region.empty()) {
        VEYRA_TRACE(eLogWarning, "Skipping Ipsla on tunnelId %u as region is empty", id);
        return;
    }
    VEYRA_TRACE(eLogInfo, "Collecting Ipsla on tunnelId %u ", id);
    const std::string probeHost =
        region + "." + m_ports.settings->GetString(kSpeedtestDomainSetting, kDefaultSpeedtestDomain);
    std::vector<std::string> addresses;
    // Without an interceptor the list stays empty and the run ends in the same branch as a failed
    // lookup.
    if (m_ports.interceptor) addresses = m_ports.interceptor->GetAddrsForDomain(probeHost, true);
    if (addresses.empty()) {
        VEYRA_TRACE(eLogError, "IPSLA event failed as addrs are empty for tunnelId %u", id);
        return;
    }
    // Both probes go to this one address, so their difference comes from the path and not from two
    // different answers for the name.
    const std::string probe = addresses.front();
    // Either value stays 0 when its probe times out or fails; the record and the event are still
    // sent with that 0.
    uint32_t direct = 0, inTunnel = 0;
    {
        auto pending = m_ports.http->Direct(util::HttpProtocol::http, probe, 80, util::HttpRequest("/"));
        if (pending.wait_for(m_wait) != std::future_status::ready) {
            VEYRA_TRACE(eLogWarning, "IPSLA request timed out for direct connection on tunnelId %u", id);
        } else {
            const auto response = pending.get();
            if (response.error)
                VEYRA_TRACE(eLogInfo, "Direct IPSLA check failed with error : %s(%d)", response.error.message().c_str(),
                            response.error.value());
            else
                direct = ElapsedMs(response);
        }
    }
    {
        // Starts only after the direct probe has answered or timed out, so a run can wait for up
        // to twice m_wait.
        auto pending = m_ports.http->InTunnel(util::HttpProtocol::http, probe, 80, util::HttpRequest("/"));
        if (pending.wait_for(m_wait) != std::future_status::ready) {
            VEYRA_TRACE(eLogWarning, "IPSLA request timed out for in-tunnel on tunnelId %u", id);
        } else {
            const auto response = pending.get();
            if (response.error)
                VEYRA_TRACE(eLogInfo, "In-tunnel IPSLA check failed with error : %s(%d)",
                            response.error.message().c_str(), response.error.value());
            else
                inTunnel = ElapsedMs(response);
        }
    }
    m_ports.reporter->LogStats(RTStatsComponent::IPSLATimingInfo{region, inTunnel, direct});
    IPSLALatencyEvent event;
    event.probeAddress = probe;
    event.connectionUuid = m_facts.connectionUuid;
    event.region = region;
    event.tunnelUser = m_facts.userName;
    event.directMs = direct;
    event.inTunnelMs = inTunnel;
    if (m_facts.proxy) {
        event.tunnelProtocol = "PROXY";
        event.datapodName = DatapodName(m_facts.datapodAddress);
        event.tunnelPort = m_facts.proxy->port;
    } else {
        event.tunnelProtocol = m_facts.tcp ? "TCP" : "UDP";
        event.datapodName = DatapodName(m_facts.datapodAddress);
        event.tunnelPort = static_cast<uint16_t>(m_ports.settings->GetU32("dpPort", 443));
    }
    m_ports.reporter->PostEvent(event, false);
}

}  // namespace veyra::openvpn
