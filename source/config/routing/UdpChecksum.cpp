/*
 * Sums the pseudo-header and the datagram as 16-bit words, folds the carries back in and stores
 * the complement in the UDP header; the buffer is not touched until the size and address checks
 * have passed.
 */
#include "config/routing/UdpChecksum.h"

#include "config/routing/IpEndpoint.h"

namespace veyra::config {

bool UpdateBareUdpChecksum(util::AutoBuffer& datagram, const util::IP::IpAddr_t& source,
                           const util::IP::IpAddr_t& destination) {
    const IpKey s = IpKey::From(source);
    const IpKey d = IpKey::From(destination);
    if (datagram.Size() < 8 || datagram.Size() > 0xFFFF || s.version == 0 || s.version != d.version) return false;
    uint64_t sum = 0;
    const int words = s.version == 4 ? 1 : 4;
    for (int i = 0; i < words; ++i) {
        sum += (s.w[i] >> 16) + (s.w[i] & 0xFFFF) + (d.w[i] >> 16) + (d.w[i] & 0xFFFF);
    }
    sum += 17 + datagram.Size();
    // The old checksum would otherwise be counted into the new one.
    datagram.Set16bitField(6, 0, true);
    const uint8_t* bytes = datagram.Data();
    uint32_t i = 0;
    for (; i + 1 < datagram.Size(); i += 2) sum += (uint32_t{bytes[i]} << 8) | bytes[i + 1];
    // An odd last byte is the high half of a zero-padded word: 0xAB adds 0xAB00.
    if (i < datagram.Size()) sum += uint32_t{bytes[i]} << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    uint16_t checksum = static_cast<uint16_t>(~sum & 0xFFFF);
    if (checksum == 0) checksum = 0xFFFF;
    datagram.Set16bitField(6, checksum, true);
    return true;
}

}  // namespace veyra::config
