#pragma once
// Runs one untrusted packet through every header reader and writer, as the packet path does. Used
// by the fuzz target and by the tests; a read or write outside the buffer is a sanitizer error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "util/packet_us/PacketHeaders.h"

namespace veyra::fuzz {

inline void ExercisePacket(const uint8_t* data, std::size_t size) {
    using namespace veyra::util::IP;
    if (size > 0xFFFF) return;
    // An exact-size copy, so that any read past the end leaves the allocation.
    const util::AutoBuffer packet(data, static_cast<uint32_t>(size));
    volatile uint32_t sink = 0;
    sink = sink + GetIpVersion(packet) + GetProtocol(packet) + GetDataOffset(packet) + GetTotalLength(packet);
    sink = sink + GetSourceIp(packet).version + GetDestinationIp(packet).version;
    sink = sink + GetDestinationPort(packet, true) + GetTcpSourcePort(packet, true) + GetUdpSourcePort(packet, true);
    sink = sink + GetTcpDestinationPort(packet, false) + GetUdpDestinationPort(packet, false);
    sink = sink + GetTcpSequenceNumber(packet, true) + GetTcpAckNumber(packet, true) + GetTcpFlags(packet);
    sink = sink + GetTcpPayloadOffset(packet) + FindTcpOption(packet, kTcpOptionSack) + FindTcpOption(packet, 2);
    for (uint32_t offset = GetNextOptionOffset(packet, 0), steps = 0; offset != 0 && steps < 64; ++steps) {
        offset = GetNextOptionOffset(packet, offset);
    }
    SackBlocks sack;
    if (GetSack(packet, sack)) sink = sink + sack.count;
    util::AutoBuffer payload;
    sink = sink + (GetTcpPayload(packet, payload) ? payload.Size() : 0);
    TracePacket(packet, "fuzz");

    // Writing back the protocol that was read changes nothing: both act on the same field.
    util::AutoBuffer same = packet;
    const uint8_t protocol = GetProtocol(same);
    SetProtocol(same, protocol);
    if (protocol != kUnknownProtocol && !(same == packet)) std::abort();

    util::AutoBuffer copy = packet;
    if (GetSack(copy, sack)) {
        for (int i = 0; i < sack.count; ++i) sack.blocks[i].left += 1;
        (void)ReplaceSack(copy, sack);
    }
    SetTcpSourcePort(copy, 1);
    SetTcpDestinationPort(copy, 2);
    SetTcpSequenceNumber(copy, 3);
    SetTcpAckNumber(copy, 4);
    SetTcpFlags(copy, 5);
    SetTcpHeaderLength(copy, 20);
    SetTcpReserved(copy, 0);
    SetTcpWindow(copy, 6);
    SetTcpUrgentPointer(copy, 7);
    SetUdpLength(copy, 8);
    SetSourceIp(copy, GetDestinationIp(packet));
    SetDestinationIp(copy, GetSourceIp(packet));
    SetTTL(copy, 9);
    SetProtocol(copy, GetProtocol(packet));
    (void)UpdateIpHeaderChecksum(copy);
    (void)CalcProtocolChecksum(copy);
    (void)UpdateUdpChecksum(copy);
    (void)UpdateChecksumAtOffset(copy, 0xFFFFFFF0u);
    SetLengthToBufferSize(copy);
    (void)sink;
}

}  // namespace veyra::fuzz
