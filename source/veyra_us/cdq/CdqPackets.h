#pragma once
// Sequence translation of spliced streams and the TCP segments the component builds itself.

#include <cstdint>

#include "util/buffer_us/AutoBuffer.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::cdq {

// Client to server: ack and every SACK edge minus delta, TCP checksum recomputed. In place, no
// allocation. False for a packet that is not a readable TCP segment (left unchanged).
bool AdjustOutbound(util::AutoBuffer& packet, int32_t delta);
// Server to client: sequence plus delta, TCP checksum recomputed.
bool AdjustInbound(util::AutoBuffer& packet, int32_t delta);

struct TcpSegmentFields {
    util::IP::IpAddr_t source;
    uint16_t sourcePort = 0;
    util::IP::IpAddr_t destination;
    uint16_t destinationPort = 0;
    uint32_t sequence = 0;
    uint32_t ack = 0;
    uint8_t flags = 0;
    const uint8_t* options = nullptr;  // a multiple of 4 bytes, at most 40
    uint32_t optionsLength = 0;
};

// A 40-byte (IPv4) or 60-byte (IPv6) segment plus options: TTL 128, window 8192, checksums set.
util::AutoBuffer BuildTcpSegment(const TcpSegmentFields& fields);

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpAck = 0x10;

}  // namespace veyra::cdq
