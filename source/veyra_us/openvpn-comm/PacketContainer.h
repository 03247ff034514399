#pragma once
// One framed outbound packet: a control, acknowledgement, reset or data packet with its length
// prefix, and the bookkeeping of its socket write.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "util/buffer_us/AutoBuffer.h"
#include "veyra_us/openvpn-comm/OpCode.h"

namespace veyra::openvpn {

class SharedKeys;

// What a packet tells the tunnel that sends it once its write has completed.
class PacketOwner {
public:
    virtual ~PacketOwner() = default;
    virtual void StartLatencyTimer() = 0;
    virtual void AddUploadCounters(uint64_t bytes, uint64_t microseconds) = 0;
    virtual bool IsSocketOpen() = 0;
    // The write failed or found the sockets closed: the tunnel closes with this status.
    virtual void CloseAfterWriteFailure(const boost::system::error_code& status) = 0;
};

class PacketContainer {
public:
    // A control (3, 4, 7, 8) or acknowledgement (5) packet. Takes up to kMaxAcksPerPacket ids from
    // the front of the queue; for every opcode but eAck writes the counter and advances it.
    PacketContainer(uint16_t prefixLength, OpCode opcode, uint8_t keyId, uint64_t ownSessionId,
                    std::deque<uint32_t>& ackIds, uint64_t remoteSessionId, uint32_t& packetIdCounter,
                    const util::AutoBuffer& payload, PacketOwner* owner);
    // A data packet carrying one IP packet under the keys.
    PacketContainer(uint16_t prefixLength, uint8_t keyId, const util::AutoBuffer& ipPacket, uint32_t dataPacketId,
                    const SharedKeys& keys, PacketOwner* owner);
    // A data datagram sealed earlier (one whose first send found the socket full), taken as it is.
    PacketContainer(const uint8_t* datagram, uint16_t length, PacketOwner* owner);

    const boost::system::error_code& Status() const { return m_status; }
    const uint8_t* Data() const { return m_buffer.Empty() ? nullptr : m_buffer.Data(); }
    uint16_t UsedLength() const { return m_usedLength; }
    // The packet id a control packet carries (meaningless for eAck and eData).
    uint32_t ControlPacketId() const { return m_controlPacketId; }

    // Completion of the socket write of the whole packet.
    void HandleWrite(const boost::system::error_code& error, std::size_t bytesWritten);

private:
    boost::system::error_code m_status;
    uint16_t m_prefixLength;
    uint16_t m_usedLength = 0;
    util::AutoBuffer m_buffer;
    std::chrono::steady_clock::time_point m_created;
    uint32_t m_controlPacketId = 0;
    PacketOwner* m_owner;
};

}  // namespace veyra::openvpn
