#pragma once
// The statistics records that producers all over the core send with util::LogStats<T>; each is a
// plain value that owns its texts. The statistics component writes them to its database.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "config/DatapodConnectionListItem.h"

namespace veyra::RTStatsComponent {

// The pod details document as read (fields in document-table order).
struct PodStats {
    std::string status;
    std::string sourceIp;
    std::optional<std::string> dataCenter;
    std::optional<std::string> pod;
    std::optional<std::string> vip;
    std::optional<std::string> podIngress;
    std::optional<std::string> podEgressIp;
    std::optional<std::string> podEgressNetwork;
    std::optional<std::string> speedtestIp;
    std::optional<std::string> region;
    bool operator==(const PodStats&) const = default;
};

struct TunConnectionStats {
    uint32_t tunnelId = 0;
    std::string protocol;
    std::string datacenterAddress;
    std::string datacenterName;
    std::string user;
    std::string proxy;
    std::string localAddress;
    std::string tunnelAddress;
    std::string connectionUuid;
    std::string region;
    uint16_t port = 0;
    bool operator==(const TunConnectionStats&) const = default;
};

struct TunDisconnectionStats {
    uint32_t tunnelId = 0;
    bool operator==(const TunDisconnectionStats&) const = default;
};

struct TunUsernameStats {
    uint32_t tunnelId = 0;
    std::string user;
    bool operator==(const TunUsernameStats&) const = default;
};

struct IPSLATimingInfo {
    std::string region;
    uint32_t inTunnelMs = 0;
    uint32_t directMs = 0;
    bool operator==(const IPSLATimingInfo&) const = default;
};

struct DatapodInfoStats {
    std::string dp1Ip, dp1Name;
    std::optional<std::string> dp2Ip, dp2Name, dp3Ip, dp3Name;
    bool operator==(const DatapodInfoStats&) const = default;
};

struct DatapodTimingStats {
    std::optional<int32_t> dp1, dp2, dp3;
    bool operator==(const DatapodTimingStats&) const = default;
};

// One traffic sample: a tunnel packet, or a chunk relayed by the local accelerating proxy; or a
// run of them of one tunnel and direction, taken together (size their bytes, packets their count).
struct TunPacketStats {
    int32_t direction = 0;  // 0 inbound (from the datapod, or towards the local client), 1 outbound
    int32_t tunnelId = 0;
    uint32_t size = 0;
    bool accelerated = false;
    uint16_t packets = 1;
};
static_assert(sizeof(TunPacketStats) == 16);

// A tunnel object went away: its connection row is no longer the target of its packet windows.
struct TunnelReleasedStats {
    uint32_t tunnelId = 0;
};

// A reportable event waiting to be posted.
struct PendingEventInfo {
    std::string type;                                           // the event name
    std::string fields;                                         // the field-name line
    std::string vals;                                           // the value line
    std::optional<std::chrono::system_clock::time_point> time;  // absent: the record's time stamp
};

// An application whose bypass was examined (its executable path).
struct AppBypassCheckInfo {
    std::string application;
};

// A name-to-address pair learnt by DNS snooping.
struct SnoopedDNSPair {
    std::string domain;
    std::string ip;
};

}  // namespace veyra::RTStatsComponent
