/*
 * Converts routing-log and flow-log records to and from fixed 80-byte payloads, and unpacks the
 * process records that MakeProcessInfo and MakeRemoveProcessInfo write. Offsets and byte orders
 * are repeated by hand in the writer and the reader, so both must change together. The log readers
 * return false silently on a wrong size, while the two process readers also trace an error.
 */
#include "kcomm/CommandQueue.h"

#include <cstring>

#include "logging/TraceLog.h"

namespace veyra::kcomm {

// The fields are packed without gaps up to byte 39: address field at 17-33, port at 34, pid at 36.
// Bytes 40-79 stay zero.
void SerializeRoutingLog(const RoutingLogRecord& record, util::AutoBuffer& buffer) {
    buffer.reset(kLogRecordSize);
    std::memset(buffer.Data(), 0, kLogRecordSize);
    buffer.Set32bitField(0, static_cast<uint32_t>(record.action), true);
    buffer.Set8bitField(4, record.reason);
    buffer.Set32bitField(5, static_cast<uint32_t>(record.protocol), true);
    buffer.Set64bitField(9, record.flowId, true);
    buffer.SerializeIpAddr(17, record.destination);
    buffer.Set16bitField(34, record.port, true);
    buffer.Set32bitField(36, static_cast<uint32_t>(record.pid), true);
}

void SerializeFlowLog(const FlowLogRecord& record, util::AutoBuffer& buffer) {
    buffer.reset(kLogRecordSize);
    std::memset(buffer.Data(), 0, kLogRecordSize);
    // The flow id is in host order here but in network order in SerializeRoutingLog, so the two
    // log readers are not interchangeable.
    buffer.Set64bitField(0, record.flowId, false);
    buffer.Set32bitField(8, static_cast<uint32_t>(record.protocol), true);
    buffer.SerializeIpAddr(12, record.destination);
    buffer.Set16bitField(29, record.port, true);
    buffer.Set32bitField(31, static_cast<uint32_t>(record.pid), true);
    if (record.owner) {
        // The marker byte tells an owner with uid 0 from no owner, since both leave zeros in bytes
        // 36-39.
        buffer.Set8bitField(35, 1);
        buffer.Set32bitField(36, *record.owner, true);
    }
}

bool DeserializeRoutingLog(RoutingLogRecord& record, const util::AutoBuffer& payload) {
    if (payload.Size() != kLogRecordSize) return false;
    record.action = static_cast<int32_t>(payload.Get32bitField(0, true));
    record.reason = payload.Get8bitField(4);
    record.protocol = static_cast<int32_t>(payload.Get32bitField(5, true));
    record.flowId = payload.Get64bitField(9, true);
    record.destination = payload.DeserializeIpAddr(17);
    record.port = payload.Get16bitField(34, true);
    record.pid = static_cast<int32_t>(payload.Get32bitField(36, true));
    return true;
}

bool DeserializeFlowLog(FlowLogRecord& record, const util::AutoBuffer& payload) {
    if (payload.Size() != kLogRecordSize) return false;
    record.flowId = payload.Get64bitField(0, false);
    record.protocol = static_cast<int32_t>(payload.Get32bitField(8, true));
    record.destination = payload.DeserializeIpAddr(12);
    record.port = payload.Get16bitField(29, true);
    record.pid = static_cast<int32_t>(payload.Get32bitField(31, true));
    // Clears an owner left from earlier use of the record; any marker other than 1 then means
    // none.
    record.owner.reset();
    if (payload.Get8bitField(35) == 1) record.owner = payload.Get32bitField(36, true);
    return true;
}

// The exact size covers every field read below, the last ending at byte 22, so no further room
// checks are needed. The outputs are written only after that test.
bool GetAddProcessInfoData(const util::AutoBuffer* payload, uint32_t& pid, IpAddr& address, uint16_t& port) {
    if (payload == nullptr || payload->Size() != kProcessInfoSize) {
        VEYRA_TRACE(logging::eLogError, "AutoBuffer was invalid");
        return false;
    }
    pid = payload->Get32bitField(0, false);
    address = payload->DeserializeIpAddr(4);
    port = payload->Get16bitField(21, false);
    return true;
}

bool GetRemoveProcessInfoData(const util::AutoBuffer* payload, IpAddr& address, uint16_t& port, uint64_t& outboundBytes,
                              uint64_t& inboundBytes) {
    if (payload == nullptr || payload->Size() != kRemoveProcessInfoSize) {
        VEYRA_TRACE(logging::eLogError, "AutoBuffer was invalid");
        return false;
    }
    // The offsets and host order mirror MakeRemoveProcessInfo. Both counters have the same type,
    // so swapping them would go unnoticed by the compiler.
    address = payload->DeserializeIpAddr(0);
    port = payload->Get16bitField(17, false);
    outboundBytes = payload->Get64bitField(19, false);
    inboundBytes = payload->Get64bitField(27, false);
    return true;
}

}  // namespace veyra::kcomm
