#pragma once
// The routing-log and flow-log records the providers send to the core, and the readers of the
// process-record payloads 103 and 104.

#include <cstdint>
#include <optional>

#include "kcomm/CommandPayloads.h"

namespace veyra::kcomm {

// Payload of eRoutingLog, 80 bytes.
struct RoutingLogRecord {
    int32_t action = 0;
    uint8_t reason = 0;
    int32_t protocol = 0;
    uint64_t flowId = 0;
    IpAddr destination;
    uint16_t port = 0;
    int32_t pid = 0;
};

// Payload of eFlowLog, 80 bytes.
struct FlowLogRecord {
    uint64_t flowId = 0;
    int32_t protocol = 0;
    IpAddr destination;
    uint16_t port = 0;
    int32_t pid = 0;
    // The uid that owns the flow's socket, as the kernel names it (none: not known). In the tail the
    // other fields leave: byte 35 is 1 when there is one, bytes 36-39 hold it (network order).
    std::optional<uint32_t> owner;
};

// Resets the buffer to 80 bytes (reserved tail zeroed) and writes the record.
void SerializeRoutingLog(const RoutingLogRecord& record, util::AutoBuffer& buffer);
void SerializeFlowLog(const FlowLogRecord& record, util::AutoBuffer& buffer);
// False for a payload that is not exactly 80 bytes.
[[nodiscard]] bool DeserializeRoutingLog(RoutingLogRecord& record, const util::AutoBuffer& payload);
[[nodiscard]] bool DeserializeFlowLog(FlowLogRecord& record, const util::AutoBuffer& payload);

// 103: pid, address, port (host order); exactly 23 bytes. Otherwise ERROR "AutoBuffer was
// invalid", false, outputs unchanged.
[[nodiscard]] bool GetAddProcessInfoData(const util::AutoBuffer* payload, uint32_t& pid, IpAddr& address,
                                         uint16_t& port);
// 104: address, port and the two byte counts (host order); exactly 35 bytes.
[[nodiscard]] bool GetRemoveProcessInfoData(const util::AutoBuffer* payload, IpAddr& address, uint16_t& port,
                                            uint64_t& outboundBytes, uint64_t& inboundBytes);

}  // namespace veyra::kcomm
