#pragma once
// The tunnel's receive buffer, reused for every received packet, and the readers of the fields
// of the packet it holds. Every reader checks the packet's length before it reads a field: a
// packet shorter than its fields is refused, never read past its end.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>

#include "util/buffer_us/AutoBuffer.h"
#include "veyra_us/openvpn-comm/OpCode.h"

namespace veyra::openvpn {

class SharedKeys;

class ReadBuffer {
public:
    // prefixLength: 2 over TCP, 0 over UDP. ivSize: the data cipher's IV size.
    ReadBuffer(uint16_t prefixLength, uint32_t ivSize);

    // Where the next read lands and how many bytes it may take.
    uint8_t* ReceiveData() { return m_buffer.Data() + m_receiveOffset; }
    uint32_t ReceiveCapacity() const { return m_buffer.Size() - m_receiveOffset; }

    // UDP: the datagram of `length` bytes now fills the buffer from offset 0.
    [[nodiscard]] boost::system::error_code SetDatagramLength(uint32_t length);
    // TCP: the frame length just read. 0 and lengths above 65,534 are refused (error 19).
    [[nodiscard]] boost::system::error_code SetFrameLength(uint32_t length);

    // Bytes of the current packet, prefix included.
    uint32_t UsedSize() const { return m_usedSize; }
    const uint8_t* PacketData() const { return m_buffer.Data() + m_prefixLength; }
    uint32_t PacketSize() const { return m_usedSize > m_prefixLength ? m_usedSize - m_prefixLength : 0; }

    // Opcode byte; error 14 for an empty packet.
    [[nodiscard]] boost::system::error_code GetOpCodeByte(uint8_t& byte) const;
    [[nodiscard]] boost::system::error_code GetSessionId(uint64_t& sessionId) const;
    // Pushes the acknowledged ids onto the queue and returns the receiver's session id after them.
    [[nodiscard]] boost::system::error_code GetAckIds(std::deque<uint32_t>& ids, uint64_t& remoteSessionId) const;
    [[nodiscard]] boost::system::error_code GetControlPacketId(uint32_t& packetId) const;
    [[nodiscard]] boost::system::error_code GetControlPayload(util::AutoBuffer& payload) const;

    [[nodiscard]] boost::system::error_code VerifyHmac(const SharedKeys& keys) const;
    [[nodiscard]] boost::system::error_code DecryptInPlace(const SharedKeys& keys);
    [[nodiscard]] boost::system::error_code GetDataPacketId(uint32_t& packetId) const;
    // The IP packet as a view into the buffer (valid until the next read).
    [[nodiscard]] boost::system::error_code GetDataPayload(util::AutoBuffer& payload) const;

    // Copies arbitrary bytes in as the current packet (tests and the fuzz target).
    [[nodiscard]] boost::system::error_code Load(const uint8_t* data, uint32_t length);

private:
    OpCode CurrentOpCode() const;
    // Offset (from the opcode byte) of the packet id of a control packet; false when too short.
    bool ControlPacketIdOffset(uint32_t& offset) const;

    uint16_t m_prefixLength;
    uint32_t m_ivSize;
    uint32_t m_dataPacketIdOffset;  // buffer offset, after decryption
    uint32_t m_usedSize = 0;
    uint32_t m_receiveOffset = 0;
    bool m_decrypted = false;
    util::AutoBuffer m_buffer;
};

}  // namespace veyra::openvpn
