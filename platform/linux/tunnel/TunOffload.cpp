#include "linux/tunnel/TunOffload.h"

#include <bit>
#include <cstring>

namespace veyra::platform::tunoffload {

// The layout of an IP packet that carries TCP: where the TCP header starts and where the payload
// does.
struct TcpLayout {
    bool v6 = false;
    std::size_t ip = 0;      // IP header length
    std::size_t header = 0;  // IP and TCP header length
};

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kFin = 0x01;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kCwr = 0x80;
constexpr std::size_t kTcpChecksum = 16;

uint16_t Get16(const uint8_t* at) noexcept { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
uint32_t Get32(const uint8_t* at) noexcept {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 | static_cast<uint32_t>(at[2]) << 8 |
           at[3];
}
void Put16(uint8_t* at, uint16_t value) noexcept {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}
void Put32(uint8_t* at, uint32_t value) noexcept {
    Put16(at, static_cast<uint16_t>(value >> 16));
    Put16(at + 2, static_cast<uint16_t>(value));
}

void SetIpv4Checksum(uint8_t* ip, std::size_t ipLength) noexcept {
    Put16(ip + 10, 0);
    Put16(ip + 10, static_cast<uint16_t>(~Fold(SumBytes(ip, ipLength))));
}

// False when the packet is not TCP, is a fragment, or its headers do not fit; the IP length field
// must give the packet's length exactly.
bool ParseTcp(const uint8_t* packet, std::size_t length, TcpLayout& layout) noexcept {
    if (length < 1) return false;
    const unsigned version = packet[0] >> 4;
    if (version == 4) {
        if (length < 20) return false;
        layout.v6 = false;
        layout.ip = std::size_t{packet[0] & 0x0fu} * 4;
        if (layout.ip < 20 || packet[9] != kTcp || Get16(packet + 2) != length) return false;
        if ((Get16(packet + 6) & 0x3fff) != 0) return false;  // a fragment (MF or an offset)
    } else if (version == 6) {
        if (length < 40) return false;
        layout.v6 = true;
        layout.ip = 40;
        if (packet[6] != kTcp || std::size_t{Get16(packet + 4)} + 40 != length) return false;
    } else {
        return false;
    }
    if (length < layout.ip + 20) return false;
    const std::size_t tcp = std::size_t{static_cast<uint8_t>(packet[layout.ip + 12] >> 4)} * 4;
    if (tcp < 20 || layout.ip + tcp > length) return false;
    layout.header = layout.ip + tcp;
    return true;
}

bool TcpChecksumValid(const uint8_t* packet, std::size_t length, const TcpLayout& layout) noexcept {
    const auto upper = static_cast<uint32_t>(length - layout.ip);
    const uint32_t sum = PseudoHeaderSum(packet, layout.v6, kTcp, upper);
    return Fold(SumBytes(packet + layout.ip, upper, sum)) == 0xffff;
}

}  // namespace

namespace {

// The sum of SumBytes; with kCopy the bytes are copied to out in the same pass.
template <bool kCopy>
uint32_t Sum(const uint8_t* data, std::size_t length, uint32_t sum, [[maybe_unused]] uint8_t* out) noexcept {
    // The one's-complement sum does not depend on the order of the bytes in a word (RFC 1071):
    // the bulk is read eight bytes at a time in the machine's order and summed as 32-bit halves
    // into four 64-bit totals, which need no carry and do not wait for each other (each takes
    // less than 2 to the 33rd a step: no packet comes near an overflow); folded to 16 bits and
    // then turned to network order.
    uint64_t totals[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    const auto add = [=](uint64_t& total, std::size_t at) {
        uint64_t word;
        std::memcpy(&word, data + at, sizeof word);
        if constexpr (kCopy) std::memcpy(out + at, &word, sizeof word);
        total += (word & 0xffffffffu) + (word >> 32);
    };
    for (; i + 32 <= length; i += 32) {
        add(totals[0], i);
        add(totals[1], i + 8);
        add(totals[2], i + 16);
        add(totals[3], i + 24);
    }
    for (; i + 8 <= length; i += 8) add(totals[0], i);
    uint64_t wide = (totals[0] & 0xffffffffu) + (totals[0] >> 32) + (totals[1] & 0xffffffffu) + (totals[1] >> 32) +
                    (totals[2] & 0xffffffffu) + (totals[2] >> 32) + (totals[3] & 0xffffffffu) + (totals[3] >> 32);
    wide = (wide & 0xffffffffu) + (wide >> 32);
    wide = (wide & 0xffffffffu) + (wide >> 32);
    wide = (wide & 0xffff) + (wide >> 16);
    wide = (wide & 0xffff) + (wide >> 16);
    wide = (wide & 0xffff) + (wide >> 16);
    if constexpr (std::endian::native == std::endian::little) wide = ((wide & 0xff) << 8) | (wide >> 8);
    uint64_t total = uint64_t{sum} + wide;
    if constexpr (kCopy) std::memcpy(out + i, data + i, length - i);
    // The rest (an even offset from the start) four bytes at a time; the 64-bit total cannot
    // overflow for any packet.
    for (; i + 4 <= length; i += 4) total += Get32(data + i);
    for (; i + 2 <= length; i += 2) total += Get16(data + i);
    if (i < length) total += static_cast<uint32_t>(data[i]) << 8;
    while (total >> 32) total = (total & 0xffffffffu) + (total >> 32);
    total = (total & 0xffff) + (total >> 16);
    total = (total & 0xffff) + (total >> 16);
    total = (total & 0xffff) + (total >> 16);
    return static_cast<uint32_t>(total);
}

}  // namespace

uint32_t SumBytes(const uint8_t* data, std::size_t length, uint32_t sum) noexcept {
    return Sum<false>(data, length, sum, nullptr);
}

uint32_t CopyAndSumBytes(uint8_t* out, const uint8_t* data, std::size_t length, uint32_t sum) noexcept {
    return Sum<true>(data, length, sum, out);
}

uint16_t Fold(uint32_t sum) noexcept {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint32_t PseudoHeaderSum(const uint8_t* ip, bool v6, uint8_t protocol, uint32_t upperLength) noexcept {
    uint32_t sum = v6 ? SumBytes(ip + 8, 32) : SumBytes(ip + 12, 8);
    sum += protocol;
    sum += upperLength >> 16;
    sum += upperLength & 0xffff;
    return Fold(sum);
}

bool CompleteChecksum(uint8_t* packet, std::size_t length, const virtio_net_hdr& header) noexcept {
    const std::size_t start = header.csum_start;
    const std::size_t field = start + header.csum_offset;
    if (start >= length || field + 2 > length || field < start) return false;
    uint16_t checksum = static_cast<uint16_t>(~Fold(SumBytes(packet + start, length - start)));
    // In UDP a zero means "no checksum": the same sum is sent as all ones.
    const bool udp = length >= 1 && ((packet[0] >> 4 == 4 && length >= 20 && packet[9] == kUdp) ||
                                     (packet[0] >> 4 == 6 && length >= 40 && packet[6] == kUdp));
    if (checksum == 0 && udp) checksum = 0xffff;
    Put16(packet + field, checksum);
    return true;
}

bool GsoCutter::Start(const virtio_net_hdr& header, const uint8_t* packet, std::size_t length) noexcept {
    m_packet = packet;
    m_length = length;
    m_header = header;
    m_next = 0;
    m_count = 0;
    m_plain = false;
    const unsigned type = header.gso_type & ~unsigned{VIRTIO_NET_HDR_GSO_ECN};
    if (type == VIRTIO_NET_HDR_GSO_NONE) {
        if ((header.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) != 0) {
            const std::size_t field = std::size_t{header.csum_start} + header.csum_offset;
            if (header.csum_start >= length || field + 2 > length) return false;
        }
        m_plain = true;
        m_headerLength = 0;
        m_segment = length;
        m_count = 1;
        return true;
    }
    if (type != VIRTIO_NET_HDR_GSO_TCPV4 && type != VIRTIO_NET_HDR_GSO_TCPV6) return false;
    TcpLayout layout;
    if (!ParseTcp(packet, length, layout) || layout.v6 != (type == VIRTIO_NET_HDR_GSO_TCPV6)) return false;
    if (header.gso_size == 0) return false;
    m_v6 = layout.v6;
    m_ipLength = layout.ip;
    m_headerLength = layout.header;
    m_segment = header.gso_size;
    const std::size_t payload = length - layout.header;
    m_count = payload == 0 ? 1 : (payload + m_segment - 1) / m_segment;
    if (m_segment > payload) m_segment = payload;
    return true;
}

std::size_t GsoCutter::Next(uint8_t* out) noexcept {
    if (Done()) return 0;
    const std::size_t index = m_next++;
    if (m_plain) {
        std::memcpy(out, m_packet, m_length);
        if ((m_header.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) != 0) CompleteChecksum(out, m_length, m_header);
        return m_length;
    }
    const std::size_t payload = m_length - m_headerLength;
    const std::size_t offset = index * m_segment;
    const std::size_t size = index + 1 == m_count ? payload - offset : m_segment;
    const std::size_t length = m_headerLength + size;
    std::memcpy(out, m_packet, m_headerLength);
    if (m_v6) {
        Put16(out + 4, static_cast<uint16_t>(length - 40));
    } else {
        Put16(out + 2, static_cast<uint16_t>(length));
        Put16(out + 4, static_cast<uint16_t>(Get16(m_packet + 4) + index));
        SetIpv4Checksum(out, m_ipLength);
    }
    uint8_t* tcp = out + m_ipLength;
    Put32(tcp + 4, static_cast<uint32_t>(Get32(m_packet + m_ipLength + 4) + offset));
    if (index + 1 != m_count) tcp[13] &= static_cast<uint8_t>(~(kFin | kPsh));
    if (index != 0) tcp[13] &= static_cast<uint8_t>(~kCwr);
    Put16(tcp + kTcpChecksum, 0);
    const auto upper = static_cast<uint32_t>(length - m_ipLength);
    // The TCP header is a whole number of words: the payload's sum follows on from its, and the
    // payload is summed as it is copied.
    uint32_t sum = SumBytes(tcp, m_headerLength - m_ipLength, PseudoHeaderSum(out, m_v6, kTcp, upper));
    sum = CopyAndSumBytes(out + m_headerLength, m_packet + m_headerLength + offset, size, sum);
    Put16(tcp + kTcpChecksum, static_cast<uint16_t>(~Fold(sum)));
    return length;
}

struct TcpCoalescer::Group {
    std::unique_ptr<uint8_t[]> buffer;
    std::size_t length = 0;
    TcpLayout layout;
    std::size_t segment = 0;  // payload of the first packet
    uint32_t nextSequence = 0;
    uint16_t lastId = 0;
    std::size_t count = 0;
    bool closed = false;  // a shorter or PSH packet ended it
    uint64_t age = 0;
    bool used = false;
};

TcpCoalescer::TcpCoalescer(WriteFn write) : m_write(std::move(write)), m_groups(new Group[kGroups]) {}

TcpCoalescer::~TcpCoalescer() = default;

bool TcpCoalescer::Holding() const noexcept {
    for (std::size_t i = 0; i < kGroups; ++i)
        if (m_groups[i].used) return true;
    return false;
}

// The held flow of a TCP packet (its addresses and ports), or null.
TcpCoalescer::Group* TcpCoalescer::FindFlow(const uint8_t* packet, std::size_t length) noexcept {
    if (length < 1) return nullptr;
    const unsigned version = packet[0] >> 4;
    std::size_t address = 0, addressLength = 0, l4 = 0;
    if (version == 4 && length >= 20 && packet[9] == kTcp) {
        address = 12;
        addressLength = 8;
        l4 = std::size_t{packet[0] & 0x0fu} * 4;
    } else if (version == 6 && length >= 40 && packet[6] == kTcp) {
        address = 8;
        addressLength = 32;
        l4 = 40;
    } else {
        return nullptr;
    }
    if (l4 < 20 || l4 + 4 > length) return nullptr;
    for (std::size_t i = 0; i < kGroups; ++i) {
        Group& group = m_groups[i];
        if (!group.used || (group.buffer[0] >> 4) != version) continue;
        const uint8_t* held = group.buffer.get();
        if (std::memcmp(held + address, packet + address, addressLength) == 0 &&
            std::memcmp(held + group.layout.ip, packet + l4, 4) == 0)
            return &group;
    }
    return nullptr;
}

void TcpCoalescer::WritePlain(const uint8_t* packet, std::size_t length) {
    const virtio_net_hdr none{};
    m_write(none, packet, length);
}

void TcpCoalescer::WriteGroup(Group& group) {
    group.used = false;
    if (group.count == 1) {
        WritePlain(group.buffer.get(), group.length);
        return;
    }
    uint8_t* ip = group.buffer.get();
    const TcpLayout& layout = group.layout;
    if (layout.v6) {
        Put16(ip + 4, static_cast<uint16_t>(group.length - 40));
    } else {
        Put16(ip + 2, static_cast<uint16_t>(group.length));
        SetIpv4Checksum(ip, layout.ip);
    }
    // The kernel takes the segment as one the device's checksum offload still has to finish:
    // the field holds the sum of the pseudo-header over the whole TCP length.
    const auto upper = static_cast<uint32_t>(group.length - layout.ip);
    Put16(ip + layout.ip + kTcpChecksum, Fold(PseudoHeaderSum(ip, layout.v6, kTcp, upper)));
    virtio_net_hdr header{};
    header.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    header.gso_type = layout.v6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4;
    header.hdr_len = static_cast<uint16_t>(layout.header);
    header.gso_size = static_cast<uint16_t>(group.segment);
    header.csum_start = static_cast<uint16_t>(layout.ip);
    header.csum_offset = kTcpChecksum;
    m_write(header, ip, group.length);
}

void TcpCoalescer::Add(const uint8_t* packet, std::size_t length) {
    TcpLayout layout;
    const bool tcp = ParseTcp(packet, length, layout);
    const uint8_t flags = tcp ? packet[layout.ip + 13] : 0;
    const bool candidate = tcp && length > layout.header && (flags & kAck) != 0 && (flags & ~(kAck | kPsh)) == 0 &&
                           length <= kMaxPacket && (layout.v6 || Fold(SumBytes(packet, layout.ip)) == 0xffff) &&
                           TcpChecksumValid(packet, length, layout);
    Group* held = FindFlow(packet, length);
    if (held != nullptr && candidate && !held->closed) {
        Group& group = *held;
        const uint8_t* first = group.buffer.get();
        const std::size_t payload = length - layout.header;
        const uint8_t* tcpHeader = packet + layout.ip;
        const uint8_t* heldTcp = first + group.layout.ip;
        bool joins = layout.v6 == group.layout.v6 && layout.header == group.layout.header &&
                     layout.ip == group.layout.ip && Get32(tcpHeader + 4) == group.nextSequence &&
                     payload <= group.segment && group.length + payload <= kMaxPacket &&
                     // acknowledgement, data offset, window, urgent pointer and options as the first's
                     std::memcmp(tcpHeader + 8, heldTcp + 8, 5) == 0 &&
                     (tcpHeader[13] & ~kPsh) == (heldTcp[13] & ~kPsh) &&
                     std::memcmp(tcpHeader + 14, heldTcp + 14, 2) == 0 &&
                     std::memcmp(tcpHeader + 18, heldTcp + 18, layout.header - layout.ip - 18) == 0;
        if (joins && layout.v6) {
            // Version, traffic class, flow label and hop limit as the first's.
            joins = std::memcmp(packet, first, 4) == 0 && packet[7] == first[7];
        } else if (joins) {
            // Header fields and options as the first's; the identification one past the last.
            joins = packet[1] == first[1] && std::memcmp(packet + 6, first + 6, 3) == 0 &&
                    std::memcmp(packet + 20, first + 20, layout.ip - 20) == 0 &&
                    Get16(packet + 4) == static_cast<uint16_t>(group.lastId + 1);
        }
        if (joins) {
            std::memcpy(group.buffer.get() + group.length, packet + layout.header, payload);
            group.length += payload;
            group.nextSequence += static_cast<uint32_t>(payload);
            if (!layout.v6) group.lastId = Get16(packet + 4);
            ++group.count;
            if ((flags & kPsh) != 0) {
                group.buffer[group.layout.ip + 13] |= kPsh;
                group.closed = true;
            }
            if (payload < group.segment) group.closed = true;
            return;
        }
    }
    if (held != nullptr) WriteGroup(*held);
    if (!candidate || (flags & kPsh) != 0) {
        WritePlain(packet, length);
        return;
    }
    Group* slot = nullptr;
    for (std::size_t i = 0; i < kGroups && slot == nullptr; ++i)
        if (!m_groups[i].used) slot = &m_groups[i];
    if (slot == nullptr) {
        slot = &m_groups[0];
        for (std::size_t i = 1; i < kGroups; ++i)
            if (m_groups[i].age < slot->age) slot = &m_groups[i];
        WriteGroup(*slot);
    }
    Group& group = *slot;
    if (!group.buffer) group.buffer.reset(new uint8_t[kMaxPacket]);
    std::memcpy(group.buffer.get(), packet, length);
    group.length = length;
    group.layout = layout;
    group.segment = length - layout.header;
    group.nextSequence = Get32(packet + layout.ip + 4) + static_cast<uint32_t>(group.segment);
    group.lastId = layout.v6 ? 0 : Get16(packet + 4);
    group.count = 1;
    group.closed = false;
    group.age = ++m_age;
    group.used = true;
}

void TcpCoalescer::Flush() {
    for (;;) {
        Group* oldest = nullptr;
        for (std::size_t i = 0; i < kGroups; ++i)
            if (m_groups[i].used && (oldest == nullptr || m_groups[i].age < oldest->age)) oldest = &m_groups[i];
        if (oldest == nullptr) return;
        WriteGroup(*oldest);
    }
}

}  // namespace veyra::platform::tunoffload
