/*
 * Builds an outgoing packet in one buffer during construction and reports how its socket write
 * ended. The three constructors lay out a control or acknowledgement packet, seal an IP packet
 * under the data keys, or take a finished datagram. Construction errors are left in m_status, so a
 * caller checks Status() before sending UsedLength() bytes from Data(). HandleWrite runs when the
 * write completes and passes timing, byte counts or a failure to the owner.
 */
#include "veyra_us/openvpn-comm/PacketContainer.h"

#include <cstring>

#include "logging/PacketTrace.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/openvpn-comm/SharedKeys.h"

namespace veyra::openvpn {

using boost::system::error_code;
using logging::eLogError;
using logging::eLogInfo;
using util::AutoBuffer;
using util::MakeErrorCode;

PacketContainer::PacketContainer(uint16_t prefixLength, OpCode opcode, uint8_t keyId, uint64_t ownSessionId,
                                 std::deque<uint32_t>& ackIds, uint64_t remoteSessionId, uint32_t& packetIdCounter,
                                 const AutoBuffer& payload, PacketOwner* owner)
    : m_prefixLength(prefixLength), m_created(std::chrono::steady_clock::now()), m_owner(owner) {
    if (opcode == eData) {
        VEYRA_TRACE(eLogError, "eData is not a valid opcode from this function");
        m_status = MakeErrorCode(util::eInvalidParameter);
        return;
    }
    const uint32_t ackCount = std::min<uint32_t>(static_cast<uint32_t>(ackIds.size()), kMaxAcksPerPacket);
    const uint32_t payloadSize = opcode == eControl ? payload.Size() : 0;
    // The 22 bytes are opcode and key (1), own session id (8), ack count (1), remote session id
    // (8) and packet id (4). This is an upper bound: an eAck with two ids reserves 30 bytes after
    // the prefix but uses 26, having no packet id.
    const uint32_t total = prefixLength + 22u + 4u * ackCount + payloadSize;
    // Checked before anything is taken from ackIds or packetIdCounter, so a rejected packet loses
    // no acknowledgement and leaves no gap in the ids.
    if (total > kReadBufferSize) {
        m_status = MakeErrorCode(util::eInvalidParameter);
        return;
    }
    m_buffer.reset(total);
    AutoBuffer& b = m_buffer;
    uint32_t cursor = prefixLength;
    // The opcode fills the upper five bits and the key id the lower three: opcode 5 with key 1
    // gives 0x29.
    b.Set8bitField(cursor, static_cast<uint8_t>((opcode << 3) | (keyId & 7)));
    std::memcpy(b.Data() + cursor + 1, &ownSessionId, 8);
    b.Set8bitField(cursor + 9, static_cast<uint8_t>(ackCount));
    cursor += 10;
    if (ackCount > 0) {
        for (uint32_t i = 0; i < ackCount; ++i) {
            const uint32_t id = ackIds.front();
            ackIds.pop_front();
            VEYRA_TRACE(eLogInfo, "ACKing(%d) to 0x%llx, packet id = %d", keyId,
                        static_cast<unsigned long long>(remoteSessionId), id);
            b.Set32bitField(cursor, id, true);
            cursor += 4;
        }
        // The remote session id is written only when ids precede it; without acks the packet id
        // follows the zero count directly.
        std::memcpy(b.Data() + cursor, &remoteSessionId, 8);
        cursor += 8;
    }
    if (opcode != eAck) {
        m_controlPacketId = packetIdCounter++;
        b.Set32bitField(cursor, m_controlPacketId, true);
        cursor += 4;
        if (payloadSize > 0) {
            std::memcpy(b.Data() + cursor, payload.Data(), payloadSize);
            cursor += payloadSize;
        }
    }
    m_usedLength = static_cast<uint16_t>(cursor);
    // The length field leaves out the prefix itself, and it is taken from cursor because b.Size()
    // may include reserved bytes that were not filled.
    if (prefixLength == kTcpPrefixLength) b.Set16bitField(0, static_cast<uint16_t>(cursor - prefixLength), true);
    VEYRA_TRACE(eLogInfo, "PacketContainer: total: %d, used: %d", static_cast<int>(b.Size()), m_usedLength);
}

PacketContainer::PacketContainer(uint16_t prefixLength, uint8_t keyId, const AutoBuffer& ipPacket,
                                 uint32_t dataPacketId, const SharedKeys& keys, PacketOwner* owner)
    : m_prefixLength(prefixLength), m_created(std::chrono::steady_clock::now()), m_owner(owner) {
    // The packet is sealed straight into its one buffer: no copy of the IP packet, no scratch buffer.
    const uint32_t sealedSize = keys.EncryptedSize(ipPacket.Size());
    const uint32_t total = prefixLength + kDataIvOffset + sealedSize;
    if (total > kReadBufferSize) {
        m_status = MakeErrorCode(util::eInvalidParameter);
        return;
    }
    m_buffer.reset(total);
    AutoBuffer& b = m_buffer;
    uint8_t* sealed = b.Data() + prefixLength + kDataIvOffset;
    uint32_t produced = 0;
    m_status = keys.EncryptDataPacket(dataPacketId, ipPacket.Data(), ipPacket.Size(), sealed, sealedSize, produced);
    if (m_status) {
        // With the buffer cleared, Data() returns null and UsedLength() stays 0, so a half-sealed
        // packet cannot be sent by mistake.
        m_buffer.Clear();
        return;
    }
    b.Set8bitField(prefixLength, static_cast<uint8_t>((eData << 3) | (keyId & 7)));
    // The HMAC covers the sealed bytes, so it has to follow the encryption; it goes between the
    // opcode byte and the sealed area.
    keys.ComputeHmac(sealed, produced, b.Data() + prefixLength + 1);
    if (prefixLength == kTcpPrefixLength) b.Set16bitField(0, static_cast<uint16_t>(total - prefixLength), true);
    m_usedLength = static_cast<uint16_t>(total);
}

PacketContainer::PacketContainer(const uint8_t* datagram, uint16_t length, PacketOwner* owner)
    : m_prefixLength(0), m_created(std::chrono::steady_clock::now()), m_owner(owner) {
    m_buffer.reset(datagram, length);
    m_usedLength = m_buffer.Empty() ? 0 : length;
    if (m_usedLength == 0) m_status = MakeErrorCode(util::eInvalidParameter);
}

void PacketContainer::HandleWrite(const error_code& error, std::size_t /*bytesWritten*/) {
    if (!m_owner) return;
    m_owner->StartLatencyTimer();
    // Measured from construction, so time spent waiting before the write counts too.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_created);
    m_owner->AddUploadCounters(m_buffer.Size(), static_cast<uint64_t>(elapsed.count()));
    if (!error && m_owner->IsSocketOpen()) {
        if (m_prefixLength == kTcpPrefixLength) {
            VEYRA_TRACE_PACKET(eLogInfo, "Data sent to cloud");
        } else {
            VEYRA_TRACE_PACKET(eLogInfo, "%llu bytes sent to cloud", static_cast<unsigned long long>(m_usedLength));
        }
        return;
    }
    if (!error) {
        VEYRA_TRACE(eLogError, "HandleWrite: The socket was already closed\n");
        // An earlier status is kept, so the owner is told the first error.
        if (!m_status) m_status = MakeErrorCode(util::eTunnelClosed);
    } else {
        VEYRA_TRACE(eLogError, "HandleWrite: There was an error: %s\n", error.message().c_str());
        if (!m_status) m_status = error;
    }
    m_owner->CloseAfterWriteFailure(m_status);
}

}  // namespace veyra::openvpn
