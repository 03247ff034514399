// Internet checksums of the IPv4 header and of TCP/UDP segments (with the pseudo-header).
#include "logging/TraceLog.h"
#include "util/packet_us/PacketHeaders.h"
#include "util/packet_us/PacketLayout.h"

namespace veyra::util::IP {

using veyra::logging::eLogError;
using namespace detail;

namespace {
// Offsets from the start of the transport header. In TCP the ports, sequence, acknowledgement,
// offset and flags, and window take 2+2+4+4+2+2 = 16 bytes; in UDP the ports and length take 6.
constexpr uint32_t kTcpChecksumOffset = 16;
constexpr uint32_t kUdpChecksumOffset = 6;

// Sum of the native-order 16-bit words of length bytes; an odd last byte is padded with zero.
uint32_t SumWords(const uint8_t* bytes, uint32_t length) {
    uint64_t sum = 0;
    uint32_t i = 0;
    for (; i + 2 <= length; i += 2) {
        // Copying the bytes avoids a misaligned read, as the segment can start at any address.
        uint16_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        sum += word;
    }
    if (i < length) {
        const uint8_t last[2] = {bytes[i], 0};
        uint16_t word;
        std::memcpy(&word, last, sizeof word);
        sum += word;
    }
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<uint32_t>(sum);
}

// The transport checksum; false when the packet cannot be summed.
bool ComputeTransportChecksum(AutoBuffer& packet, uint32_t checksumOffset, uint32_t& position, const char* function) {
    Transport transport;
    if (!LocateTransport(packet, transport, function)) return false;
    if (!HasRoomAt(packet, transport.offset, checksumOffset, 2)) {
        TraceMalformed(packet, function, __LINE__);
        return false;
    }
    // The length runs to the end of the buffer, not to the length named in the IP header, so the
    // buffer must end where the packet ends.
    const uint32_t length = packet.Size() - transport.offset;
    if (length > 0xFFFF) {
        TraceMalformed(packet, function, __LINE__);
        return false;
    }
    position = transport.offset + checksumOffset;
    // The field lies inside the summed range and must count as zero, or the old checksum would
    // enter the new one.
    packet.Set16bitField(position, 0, false);
    uint64_t sum = GetChecksum(GetSourceIp(packet));
    sum += GetChecksum(GetDestinationIp(packet));
    // The segment is summed as native-order words, so the protocol and length of the pseudo-header
    // are swapped to match. A ones' complement sum may be taken in either byte order as long as
    // all words and the stored result agree.
    sum += ByteSwap16(transport.protocol);
    sum += ByteSwap16(static_cast<uint16_t>(length));
    sum += SumWords(packet.Data() + transport.offset, length);
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    packet.Set16bitField(position, static_cast<uint16_t>(~sum), false);
    return true;
}
}  // namespace

bool UpdateIpHeaderChecksum(AutoBuffer& packet) {
    // IPv6 has no header checksum, so there is nothing to update and the call succeeds.
    if (GetIpVersion(packet) != 4) return true;
    Transport transport;
    if (!LocateTransport(packet, transport, __func__)) return false;
    packet.Set16bitField(10, 0, false);
    uint32_t sum = 0;
    for (uint32_t i = 0; i + 2 <= transport.offset; i += 2) sum += packet.Get16bitField(i, false);
    // A header has at most 60 bytes, so 30 words cannot overflow the sum and two folds suffice. A
    // sum of 0x1FFFF folds to 0x10000; adding its carry gives 0x10001, cut to 0x0001, and 0xFFFE
    // is stored.
    sum = (sum >> 16) + (sum & 0xFFFF);
    packet.Set16bitField(10, static_cast<uint16_t>(~(sum + (sum >> 16))), false);
    return true;
}

bool UpdateChecksumAtOffset(AutoBuffer& packet, uint32_t checksumOffset) {
    uint32_t position = 0;
    if (!ComputeTransportChecksum(packet, checksumOffset, position, __func__)) return false;
    VEYRA_TRACE(logging::eLogDebug, "New checksum in net order 0x%x", packet.Get16bitField(position, true));
    return true;
}

bool UpdateTcpChecksum(AutoBuffer& packet) { return UpdateChecksumAtOffset(packet, kTcpChecksumOffset); }

bool UpdateUdpChecksum(AutoBuffer& packet) {
    uint32_t position = 0;
    if (!ComputeTransportChecksum(packet, kUdpChecksumOffset, position, __func__)) return false;
    // 0 means "no checksum" in UDP: a computed 0 is sent as its equivalent 0xFFFF.
    if (packet.Get16bitField(position, false) == 0) packet.Set16bitField(position, 0xFFFF, false);
    VEYRA_TRACE(logging::eLogDebug, "New checksum in net order 0x%x", packet.Get16bitField(position, true));
    return true;
}

// Only the transport checksum is renewed. After a change of an IPv4 address,
// UpdateIpHeaderChecksum is needed too, since both checksums cover the addresses.
bool CalcProtocolChecksum(AutoBuffer& packet) {
    const uint8_t protocol = GetProtocol(packet);
    if (protocol == kProtoUDP) return UpdateUdpChecksum(packet);
    if (protocol == kProtoTCP) return UpdateTcpChecksum(packet);
    VEYRA_TRACE(eLogError, "Unrecognized protocol %d", protocol);
    return false;
}

}  // namespace veyra::util::IP
