/*
 * Turns an oversized IP packet into an ICMP or ICMPv6 error datagram, choosing the builder by the
 * version nibble in the packet's first byte. Each builder makes its refusals before it allocates,
 * so answer keeps its old content whenever the result is false. It then fills a zeroed buffer and
 * computes the checksums last, because they cover the addresses and the quoted packet.
 */
#include "veyra_us/openvpn-comm/PacketTooBig.h"

#include <algorithm>
#include <cstring>

namespace veyra::openvpn {
namespace {

constexpr uint32_t kIpv4AnswerLimit = 576;   // RFC 1812: the whole ICMP datagram
constexpr uint32_t kIpv6AnswerLimit = 1280;  // RFC 4443: the IPv6 minimum MTU

// Adds big-endian 16-bit words; an odd last byte counts as the high half of a word, so 01 02 03
// gives 0x0102 + 0x0300 = 0x0402. The size limits above keep the 32-bit total from overflowing.
uint32_t Sum(const uint8_t* data, uint32_t length, uint32_t sum = 0) {
    for (uint32_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
    if (length & 1) sum += static_cast<uint32_t>(data[length - 1] << 8);
    return sum;
}

// Adds the carries back in until 16 bits remain, then inverts: 0x2ddf0 becomes 0xddf2 and returns
// 0x220d.
uint16_t Fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void Put16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

bool BuildV4(const uint8_t* p, uint32_t size, uint16_t mtu, util::AutoBuffer& answer) {
    const uint32_t ihl = (p[0] & 15u) * 4u;
    if (ihl < 20 || size < ihl) return false;
    if ((((p[6] << 8) | p[7]) & 0x1fff) != 0) return false;  // only the first fragment is answered
    if (p[9] == 1) {
        if (size < ihl + 1) return false;
        const uint8_t type = p[ihl];
        if (type != 0 && type != 8 && type != 13 && type != 14) return false;  // never answer an ICMP error
    }
    // A 1500-byte packet is quoted up to 548 bytes, which with 20 bytes of IP and 8 of ICMP header
    // makes 576.
    const uint32_t quoted = std::min(size, kIpv4AnswerLimit - 28);
    const uint32_t total = 28 + quoted;
    answer = util::AutoBuffer(total);
    uint8_t* a = answer.Data();
    std::memset(a, 0, total);
    a[0] = 0x45;
    a[1] = 0xc0;  // network control, as routers send their errors
    Put16(a + 2, static_cast<uint16_t>(total));
    a[8] = 64;
    a[9] = 1;
    std::memcpy(a + 12, p + 16, 4);  // from the destination the packet could not reach
    std::memcpy(a + 16, p + 12, 4);  // to its sender
    Put16(a + 10, Fold(Sum(a, 20)));
    a[20] = 3;  // destination unreachable
    a[21] = 4;  // fragmentation needed and DF set
    Put16(a + 26, mtu);
    std::memcpy(a + 28, p, quoted);
    Put16(a + 22, Fold(Sum(a + 20, 8 + quoted)));
    return true;
}

bool BuildV6(const uint8_t* p, uint32_t size, uint16_t mtu, util::AutoBuffer& answer) {
    if (size < 40) return false;
    if (p[6] == 58 && (size < 41 || p[40] < 128)) return false;  // never answer an ICMPv6 error
    const uint32_t quoted = std::min(size, kIpv6AnswerLimit - 48);
    const uint32_t payload = 8 + quoted;
    answer = util::AutoBuffer(40 + payload);
    uint8_t* a = answer.Data();
    std::memset(a, 0, 40 + payload);
    a[0] = 0x60;
    Put16(a + 4, static_cast<uint16_t>(payload));
    a[6] = 58;
    a[7] = 64;
    std::memcpy(a + 8, p + 24, 16);
    std::memcpy(a + 24, p + 8, 16);
    a[40] = 2;  // packet too big
    // An mtu of 1200 is reported as 1280, since no IPv6 link may have a smaller one.
    const uint32_t mtu32 = std::max<uint32_t>(mtu, 1280);
    a[44] = static_cast<uint8_t>(mtu32 >> 24);
    a[45] = static_cast<uint8_t>(mtu32 >> 16);
    a[46] = static_cast<uint8_t>(mtu32 >> 8);
    a[47] = static_cast<uint8_t>(mtu32);
    std::memcpy(a + 48, p, quoted);
    // The addresses lie side by side, so one call sums both; payload is at most 1240 and can be
    // added as a single word.
    uint32_t sum = Sum(a + 8, 32);  // pseudo-header: both addresses, length, next header
    sum += payload;
    sum += 58;
    Put16(a + 42, Fold(Sum(a + 40, payload, sum)));
    return true;
}

}  // namespace

bool BuildPacketTooBig(const util::AutoBuffer& packet, uint16_t mtu, util::AutoBuffer& answer) {
    // Twenty bytes cover the fixed IPv4 fields BuildV4 reads; BuildV6 checks for its own 40.
    if (packet.Size() < 20) return false;
    const uint8_t* p = packet.Data();
    switch (p[0] >> 4) {
        case 4:
            return BuildV4(p, packet.Size(), mtu, answer);
        case 6:
            return BuildV6(p, packet.Size(), mtu, answer);
        default:
            return false;
    }
}

}  // namespace veyra::openvpn
