#pragma once
// TUN offload (IFF_VNET_HDR): every read and write of the device carries a virtio-net header in
// front of the IP packet. With TSO on the device a read may hold one large TCP segment that the
// kernel left uncut: GsoCutter cuts it into the packets it stands for, each with its own IP and
// TCP header and checksums. Packets written back may be joined: TcpCoalescer gathers consecutive
// packets of one TCP flow into one large segment that the kernel takes in one write.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace veyra::platform::tunoffload {

// The header the kernel puts before each packet (the legacy virtio-net header, in the machine's
// byte order, as a TUN device uses it unless told otherwise). The kernel's own header cannot be
// included in C++ (a member named "class").
struct virtio_net_hdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;      // IP and TCP headers
    uint16_t gso_size;     // payload bytes per packet
    uint16_t csum_start;   // where the checksum's sum begins
    uint16_t csum_offset;  // the checksum field, from csum_start
};
static_assert(sizeof(virtio_net_hdr) == 10);
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_UDP = 3;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;

// The one's-complement sum of the bytes (as 16-bit big-endian words, an odd last byte padded),
// added to sum; Fold makes the 16-bit checksum of it (not complemented).
uint32_t SumBytes(const uint8_t* data, std::size_t length, uint32_t sum = 0) noexcept;
// SumBytes of the bytes, which are copied to out (which does not overlap them) in the same pass.
uint32_t CopyAndSumBytes(uint8_t* out, const uint8_t* data, std::size_t length, uint32_t sum = 0) noexcept;
uint16_t Fold(uint32_t sum) noexcept;
// The sum of the IPv4 or IPv6 pseudo-header of the packet's addresses, protocol and length.
uint32_t PseudoHeaderSum(const uint8_t* ip, bool v6, uint8_t protocol, uint32_t upperLength) noexcept;

// Fills in the checksum the kernel left to the reader of a packet without GSO
// (VIRTIO_NET_HDR_F_NEEDS_CSUM: the field at csum_start + csum_offset holds the pseudo-header sum,
// the sum runs from csum_start to the end). False when the offsets lie outside the packet.
bool CompleteChecksum(uint8_t* packet, std::size_t length, const virtio_net_hdr& header) noexcept;

// Cuts the packet of one read into IP packets of at most gso_size bytes of TCP payload: the
// IPv4 identification counts up from the first, the sequence numbers follow the payload, FIN and
// PSH stay only on the last and CWR only on the first, and every header and TCP checksum is
// computed afresh. A packet without GSO comes out as it is (its checksum completed when the
// kernel left it). The packet given to Start must stay in place until Done.
class GsoCutter {
public:
    // False (nothing to cut) when the header's GSO type is not TCP over the packet's IP version,
    // or the headers or lengths do not fit the packet.
    bool Start(const virtio_net_hdr& header, const uint8_t* packet, std::size_t length) noexcept;
    bool Done() const noexcept { return m_next >= m_count; }
    std::size_t Count() const noexcept { return m_count; }
    // The largest packet Next writes.
    std::size_t MaxLength() const noexcept { return m_headerLength + m_segment; }
    // Writes the next packet into out (room for MaxLength bytes); its length. 0 when Done.
    std::size_t Next(uint8_t* out) noexcept;

private:
    const uint8_t* m_packet = nullptr;
    std::size_t m_length = 0;
    std::size_t m_ipLength = 0;
    std::size_t m_headerLength = 0;  // IP and TCP headers
    std::size_t m_segment = 0;       // payload bytes per packet
    std::size_t m_count = 0;
    std::size_t m_next = 0;
    bool m_v6 = false;
    bool m_plain = false;  // no GSO: the packet as it is
    virtio_net_hdr m_header{};
};

// Gathers the packets written in one batch. A TCP packet that carries data with only ACK (and
// PSH) set and valid checksums is held; the next packets of its flow join it while their
// addresses, ports and headers (acknowledgement, window, options, IP fields) are those of the
// first, their sequence number follows on, their IPv4 identification counts up, and their
// payload is that of the first (a shorter one or one with PSH ends the segment); at most 64 KB.
// Anything else is written at once, after what is held of its own flow. Flush writes what is
// held, oldest first: a lone packet as it came, joined ones as one segment with a GSO header.
// Packets of different flows may pass each other; those of one flow never do.
class TcpCoalescer {
public:
    static constexpr std::size_t kGroups = 8;
    static constexpr std::size_t kMaxPacket = 65535;
    // Writes one packet with its header; called from Add and Flush.
    using WriteFn = std::function<void(const virtio_net_hdr& header, const uint8_t* packet, std::size_t length)>;

    explicit TcpCoalescer(WriteFn write);
    ~TcpCoalescer();
    TcpCoalescer(const TcpCoalescer&) = delete;
    TcpCoalescer& operator=(const TcpCoalescer&) = delete;

    void Add(const uint8_t* packet, std::size_t length);
    void Flush();
    bool Holding() const noexcept;

private:
    struct Group;
    Group* FindFlow(const uint8_t* packet, std::size_t length) noexcept;
    void WriteGroup(Group& group);
    void WritePlain(const uint8_t* packet, std::size_t length);

    WriteFn m_write;
    std::unique_ptr<Group[]> m_groups;
    uint64_t m_age = 0;
};

}  // namespace veyra::platform::tunoffload
