/*
 * Shifts the sequence space of a spliced TCP stream by a fixed delta and builds bare TCP segments
 * from nothing. The two Adjust functions mirror each other: what is taken off acks going out is
 * added to sequence numbers coming in, so the client sees one continuous stream. Each function
 * changes its header fields first and computes the TCP checksum last, because that sum covers them
 * and the IP addresses too.
 */
#include "veyra_us/cdq/CdqPackets.h"

#include <cstring>

#include "util/packet_us/PacketHeaders.h"

namespace veyra::cdq {

namespace IP = util::IP;

bool AdjustOutbound(util::AutoBuffer& packet, int32_t delta) {
    if (IP::GetProtocol(packet) != IP::kProtoTCP || IP::GetTcpPayloadOffset(packet) == 0) return false;
    // With delta 100, a client ack of 1100 leaves as 1000, and AdjustInbound turns sequence 1000
    // back into 1100. The unsigned cast makes the arithmetic wrap modulo 2^32, so a negative delta
    // works as well.
    const uint32_t ack = IP::GetTcpAckNumber(packet, true);
    IP::SetTcpAckNumber(packet, ack - static_cast<uint32_t>(delta));
    IP::SackBlocks sack;
    if (IP::GetSack(packet, sack) && sack.count > 0) {
        // SACK edges live in the same number space as the ack and must move with it. Four blocks
        // are the most that 40 option bytes can hold (2 + 4 * 8 = 34).
        for (uint8_t i = 0; i < sack.count && i < 4; ++i) {
            sack.blocks[i].left -= static_cast<uint32_t>(delta);
            sack.blocks[i].right -= static_cast<uint32_t>(delta);
        }
        IP::ReplaceSack(packet, sack);
    }
    return IP::UpdateTcpChecksum(packet);
}

bool AdjustInbound(util::AutoBuffer& packet, int32_t delta) {
    if (IP::GetProtocol(packet) != IP::kProtoTCP || IP::GetTcpPayloadOffset(packet) == 0) return false;
    const uint32_t sequence = IP::GetTcpSequenceNumber(packet, true);
    IP::SetTcpSequenceNumber(packet, sequence + static_cast<uint32_t>(delta));
    return IP::UpdateTcpChecksum(packet);
}

util::AutoBuffer BuildTcpSegment(const TcpSegmentFields& fields) {
    // The destination alone picks the header layout, so the source must be of the same IP version.
    const bool v6 = fields.destination.version == 6;
    const uint32_t ipLength = v6 ? 40 : 20;
    // The header length counts 32-bit words, so a stray tail is cut: 7 option bytes become 4. A
    // null pointer means no options, whatever the length says.
    const uint32_t options = fields.options ? (fields.optionsLength & ~3u) : 0;
    const uint32_t size = ipLength + 20 + options;
    util::AutoBuffer packet(size);
    std::memset(packet.Data(), 0, size);
    uint8_t* p = packet.Data();
    if (v6) {
        p[0] = 0x60;
        // The IPv6 length field leaves out the fixed 40-byte header, while the IPv4 total length
        // below includes its own.
        p[4] = static_cast<uint8_t>((size - 40) >> 8);
        p[5] = static_cast<uint8_t>(size - 40);
        p[6] = IP::kProtoTCP;
        p[7] = 128;
    } else {
        p[0] = 0x45;
        p[2] = static_cast<uint8_t>(size >> 8);
        p[3] = static_cast<uint8_t>(size);
        p[8] = 128;
        p[9] = IP::kProtoTCP;
    }
    IP::SetSourceIp(packet, fields.source);
    IP::SetDestinationIp(packet, fields.destination);
    uint8_t* tcp = p + ipLength;
    tcp[0] = static_cast<uint8_t>(fields.sourcePort >> 8);
    tcp[1] = static_cast<uint8_t>(fields.sourcePort);
    tcp[2] = static_cast<uint8_t>(fields.destinationPort >> 8);
    tcp[3] = static_cast<uint8_t>(fields.destinationPort);
    IP::SetTcpSequenceNumber(packet, fields.sequence);
    IP::SetTcpAckNumber(packet, fields.ack);
    // The upper four bits hold the header length in words: no options give 20 / 4 = 5, stored as
    // 0x50, and 40 option bytes give 15, the largest value that fits.
    tcp[12] = static_cast<uint8_t>(((20 + options) / 4) << 4);
    tcp[13] = fields.flags;
    tcp[14] = 8192 >> 8;
    tcp[15] = 8192 & 0xFF;
    if (options) std::memcpy(tcp + 20, fields.options, options);
    // IPv6 has no header checksum.
    if (!v6) IP::UpdateIpHeaderChecksum(packet);
    IP::UpdateTcpChecksum(packet);
    return packet;
}

}  // namespace veyra::cdq
