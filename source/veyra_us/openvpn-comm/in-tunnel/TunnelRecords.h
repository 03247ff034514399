#pragma once
// The statistics records and reportable events that a tunnel's in-tunnel services produce. Their
// storage and posting belong to the statistics component; the tunnel hands them to a
// TunnelReporter.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "veyra_us/rtstats/StatsRecords.h"

namespace veyra {

// "connection-event".
struct ConnectionEvent {
    std::string connectionUuid;
    std::string datapodVip;
    std::string subEventType;
    std::string osUser;
    std::string additionalInfo;
    std::string podDetails;
    std::optional<uint32_t> rttLatencyMs;
    std::string tunnelProtocol;
    std::string tunnelPort;
    std::string tunnelUser;
    std::string uiUser;
    std::string disconnectReason;
    std::string disableReason;
    bool operator==(const ConnectionEvent&) const = default;
};

// "ipsla-latency".
struct IPSLALatencyEvent {
    std::string probeAddress;
    std::string datapodName;
    std::string connectionUuid;
    std::string region;
    std::string tunnelProtocol;
    std::string tunnelUser;
    uint16_t tunnelPort = 0;
    uint32_t directMs = 0;
    uint32_t inTunnelMs = 0;
    bool operator==(const IPSLALatencyEvent&) const = default;
};

// "datacenter-latency"; an empty index is written as "-" by the event writer.
struct DCLatencyEvent {
    std::string datapodVip;
    uint32_t rttLatencyMs = 0;
    std::string datacenterName;
    std::string datapodIndex;
    bool operator==(const DCLatencyEvent&) const = default;
};

using StatsRecord = std::variant<RTStatsComponent::PodStats, RTStatsComponent::TunConnectionStats,
                                 RTStatsComponent::TunDisconnectionStats, RTStatsComponent::TunUsernameStats,
                                 RTStatsComponent::IPSLATimingInfo, RTStatsComponent::DatapodInfoStats,
                                 RTStatsComponent::DatapodTimingStats>;
using ReportableEventRecord = std::variant<ConnectionEvent, IPSLALatencyEvent, DCLatencyEvent>;

// The statistics component and the event poster, as the tunnel's services call them.
class TunnelReporter {
public:
    virtual ~TunnelReporter() = default;
    // LogStats<T>: the record goes to the statistics database.
    virtual void LogStats(const StatsRecord& record) = 0;
    // PostIfReceiverSet: recorded and a deferred post requested when reporting is allowed and an
    // event receiver is set. With immediately, the post is requested at once.
    virtual void PostEvent(const ReportableEventRecord& event, bool immediately) = 0;
};

}  // namespace veyra
