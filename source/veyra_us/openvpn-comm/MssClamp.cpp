#include "veyra_us/openvpn-comm/MssClamp.h"

namespace veyra::openvpn {

namespace {

constexpr uint32_t kUdpHeader = 8;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kSyn = 0x02;

uint16_t Read16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }
void Write16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

// One's-complement update of a checksum for a 16-bit word that changed from old to new.
uint16_t UpdateChecksum(uint16_t checksum, uint16_t oldWord, uint16_t newWord) {
    uint32_t sum = static_cast<uint16_t>(~checksum) + static_cast<uint32_t>(static_cast<uint16_t>(~oldWord)) + newWord;
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

}  // namespace

uint32_t LargestInnerPacketForLink(uint32_t linkMtu, uint32_t outerIpHeader,
                                   const std::function<uint32_t(uint32_t)>& frameSize) {
    if (linkMtu <= outerIpHeader + kUdpHeader) return 0;
    const uint32_t room = linkMtu - outerIpHeader - kUdpHeader;
    // The frame grows with the packet (in steps, for a block cipher): search the largest that fits.
    uint32_t low = 0, high = room;
    while (low < high) {
        const uint32_t middle = low + (high - low + 1) / 2;
        if (frameSize(middle) <= room)
            low = middle;
        else
            high = middle - 1;
    }
    return frameSize(low) <= room ? low : 0;
}

bool ClampTcpMss(uint8_t* packet, std::size_t length, uint32_t maxInnerPacket) {
    if (length < 1) return false;
    std::size_t ipHeader = 0;
    const uint8_t version = packet[0] >> 4;
    if (version == 4) {
        if (length < 20) return false;
        ipHeader = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
        // Only a whole first fragment carries the TCP header.
        if (packet[9] != kTcp || ipHeader < 20 || (Read16(packet + 6) & 0x1fff) != 0) return false;
    } else if (version == 6) {
        // Extension headers before TCP are not looked into: such a SYN keeps its option.
        if (length < 40 || packet[6] != kTcp) return false;
        ipHeader = 40;
    } else {
        return false;
    }
    if (length < ipHeader + 20) return false;
    uint8_t* tcp = packet + ipHeader;
    if ((tcp[13] & kSyn) == 0) return false;
    const std::size_t tcpHeader = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    if (tcpHeader < 20 || length < ipHeader + tcpHeader) return false;
    if (maxInnerPacket <= ipHeader + 20) return false;
    const uint32_t limit = static_cast<uint32_t>(maxInnerPacket - ipHeader - 20);
    for (std::size_t at = 20; at < tcpHeader;) {
        const uint8_t kind = tcp[at];
        if (kind == 0) break;
        if (kind == 1) {
            ++at;
            continue;
        }
        if (at + 1 >= tcpHeader) break;
        const uint8_t size = tcp[at + 1];
        if (size < 2 || at + size > tcpHeader) break;
        if (kind == 2 && size == 4) {
            const uint16_t mss = Read16(tcp + at + 2);
            if (mss <= limit) return false;
            const uint16_t lowered = static_cast<uint16_t>(limit);
            // The option starts on an even offset or not: update the checksum by the words it spans.
            if (at % 2 == 0) {
                Write16(tcp + 16, UpdateChecksum(Read16(tcp + 16), mss, lowered));
                Write16(tcp + at + 2, lowered);
            } else {
                const std::size_t first = at + 1;  // the word holding the option's length and MSS high byte
                const uint16_t oldA = Read16(tcp + first), oldB = Read16(tcp + first + 2);
                Write16(tcp + at + 2, lowered);
                const uint16_t newA = Read16(tcp + first), newB = Read16(tcp + first + 2);
                uint16_t checksum = UpdateChecksum(Read16(tcp + 16), oldA, newA);
                checksum = UpdateChecksum(checksum, oldB, newB);
                Write16(tcp + 16, checksum);
            }
            return true;
        }
        at += size;
    }
    return false;
}

}  // namespace veyra::openvpn
