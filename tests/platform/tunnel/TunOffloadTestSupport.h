/*
 * Builds TCP packets over IPv4 or IPv6 as byte vectors and reads their fields back. TcpPacket
 * starts from a zeroed buffer, fills in the IP header, the TCP header and the payload, and
 * computes the TCP checksum last because it covers the bytes before it. The checksum functions
 * find the headers through IpLength, so the version byte has to be set before they are called.
 * Nothing is shared between calls, and offsets are not checked against the packet's size.
 */
#pragma once
// TCP/IP packets for the TUN offload tests, with checksums from a reference computation of the
// tests' own (a plain sum of 16-bit words).

#include <cstdint>
#include <string>
#include <vector>

namespace veyra::test {

// Returns the complement of the folded sum. An odd last byte is the high half of a word: the
// single byte 0x45 counts as 0x4500 and gives 0xbaff. No bytes at all give 0xffff.
inline uint16_t ReferenceChecksum(const std::vector<uint8_t>& bytes) {
    uint64_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const unsigned high = bytes[i];
        const unsigned low = i + 1 < bytes.size() ? bytes[i + 1] : 0;
        sum += high << 8 | low;
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

inline unsigned Field16(const std::vector<uint8_t>& p, std::size_t at) { return p[at] << 8 | p[at + 1]; }
inline uint32_t Field32(const std::vector<uint8_t>& p, std::size_t at) {
    return static_cast<uint32_t>(Field16(p, at)) << 16 | Field16(p, at + 2);
}
inline void SetField16(std::vector<uint8_t>& p, std::size_t at, unsigned value) {
    p[at] = static_cast<uint8_t>(value >> 8);
    p[at + 1] = static_cast<uint8_t>(value);
}
inline void SetField32(std::vector<uint8_t>& p, std::size_t at, uint32_t value) {
    SetField16(p, at, value >> 16);
    SetField16(p, at + 2, value & 0xffff);
}

// The low four bits of an IPv4 packet's first byte count 4-byte words: 0x45 gives 20. For IPv6 it
// is the fixed header alone, without extension headers. The packet must not be empty.
inline std::size_t IpLength(const std::vector<uint8_t>& p) { return (p[0] >> 4) == 6 ? 40 : (p[0] & 0x0f) * 4u; }

// The TCP checksum of the packet as it should be: over the pseudo-header and the TCP bytes with the
// checksum field taken as zero.
inline uint16_t ReferenceTcpChecksum(const std::vector<uint8_t>& p) {
    const bool v6 = (p[0] >> 4) == 6;
    const std::size_t ip = IpLength(p);
    // Taken from the vector's size and not from the length field, so a wrong length field does not
    // carry over into the reference.
    const std::size_t upper = p.size() - ip;
    std::vector<uint8_t> pseudo;
    if (v6) {
        // Both IPv6 addresses, then a 32-bit length, three zero bytes and protocol 6. At 40 bytes,
        // or 12 for IPv4, the pseudo-header has an even length, so the TCP bytes behind it keep
        // their place in the 16-bit words.
        pseudo.assign(p.begin() + 8, p.begin() + 40);
        pseudo.insert(pseudo.end(), {static_cast<uint8_t>(upper >> 24), static_cast<uint8_t>(upper >> 16),
                                     static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper), 0, 0, 0, 6});
    } else {
        pseudo.assign(p.begin() + 12, p.begin() + 20);
        pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
    }
    std::vector<uint8_t> tcp(p.begin() + static_cast<long>(ip), p.end());
    tcp[16] = tcp[17] = 0;
    pseudo.insert(pseudo.end(), tcp.begin(), tcp.end());
    return ReferenceChecksum(pseudo);
}

inline uint16_t ReferenceIpv4Checksum(const std::vector<uint8_t>& p) {
    std::vector<uint8_t> header(p.begin(), p.begin() + static_cast<long>(IpLength(p)));
    // Zeroed in a copy, so the result is the same whether or not the packet's field is filled in
    // yet.
    header[10] = header[11] = 0;
    return ReferenceChecksum(header);
}

// The defaults describe a plain ACK without data. The identification is used for IPv4 alone and
// the flow label for IPv6 alone.
struct TcpFields {
    bool v6 = false;
    uint16_t sourcePort = 443;
    uint16_t destinationPort = 40000;
    uint32_t sequence = 1000;
    uint32_t ack = 77;
    uint8_t flags = 0x10;  // ACK
    uint16_t window = 501;
    uint16_t id = 100;
    uint8_t ttl = 64;
    uint32_t flowLabel = 0x12345;
    std::vector<uint8_t> options;  // a multiple of 4 bytes
    std::size_t payload = 0;
    uint8_t fill = 0;  // the payload's bytes are fill + their offset in the stream from sequence 0
};

inline std::vector<uint8_t> TcpPacket(const TcpFields& fields) {
    const std::size_t ip = fields.v6 ? 40 : 20;
    const std::size_t tcp = 20 + fields.options.size();
    std::vector<uint8_t> p(ip + tcp + fields.payload);
    if (fields.v6) {
        p[0] = 0x60;
        // The 20-bit label is split: 0x12345 puts 0x01 here and 0x2345 in the next two bytes,
        // leaving the traffic class zero.
        p[1] = static_cast<uint8_t>(fields.flowLabel >> 16 & 0x0f);
        SetField16(p, 2, fields.flowLabel & 0xffff);
        SetField16(p, 4, static_cast<unsigned>(p.size() - 40));
        p[6] = 6;
        p[7] = fields.ttl;
        const uint8_t source[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
        const uint8_t destination[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        std::copy(source, source + 16, p.begin() + 8);
        std::copy(destination, destination + 16, p.begin() + 24);
    } else {
        p[0] = 0x45;
        SetField16(p, 2, static_cast<unsigned>(p.size()));
        SetField16(p, 4, fields.id);
        SetField16(p, 6, 0x4000);  // DF
        p[8] = fields.ttl;
        p[9] = 6;
        const uint8_t addresses[8] = {10, 9, 9, 9, 10, 4, 0, 102};
        std::copy(addresses, addresses + 8, p.begin() + 12);
        // Has to come after the other IPv4 fields, since it covers them.
        SetField16(p, 10, ReferenceIpv4Checksum(p));
    }
    SetField16(p, ip, fields.sourcePort);
    SetField16(p, ip + 2, fields.destinationPort);
    SetField32(p, ip + 4, fields.sequence);
    SetField32(p, ip + 8, fields.ack);
    // The header length in words, in the upper four bits: 32 bytes give 8 and so 0x80. Four bits
    // reach 60 bytes, so options can take at most 40.
    p[ip + 12] = static_cast<uint8_t>(tcp / 4 << 4);
    p[ip + 13] = fields.flags;
    SetField16(p, ip + 14, fields.window);
    std::copy(fields.options.begin(), fields.options.end(), p.begin() + static_cast<long>(ip + 20));
    // Each byte depends on its sequence number, so payloads of consecutive packets join into one
    // unbroken pattern and a misplaced piece stands out.
    for (std::size_t i = 0; i < fields.payload; ++i)
        p[ip + tcp + i] = static_cast<uint8_t>(fields.fill + fields.sequence + i);
    SetField16(p, ip + 16, ReferenceTcpChecksum(p));
    return p;
}

}  // namespace veyra::test
