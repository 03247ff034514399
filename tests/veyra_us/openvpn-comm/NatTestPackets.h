#pragma once
// IPv4 TCP and UDP packets for the NAT tests, and the check that their checksums are right.

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "util/buffer_us/AutoBuffer.h"
#include "util/packet_us/PacketHeaders.h"

namespace veyra::test {

// A packet of the protocol (6 TCP, 17 UDP, 1 ICMP) with valid checksums and payloadSize bytes of
// payload (zeros for seed 0, else bytes that vary with the seed).
inline util::AutoBuffer NatTestPacket(uint8_t protocol, const char* source, uint16_t sourcePort,
                                      const char* destination, uint16_t destinationPort, std::size_t payloadSize = 4,
                                      uint8_t seed = 0) {
    const std::size_t transport = protocol == 6 ? 20 : 8;
    std::vector<uint8_t> p(20 + transport + payloadSize, 0);
    if (seed != 0)
        for (std::size_t i = 20 + transport; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * seed + 1);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = protocol;
    ::inet_pton(AF_INET, source, &p[12]);
    ::inet_pton(AF_INET, destination, &p[16]);
    p[20] = static_cast<uint8_t>(sourcePort >> 8);
    p[21] = static_cast<uint8_t>(sourcePort);
    p[22] = static_cast<uint8_t>(destinationPort >> 8);
    p[23] = static_cast<uint8_t>(destinationPort);
    if (protocol == 6) p[32] = 0x50;
    if (protocol == 17) {
        p[24] = static_cast<uint8_t>((transport + payloadSize) >> 8);
        p[25] = static_cast<uint8_t>(transport + payloadSize);
    }
    util::AutoBuffer packet(p.data(), static_cast<uint32_t>(p.size()));
    util::IP::UpdateIpHeaderChecksum(packet);
    if (protocol == 6) util::IP::UpdateTcpChecksum(packet);
    if (protocol == 17) util::IP::UpdateUdpChecksum(packet);
    return packet;
}

// True when computing the packet's checksums again changes nothing.
inline bool ChecksumsValid(const util::AutoBuffer& packet) {
    util::AutoBuffer copy(packet.Data(), packet.Size());
    util::IP::UpdateIpHeaderChecksum(copy);
    if (util::IP::GetProtocol(copy) == 6) util::IP::UpdateTcpChecksum(copy);
    if (util::IP::GetProtocol(copy) == 17) util::IP::UpdateUdpChecksum(copy);
    return std::memcmp(copy.Data(), packet.Data(), copy.Size()) == 0;
}

}  // namespace veyra::test
