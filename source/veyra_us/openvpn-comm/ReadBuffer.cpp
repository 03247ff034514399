/*
 * Holds one received packet at a time and picks its fields out of the raw bytes.
 * SetDatagramLength, SetFrameLength or Load sets the packet's size, and the readers measure
 * against it, so a refused length leaves them an empty packet. For a data packet the order is
 * VerifyHmac, DecryptInPlace, then GetDataPacketId and GetDataPayload, since decryption overwrites
 * bytes the HMAC covers and sets the final size. In control packets, ControlPacketIdOffset finds
 * what lies behind the variable-length list of acknowledged ids.
 */
#include "veyra_us/openvpn-comm/ReadBuffer.h"

#include <openssl/crypto.h>

#include <cstring>

#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/openvpn-comm/SharedKeys.h"

namespace veyra::openvpn {

using boost::system::error_code;
using util::AutoBuffer;
using util::MakeErrorCode;

// The data packet id follows the IV, which stays in place on decryption. Its offset counts from
// the start of the buffer, prefix included, so it is compared with m_usedSize and not with
// PacketSize().
ReadBuffer::ReadBuffer(uint16_t prefixLength, uint32_t ivSize)
    : m_prefixLength(prefixLength),
      m_ivSize(ivSize),
      m_dataPacketIdOffset(prefixLength + kDataIvOffset + ivSize),
      m_buffer(kReadBufferSize) {
    std::memset(m_buffer.Data(), 0, m_buffer.Size());
}

error_code ReadBuffer::SetDatagramLength(uint32_t length) {
    m_receiveOffset = 0;
    m_decrypted = false;
    if (length > m_buffer.Size()) {
        m_usedSize = 0;
        return MakeErrorCode(util::eInvalidParameter);
    }
    m_usedSize = length;
    return {};
}

// The frame's body is read after this call and lands behind the prefix. A length of 100 over a
// two-byte prefix gives m_usedSize 102 and PacketSize() 100, but the fields are valid only once
// those 100 bytes are in.
error_code ReadBuffer::SetFrameLength(uint32_t length) {
    m_decrypted = false;
    if (length == 0 || length > kMaxTcpFrameLength || m_prefixLength != kTcpPrefixLength) {
        m_usedSize = 0;
        m_receiveOffset = 0;
        return MakeErrorCode(util::eInvalidParameter);
    }
    m_buffer.Set16bitField(0, static_cast<uint16_t>(length), true);
    m_usedSize = length + m_prefixLength;
    m_receiveOffset = m_prefixLength;
    return {};
}

error_code ReadBuffer::Load(const uint8_t* data, uint32_t length) {
    if (m_prefixLength == kTcpPrefixLength) {
        if (auto error = SetFrameLength(length)) return error;
        std::memcpy(m_buffer.Data() + m_prefixLength, data, length);
        m_receiveOffset = 0;
        return {};
    }
    if (auto error = SetDatagramLength(length)) return error;
    // With length 0, data may be null, which memcpy does not permit.
    if (length) std::memcpy(m_buffer.Data(), data, length);
    return {};
}

OpCode ReadBuffer::CurrentOpCode() const {
    // Keeps a byte of the previous packet from being taken for an opcode.
    if (PacketSize() == 0) return static_cast<OpCode>(0);
    // The opcode is in the upper five bits: 0x30 through 0x37 all give 6.
    return static_cast<OpCode>(m_buffer.Get8bitField(m_prefixLength) >> 3);
}

error_code ReadBuffer::GetOpCodeByte(uint8_t& byte) const {
    if (PacketSize() == 0) return MakeErrorCode(util::eNotFound);
    byte = m_buffer.Get8bitField(m_prefixLength);
    return {};
}

error_code ReadBuffer::GetSessionId(uint64_t& sessionId) const {
    if (CurrentOpCode() == eData || PacketSize() < 9) return MakeErrorCode(util::eNotFound);
    // Copied without a byte swap, as in GetAckIds, so the two ids can be compared with each other
    // but are not in numeric order on a little-endian host.
    std::memcpy(&sessionId, PacketData() + 1, 8);
    return {};
}

bool ReadBuffer::ControlPacketIdOffset(uint32_t& offset) const {
    if (PacketSize() < 10) return false;
    const uint32_t count = PacketData()[9];
    // Opcode 1, session id 8 and count 1 make 10 bytes. Two acknowledged ids add 8 and the remote
    // session id another 8, so the packet id is at 26; without ids the remote session id is absent
    // as well.
    offset = count == 0 ? 10 : 18 + 4 * count;
    return true;
}

error_code ReadBuffer::GetAckIds(std::deque<uint32_t>& ids, uint64_t& remoteSessionId) const {
    const OpCode op = CurrentOpCode();
    if (op == eData) return MakeErrorCode(util::eIncorrectMessageType);
    if (PacketSize() < 10) return MakeErrorCode(util::eNotFound);
    const uint32_t count = PacketData()[9];
    if (count == 0) return MakeErrorCode(util::eNotFound);
    // Checked before the first push, so a truncated packet leaves the queue as it was.
    if (PacketSize() < 18 + 4 * count) return MakeErrorCode(util::eNotFound);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id;
        std::memcpy(&id, PacketData() + 10 + 4 * i, 4);
        ids.push_back(util::ByteSwap32(id));
    }
    std::memcpy(&remoteSessionId, PacketData() + 10 + 4 * count, 8);
    return {};
}

error_code ReadBuffer::GetControlPacketId(uint32_t& packetId) const {
    const OpCode op = CurrentOpCode();
    uint32_t offset = 0;
    // An acknowledgement has no packet id of its own. ControlPacketIdOffset makes sure of the
    // first 10 bytes only, hence the second length check.
    if (op == eAck || op == eData || !ControlPacketIdOffset(offset) || PacketSize() < offset + 4)
        return MakeErrorCode(util::eNotFound);
    std::memcpy(&packetId, PacketData() + offset, 4);
    packetId = util::ByteSwap32(packetId);
    return {};
}

error_code ReadBuffer::GetControlPayload(AutoBuffer& payload) const {
    uint32_t offset = 0;
    if (CurrentOpCode() != eControl || !ControlPacketIdOffset(offset) || PacketSize() < offset + 4)
        return MakeErrorCode(util::eNotFound);
    const uint32_t start = offset + 4;
    // A control packet that ends after its packet id is valid and has an empty payload.
    if (start == PacketSize()) {
        payload.Clear();
        return {};
    }
    payload.reset(PacketData() + start, PacketSize() - start);
    return {};
}

error_code ReadBuffer::VerifyHmac(const SharedKeys& keys) const {
    if (CurrentOpCode() != eData) return MakeErrorCode(util::eNotFound);
    // Opcode byte and HMAC, then at least one IV and one cipher block.
    if (PacketSize() <= kDataIvOffset || PacketSize() < kDataIvOffset + 2 * m_ivSize)
        return MakeErrorCode(util::eInvalidHash);
    uint8_t mac[util::crypto::PacketCrypto::kMacSize];
    // The HMAC covers the IV and the ciphertext, so this has to run before DecryptInPlace changes
    // them.
    keys.ComputeIncomingHmac(PacketData() + kDataIvOffset, PacketSize() - kDataIvOffset, mac);
    // Compared in constant time: how much of a forged HMAC matched must not show in the timing.
    const bool matches = CRYPTO_memcmp(mac, PacketData() + 1, sizeof mac) == 0;
    return matches ? error_code() : MakeErrorCode(util::eInvalidHash);
}

error_code ReadBuffer::DecryptInPlace(const SharedKeys& keys) {
    if (CurrentOpCode() != eData) return MakeErrorCode(util::eNotFound);
    if (!keys.EncryptionEnabled()) {
        m_decrypted = true;
        return {};
    }
    if (PacketSize() < kDataIvOffset + m_ivSize) return MakeErrorCode(util::ePacketDecryptionFailed);
    // Decrypted where it lies: the plain block lands on the ciphertext, right after the IV.
    uint32_t plain = 0;
    if (auto error = keys.DecryptDataPacket(m_buffer.Data() + m_prefixLength + kDataIvOffset,
                                            PacketSize() - kDataIvOffset, plain))
        return error;
    // Bytes left over behind the plain text no longer count as part of the packet.
    m_usedSize = m_prefixLength + kDataIvOffset + m_ivSize + plain;
    m_decrypted = true;
    return {};
}

error_code ReadBuffer::GetDataPacketId(uint32_t& packetId) const {
    if (CurrentOpCode() != eData) return MakeErrorCode(util::eNotFound);
    if (m_usedSize < m_dataPacketIdOffset + 4) return MakeErrorCode(util::eInvalidParameter);
    packetId = m_buffer.Get32bitField(m_dataPacketIdOffset, true);
    return {};
}

error_code ReadBuffer::GetDataPayload(AutoBuffer& payload) const {
    if (CurrentOpCode() != eData) return MakeErrorCode(util::eNotFound);
    if (m_usedSize < m_dataPacketIdOffset + 4) return MakeErrorCode(util::eInvalidParameter);
    // The four-byte packet id comes first in the plain text; the rest is the payload, possibly
    // empty.
    const uint32_t start = m_dataPacketIdOffset + 4;
    payload = AutoBuffer(m_buffer.Data() + start, m_usedSize - start, true);
    return {};
}

}  // namespace veyra::openvpn
