// The TUN offload's cutting of large TCP segments and joining of a flow's packets, checked against
// the tests' own reference computation of the headers and checksums.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "linux/tunnel/TunOffload.h"
#include "tests/platform/tunnel/TunOffloadTestSupport.h"

namespace veyra::platform::tunoffload {
namespace {

using test::Field16;
using test::Field32;
using test::IpLength;
using test::TcpFields;
using test::TcpPacket;
using Packet = std::vector<uint8_t>;

// Bits of the flags byte, which lies 13 bytes into the TCP header; kAck has the same value as the
// default flags of TcpFields.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
// Two one-byte no-ops pad the ten-byte timestamp option to 12 bytes, so the TCP header becomes 32
// bytes, a whole number of 4-byte words. The byte at index 11 is the lowest of the echoed
// timestamp; the "other options" case changes it.
const std::vector<uint8_t> kTimestamps = {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 9};

// Describes a TCP segment for the cutter as the kernel would. The checksum starts right after an
// IP header of 40 or 20 bytes, so an IPv4 packet with IP options would not fit this header. The v6
// flag is taken as given and not compared with a packet, which lets a test pair the wrong type
// with a packet on purpose.
virtio_net_hdr GsoHeader(bool v6, uint16_t size, std::size_t headerLength) {
    virtio_net_hdr header{};
    header.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    header.gso_type = v6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4;
    header.gso_size = size;
    header.hdr_len = static_cast<uint16_t>(headerLength);
    header.csum_start = v6 ? 40 : 20;
    header.csum_offset = 16;
    return header;
}

// Drains a cutter whose Start has returned true. One buffer of the largest IPv4 packet size is
// used for all calls to Next, so the bytes of a packet are copied out before the next call
// overwrites them.
std::vector<Packet> CutAll(GsoCutter& cutter) {
    std::vector<Packet> out;
    Packet buffer(65535);
    while (!cutter.Done()) {
        const std::size_t length = cutter.Next(buffer.data());
        out.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(length));
    }
    return out;
}

// The upper four bits of byte 12 of the TCP header count its 4-byte words. With kTimestamps that
// byte is 0x80: 8 words, 32 bytes, and 52 together with a 20-byte IPv4 header.
std::size_t HeaderLength(const Packet& p) { return IpLength(p) + (p[IpLength(p) + 12] >> 4) * 4u; }

TEST(SumBytes, EqualsTheWordByWordSumForEveryLengthAndStart) {
    // The sum taken many bytes at a time against the plain one: 16-bit big-endian words, an odd
    // last byte padded, carries folded in. Bytes of all ones and of random values, every length up
    // to past a full-size packet, from an even and from an odd offset into the buffer (packets
    // start anywhere), each from a zero and from a large running sum.
    const auto reference = [](const uint8_t* data, std::size_t length, uint32_t sum) {
        // The result is not complemented, so it compares with Fold directly. Folding carries in
        // never turns a nonzero total into zero: two bytes of 0xff give 0xffff, not 0, and the
        // fast sum has to agree on that too.
        uint64_t total = sum;
        // Written as i + 1 < length because length - 1 would wrap around for a length of zero.
        for (std::size_t i = 0; i + 1 < length; i += 2) total += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
        // The odd byte is the high half of its word: a last byte 0x12 counts as 0x1200.
        if (length % 2 != 0) total += static_cast<uint32_t>(data[length - 1]) << 8;
        while (total >> 16) total = (total & 0xffff) + (total >> 16);
        return static_cast<uint16_t>(total);
    };
    // Bytes of all ones make carries as frequent as they can be; random ones show a byte taken
    // into the wrong half of a word, which equal bytes would hide.
    std::vector<uint8_t> ones(1600, 0xff), random(1600);
    uint32_t state = 12345;
    // A fixed seed gives the same bytes on every run, so a failure can be repeated. The byte is
    // taken from bits 16 to 23 because the low bits of such a generator repeat after a short
    // period.
    for (auto& byte : random) byte = static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 16);
    for (const auto* bytes : {&ones, &random}) {
        for (const std::size_t offset : {std::size_t{0}, std::size_t{1}}) {
            for (std::size_t length = 0; length + offset <= bytes->size(); ++length) {
                // From 0xfffe an added word of 2 or more carries out of 16 bits at once;
                // 0x7fffffff leaves a 32-bit total little more than half its range.
                for (const uint32_t start : {0u, 0xfffeu, 0x7fffffffu}) {
                    const uint8_t* data = bytes->data() + offset;
                    ASSERT_EQ(Fold(SumBytes(data, length, start)), reference(data, length, start))
                        << "length " << length << " offset " << offset << " start " << start;
                    // Summed while copied: the same sum, the bytes copied and nothing past them.
                    std::vector<uint8_t> copy(length + 9, 0xa5);
                    // The destination begins one byte into the copy, which leaves one guard byte
                    // before it and eight after it. A wide store that ran up to eight bytes past
                    // the end would change a guard byte from 0xa5.
                    ASSERT_EQ(Fold(CopyAndSumBytes(copy.data() + 1, data, length, start)),
                              reference(data, length, start))
                        << "copied, length " << length << " offset " << offset << " start " << start;
                    ASSERT_TRUE(std::equal(data, data + length, copy.begin() + 1)) << "length " << length;
                    ASSERT_EQ(copy.front(), 0xa5);
                    ASSERT_TRUE(std::all_of(copy.begin() + 1 + static_cast<long>(length), copy.end(),
                                            [](uint8_t byte) { return byte == 0xa5; }))
                        << "length " << length;
                }
            }
        }
    }
    // The largest segments, where each of the wide totals takes thousands of words: bytes of all
    // ones (every word at its largest) and random ones, around 32 KB and 64 KB.
    std::vector<uint8_t> largeOnes(65537, 0xff), largeRandom(65537);
    // The generator goes on from where the first buffer left it, so these bytes are not a repeat
    // of the shorter ones.
    for (auto& byte : largeRandom) byte = static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 16);
    for (const auto* bytes : {&largeOnes, &largeRandom}) {
        // 32775 is 7 more than a multiple of 8, so a sum in wide steps has a tail to finish. The
        // longest length at offset 1 ends at byte 65536, inside the 65537-byte buffers.
        for (const std::size_t length :
             {std::size_t{32768}, std::size_t{32775}, std::size_t{65534}, std::size_t{65535}}) {
            for (const std::size_t offset : {std::size_t{0}, std::size_t{1}}) {
                const uint8_t* data = bytes->data() + offset;
                // This start brings the plain total close to the limit of 32 bits: 65535 bytes of
                // 0xff are 32767 words of 0xffff plus 0xff00, which with 0x7fffffff make
                // 4294934272, just 33024 below 2^32.
                ASSERT_EQ(Fold(SumBytes(data, length, 0x7fffffffu)), reference(data, length, 0x7fffffffu))
                    << "length " << length << " offset " << offset;
            }
        }
    }
}

// Builds one large segment per case, cuts it, and compares the fields of the resulting packets
// with values worked out from the segment and the packet's index. A running offset ties each
// packet to its place in the segment's payload.
TEST(GsoCutter, CutsALargeSegmentIntoPacketsWithTheirOwnHeadersAndChecksums) {
    const struct Case {
        std::string name;
        bool v6;
        std::size_t payload;
        uint16_t size;
        uint8_t flags;
        std::vector<uint8_t> options;
        // Left empty where the list would be long; the sizes are then computed from payload and
        // size.
        std::vector<std::size_t> payloads;  // of the packets cut
    } cases[] = {
        {"three full", false, 3000, 1000, kAck, {}, {1000, 1000, 1000}},
        {"odd last", false, 2999, 1000, kAck | kPsh, {}, {1000, 1000, 999}},
        {"flags on first and last", false, 4001, 1448, kAck | kPsh | kFin | kCwr, kTimestamps, {1448, 1448, 1105}},
        {"smaller than one", false, 500, 1448, kAck | kPsh, {}, {500}},
        {"ipv6", true, 4000, 1428, kAck | kPsh, kTimestamps, {1428, 1428, 1144}},
        {"ipv6 odd sizes", true, 65535 - 40 - 20 - 3, 1227, kAck, {}, {}},
        {"ipv4 largest", false, 65535 - 20 - 32, 1389, kAck | kPsh, kTimestamps, {}},
        {"headers only", false, 0, 1448, kAck | kFin, {}, {0}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        TcpFields fields;
        fields.v6 = item.v6;
        fields.payload = item.payload;
        fields.flags = item.flags;
        fields.options = item.options;
        // This is 4096 below the wrap, so it is the two cases of about 64 KB that cross it. With
        // 1389-byte packets the fourth starts at offset 4167 and has sequence number 71.
        fields.sequence = 0xfffff000;  // the sequence numbers wrap
        // The third packet has identification 0, after 0xfffe and 0xffff. IPv6 packets have no
        // such field here.
        fields.id = 0xfffe;            // and so does the identification
        const Packet large = TcpPacket(fields);
        GsoCutter cutter;
        ASSERT_TRUE(cutter.Start(GsoHeader(item.v6, item.size, HeaderLength(large)), large.data(), large.size()));
        const auto packets = CutAll(cutter);
        std::vector<std::size_t> expected = item.payloads;
        // For "ipv4 largest" the payload is 65483 bytes, which gives 47 packets of 1389 and a last
        // one of 200. "headers only" has to list its {0} itself: this loop would give no packet
        // for an empty payload, while one is expected.
        if (expected.empty()) {
            for (std::size_t left = item.payload; left > 0; left -= std::min<std::size_t>(left, item.size))
                expected.push_back(std::min<std::size_t>(left, item.size));
        }
        ASSERT_EQ(packets.size(), expected.size());
        const std::size_t headers = HeaderLength(large);
        std::size_t offset = 0;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            SCOPED_TRACE("packet " + std::to_string(i));
            const Packet& p = packets[i];
            const std::size_t ip = IpLength(p);
            ASSERT_EQ(p.size(), headers + expected[i]);
            // The IPv6 length field leaves out the fixed 40-byte header; the IPv4 one counts the
            // whole packet and is covered by a header checksum that has to be computed anew for
            // each packet.
            if (item.v6) {
                EXPECT_EQ(Field16(p, 4), p.size() - 40);
                EXPECT_TRUE(std::equal(p.begin(), p.begin() + 4, large.begin()));  // class and flow label
            } else {
                EXPECT_EQ(Field16(p, 2), p.size());
                // The cast makes the expected value wrap like the 16-bit field; without it the
                // third packet would be compared with 0x10000.
                EXPECT_EQ(Field16(p, 4), static_cast<uint16_t>(0xfffe + i));
                EXPECT_EQ(Field16(p, 10), test::ReferenceIpv4Checksum(p));
            }
            EXPECT_EQ(Field32(p, ip + 4), static_cast<uint32_t>(0xfffff000 + offset));
            uint8_t flags = item.flags;
            // FIN and PSH belong to the end of the data, so they stay on the last packet alone,
            // and CWR stays on the first. The third case sends 0x99, which becomes 0x90, 0x10 and
            // 0x19. A single packet is both first and last and keeps all its flags.
            if (i + 1 != packets.size()) flags &= static_cast<uint8_t>(~(kFin | kPsh));
            if (i != 0) flags &= static_cast<uint8_t>(~kCwr);
            EXPECT_EQ(p[ip + 13], flags);
            EXPECT_EQ(Field16(p, ip + 16), test::ReferenceTcpChecksum(p));
            // The rest of the headers (ports, acknowledgement, window, options) as in the segment.
            EXPECT_TRUE(std::equal(p.begin() + static_cast<long>(ip), p.begin() + static_cast<long>(ip + 4),
                                   large.begin() + static_cast<long>(ip)));
            // Bytes 8 to 12 are the acknowledgement and the data offset. The range stops before
            // the flags, which differ between packets.
            EXPECT_TRUE(std::equal(p.begin() + static_cast<long>(ip + 8), p.begin() + static_cast<long>(ip + 13),
                                   large.begin() + static_cast<long>(ip + 8)));
            // Starts behind the checksum, at the urgent pointer, and runs through the options.
            EXPECT_TRUE(std::equal(p.begin() + static_cast<long>(ip + 18), p.begin() + static_cast<long>(headers),
                                   large.begin() + static_cast<long>(ip + 18)));
            // The payload has to continue exactly where the packet before it stopped, so a skipped
            // or repeated byte shows up here.
            EXPECT_TRUE(std::equal(p.begin() + static_cast<long>(headers), p.end(),
                                   large.begin() + static_cast<long>(headers + offset)));
            offset += expected[i];
        }
    }
}

// Each case pairs a header with a packet that do not fit together or cannot be cut as TCP, and
// Start has to return false.
TEST(GsoCutter, RefusesWhatItCannotCut) {
    TcpFields fields;
    fields.payload = 3000;
    const Packet v4 = TcpPacket(fields);
    fields.v6 = true;
    const Packet v6 = TcpPacket(fields);
    Packet lengthWrong = v4;
    // The IPv4 length field still says 3040 while 3039 bytes are passed.
    lengthWrong.pop_back();
    Packet fragment = v4;
    fragment[6] |= 0x20;  // more fragments
    Packet udp = v4;
    udp[9] = 17;
    Packet offsetPastEnd = v4;
    // Byte 32 is the data offset behind a 20-byte IPv4 header. 0xf0 claims 15 words, a TCP header
    // of 60 bytes, while the case passes 40 bytes for the whole packet.
    offsetPastEnd[32] = 0xf0;
    virtio_net_hdr udpGso = GsoHeader(false, 1000, 40);
    // The other fields stay as for a TCP segment, so the type is what this header differs in.
    udpGso.gso_type = VIRTIO_NET_HDR_GSO_UDP;
    const struct {
        std::string name;
        virtio_net_hdr header;
        Packet packet;
    } cases[] = {
        {"tcpv6 type on ipv4", GsoHeader(true, 1000, 40), v4},
        {"tcpv4 type on ipv6", GsoHeader(false, 1000, 60), v6},
        {"zero segment size", GsoHeader(false, 0, 40), v4},
        {"udp fragmentation", udpGso, v4},
        {"not tcp", GsoHeader(false, 1000, 40), udp},
        {"length field differs", GsoHeader(false, 1000, 40), lengthWrong},
        {"a fragment", GsoHeader(false, 1000, 40), fragment},
        {"data offset past the end", GsoHeader(false, 1000, 40),
         Packet(offsetPastEnd.begin(), offsetPastEnd.begin() + 40)},
        {"truncated", GsoHeader(false, 1000, 40), Packet(v4.begin(), v4.begin() + 30)},
        {"empty", GsoHeader(false, 1000, 40), Packet{}},
    };
    for (const auto& item : cases) {
        GsoCutter cutter;
        // The data pointer of an empty vector may be null, so in the "empty" case the length has
        // to be looked at before the first byte is read.
        EXPECT_FALSE(cutter.Start(item.header, item.packet.data(), item.packet.size())) << item.name;
    }
}

// UDP or TCP packet of IPv4 or IPv6 whose checksum field holds only the pseudo-header sum, as the
// kernel leaves it for a device with checksum offload.
TEST(CompleteChecksum, FinishesTheChecksumTheKernelLeftToTheReader) {
    for (const bool v6 : {false, true}) {
        // No payload, a single byte and an odd larger size: the odd ones need their last byte
        // padded in the sum.
        for (const std::size_t payload : {std::size_t{0}, std::size_t{1}, std::size_t{1377}}) {
            TcpFields fields;
            fields.v6 = v6;
            fields.payload = payload;
            Packet p = TcpPacket(fields);
            // TcpPacket has stored the full checksum; it is kept before the field is overwritten,
            // as the value that completing must bring back.
            const uint16_t reference = Field16(p, IpLength(p) + 16);
            const auto upper = static_cast<uint32_t>(p.size() - IpLength(p));
            // The pseudo-header sum goes in without being complemented. Summing from csum_start to
            // the end then takes it in along with the TCP bytes, and the complement of that is the
            // finished checksum.
            test::SetField16(p, IpLength(p) + 16, Fold(PseudoHeaderSum(p.data(), v6, 6, upper)));
            virtio_net_hdr header{};
            header.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
            header.csum_start = static_cast<uint16_t>(IpLength(p));
            header.csum_offset = 16;
            ASSERT_TRUE(CompleteChecksum(p.data(), p.size(), header));
            EXPECT_EQ(Field16(p, IpLength(p) + 16), reference) << v6 << " " << payload;
            // As the cutter hands on a packet without GSO.
            test::SetField16(p, IpLength(p) + 16, Fold(PseudoHeaderSum(p.data(), v6, 6, upper)));
            GsoCutter cutter;
            // The header is otherwise zero, so it has GSO type none and segment size 0. Here a
            // size of zero is accepted and one packet comes out, unlike for a TCP segment type.
            ASSERT_TRUE(cutter.Start(header, p.data(), p.size()));
            const auto out = CutAll(cutter);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(Field16(out[0], IpLength(p) + 16), reference);
        }
    }
    // A UDP sum of zero goes as all ones.
    Packet udp(28, 0);
    // A 20-byte IPv4 header and an 8-byte UDP header without data; ports and UDP length stay zero.
    udp[0] = 0x45;
    udp[9] = 17;
    test::SetField16(udp, 2, 28);
    // The sum from byte 20 on is then 0xffff and its complement 0. In UDP over IPv4 a checksum
    // field of 0 means that none was computed, so 0xffff is sent in its place.
    test::SetField16(udp, 26, 0xffff);  // the sum of everything else is zero: the field makes it 0xffff
    virtio_net_hdr header{};
    header.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    header.csum_start = 20;
    header.csum_offset = 6;
    ASSERT_TRUE(CompleteChecksum(udp.data(), udp.size(), header));
    EXPECT_EQ(Field16(udp, 26), 0xffff);
    // The two-byte field would take bytes 27 and 28, and the packet ends with byte 27.
    header.csum_offset = 7;
    EXPECT_FALSE(CompleteChecksum(udp.data(), udp.size(), header));
    // Now the checksum would start right at the end of the packet, with nothing to sum and no room
    // for the field.
    header.csum_start = 28;
    header.csum_offset = 0;
    EXPECT_FALSE(CompleteChecksum(udp.data(), udp.size(), header));
}

// One call of the coalescer's output. It owns a copy of the bytes, so the tests can look at it
// after the coalescer is gone.
struct Written {
    virtio_net_hdr header;
    Packet packet;
};

// Feeds the packets to a coalescer, flushes, and returns the writes.
std::vector<Written> Coalesce(const std::vector<Packet>& packets) {
    // Declared before the coalescer, whose callback refers to it, so that it outlives the
    // coalescer.
    std::vector<Written> writes;
    TcpCoalescer coalescer([&](const virtio_net_hdr& header, const uint8_t* data, std::size_t length) {
        writes.push_back({header, Packet(data, data + length)});
    });
    for (const auto& p : packets) coalescer.Add(p.data(), p.size());
    // Packets still waiting for a successor are written here. A lone packet or the last run of a
    // flow would otherwise be missing from the result.
    coalescer.Flush();
    EXPECT_FALSE(coalescer.Holding());
    return writes;
}

// The packets a write stands for, as the kernel would cut it.
std::vector<Packet> Expand(const Written& write) {
    // A write without GSO stands for itself. Flags of 0 mean that its checksum is already complete
    // and nobody has to finish it.
    if (write.header.gso_type == VIRTIO_NET_HDR_GSO_NONE) {
        EXPECT_EQ(write.header.flags, 0);
        return {write.packet};
    }
    const Packet& p = write.packet;
    const bool v6 = (p[0] >> 4) == 6;
    // These are EXPECT checks because the ASSERT ones return without a value and cannot be used in
    // a function that returns packets.
    EXPECT_EQ(write.header.gso_type, v6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4);
    EXPECT_EQ(write.header.flags, VIRTIO_NET_HDR_F_NEEDS_CSUM);
    EXPECT_EQ(write.header.hdr_len, HeaderLength(p));
    EXPECT_EQ(write.header.csum_start, IpLength(p));
    EXPECT_EQ(write.header.csum_offset, 16);
    // A larger packet could not state its size in the 16-bit IPv4 length field.
    EXPECT_LE(p.size(), 65535u);
    if (v6) {
        EXPECT_EQ(Field16(p, 4), p.size() - 40);
    } else {
        EXPECT_EQ(Field16(p, 2), p.size());
        EXPECT_EQ(Field16(p, 10), test::ReferenceIpv4Checksum(p));
    }
    // The field holds the pseudo-header sum over the whole TCP length: completing it gives the
    // segment's own checksum.
    Packet completed = p;
    // Done on a copy, because the cutter below has to get the write with the partial sum still in
    // its checksum field.
    EXPECT_TRUE(CompleteChecksum(completed.data(), completed.size(), write.header));
    EXPECT_EQ(Field16(completed, IpLength(p) + 16), test::ReferenceTcpChecksum(completed));
    GsoCutter cutter;
    EXPECT_TRUE(cutter.Start(write.header, p.data(), p.size()));
    return CutAll(cutter);
}

// A run of n packets of one flow, each of the given payload, following on from each other.
std::vector<Packet> Packets(TcpFields fields, int n) {
    std::vector<Packet> packets;
    // The fields are a copy, so the caller's own still describe the first packet afterwards. The
    // payload pattern follows the sequence number, so the run reads as one continuous stream.
    for (int i = 0; i < n; ++i) {
        packets.push_back(TcpPacket(fields));
        fields.sequence += static_cast<uint32_t>(fields.payload);
        ++fields.id;
    }
    return packets;
}

// Joins runs of packets, cuts the writes apart again with Expand, and demands the bytes that went
// in. This checks the coalescer and the cutter against each other, besides the number of packets
// in each write.
TEST(TcpCoalescer, JoinsAFlowsPacketsIntoSegmentsThatCutBackIntoTheSamePackets) {
    TcpFields full;
    full.payload = 1389;
    full.options = kTimestamps;
    TcpFields v6 = full;
    v6.v6 = true;
    v6.payload = 1371;
    const auto join = [](std::vector<Packet> a, const std::vector<Packet>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    TcpFields shortLast = full;
    // Places it as the fourth packet after a run of three: sequence 1000 + 4167 = 5167,
    // identification 103.
    shortLast.sequence = full.sequence + 3 * 1389;
    shortLast.id = static_cast<uint16_t>(full.id + 3);
    shortLast.payload = 17;
    TcpFields pshLast = shortLast;
    // Full-sized again, so the push flag and not a shorter payload has to end the segment.
    pshLast.payload = 1389;
    pshLast.flags = kAck | kPsh;
    TcpFields afterEnd = shortLast;
    // Follows shortLast directly, at sequence 5184. It would fit by its number, but a packet
    // behind a shorter one could not be cut back at the same places.
    afterEnd.sequence += 17;
    afterEnd.id++;
    TcpFields other = full;
    other.destinationPort = 40001;
    // Each flow counts its identification on its own; in the interleaved run neighbouring packets
    // have unrelated values.
    other.id = 5000;
    const auto a = Packets(full, 4);
    const auto b = Packets(other, 4);
    std::vector<Packet> interleaved;
    for (int i = 0; i < 4; ++i) {
        interleaved.push_back(a[i]);
        interleaved.push_back(b[i]);
    }
    TcpFields many = full;
    // Without options the headers are 40 bytes. 44 payloads of 1460 make 64280 bytes, and a 45th
    // would make 65740, over the limit of 65535; of 50 packets 6 are left for a second write.
    many.options.clear();
    many.payload = 1460;

    const struct Case {
        std::string name;
        std::vector<Packet> packets;
        std::vector<std::size_t> segments;  // packets per write, in order
    } cases[] = {
        {"four equal", Packets(full, 4), {4}},
        {"ipv6", Packets(v6, 5), {5}},
        {"a shorter last ends it", join(join(Packets(full, 3), {TcpPacket(shortLast)}), {TcpPacket(afterEnd)}), {4, 1}},
        {"push on the last ends it", join(join(Packets(full, 3), {TcpPacket(pshLast)}), Packets(afterEnd, 1)), {4, 1}},
        {"two flows interleaved", interleaved, {4, 4}},
        {"at most 64 KB", Packets(many, 50), {44, 6}},
        {"a lone packet", Packets(full, 1), {1}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto writes = Coalesce(item.packets);
        ASSERT_EQ(writes.size(), item.segments.size());
        std::vector<Packet> out;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const auto cut = Expand(writes[i]);
            EXPECT_EQ(cut.size(), item.segments[i]) << "write " << i;
            // The size is compared for joined writes alone, as a lone packet has no cutting size.
            // The first packet gives it, because the last one may be shorter.
            if (cut.size() > 1) {
                EXPECT_EQ(writes[i].header.gso_size, cut[0].size() - HeaderLength(cut[0]));
            }
            out.insert(out.end(), cut.begin(), cut.end());
        }
        // Byte for byte the packets that came in (per flow in their order).
        std::vector<Packet> sortedIn = item.packets, sortedOut = out;
        // Orders by destination port, then sequence number. Interleaved flows come out one flow
        // after the other, so both sides are sorted before they are compared. The numbers start at
        // 1000 and do not wrap in these runs, so this is stream order.
        const auto byFlow = [](const Packet& x, const Packet& y) {
            const std::size_t ix = IpLength(x), iy = IpLength(y);
            return std::make_pair(Field16(x, ix + 2), Field32(x, ix + 4)) <
                   std::make_pair(Field16(y, iy + 2), Field32(y, iy + 4));
        };
        std::stable_sort(sortedIn.begin(), sortedIn.end(), byFlow);
        std::stable_sort(sortedOut.begin(), sortedOut.end(), byFlow);
        EXPECT_TRUE(sortedIn == sortedOut);
    }
}

// Every case sends two packets, the second altered in one respect from one that would follow on,
// and expects two separate writes.
TEST(TcpCoalescer, NeverJoinsAcrossGapsRetransmissionsFlowsOrHeaderChanges) {
    TcpFields first;
    first.payload = 1000;
    first.options = kTimestamps;
    TcpFields next = first;
    // Unaltered, this is what the coalescer would join to first: sequence 2000 after 1000 bytes
    // from 1000, the identification one higher, all else equal.
    next.sequence += 1000;
    next.id++;
    // The packet is built after the change, so its checksums are right and the changed field has
    // to be the reason it is not joined.
    const auto changed = [&](auto change) {
        TcpFields fields = next;
        change(fields);
        return TcpPacket(fields);
    };
    Packet badChecksum = TcpPacket(next);
    // Flips a payload bit after the checksum was computed. Joining such a packet would hide the
    // damage behind a newly computed checksum.
    badChecksum.back() ^= 1;
    Packet badIpChecksum = TcpPacket(next);
    badIpChecksum[10] ^= 1;
    Packet udp = TcpPacket(next);
    udp[9] = 17;
    Packet tos = TcpPacket(next);
    tos[1] = 0x10;
    tos[10] = tos[11] = 0;
    // TcpFields has no type of service, so the byte is set in the finished packet and the header
    // checksum redone. The TCP checksum does not cover that byte.
    test::SetField16(tos, 10, test::ReferenceIpv4Checksum(tos));
    TcpFields v6 = first;
    v6.v6 = true;
    TcpFields v6next = next;
    v6next.v6 = true;
    v6next.flowLabel = 0x54321;
    const struct Case {
        std::string name;
        Packet second;
        // The packet sent first; the flow label case needs an IPv6 one.
        TcpFields firstSpec;
    } cases[] = {
        {"a gap", changed([](TcpFields& s) { s.sequence += 1; }), first},
        {"a retransmission", changed([](TcpFields& s) { s.sequence -= 1000; }), first},
        {"another port", changed([](TcpFields& s) { s.sourcePort = 444; }), first},
        {"another acknowledgement", changed([](TcpFields& s) { s.ack += 1; }), first},
        {"another window", changed([](TcpFields& s) { s.window += 1; }), first},
        {"other options", changed([](TcpFields& s) { s.options[11] += 1; }), first},
        {"no options", changed([](TcpFields& s) { s.options.clear(); }), first},
        {"fin", changed([](TcpFields& s) { s.flags = kAck | kFin; }), first},
        {"syn", changed([](TcpFields& s) { s.flags = kAck | kSyn; }), first},
        {"cwr", changed([](TcpFields& s) { s.flags = kAck | kCwr; }), first},
        {"no ack", changed([](TcpFields& s) { s.flags = kPsh; }), first},
        {"a pure acknowledgement", changed([](TcpFields& s) { s.payload = 0; }), first},
        {"larger than the first", changed([](TcpFields& s) { s.payload = 1001; }), first},
        {"identification does not count up", changed([](TcpFields& s) { s.id += 1; }), first},
        {"another ttl", changed([](TcpFields& s) { s.ttl = 63; }), first},
        {"another tos", tos, first},
        {"a bad tcp checksum", badChecksum, first},
        {"a bad ip checksum", badIpChecksum, first},
        {"not tcp", udp, first},
        {"ipv6 flow label", TcpPacket(v6next), v6},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const Packet head = TcpPacket(item.firstSpec);
        const auto writes = Coalesce({head, item.second});
        ASSERT_EQ(writes.size(), 2u);
        // Each as it came, in the order it came.
        EXPECT_EQ(writes[0].header.gso_type, VIRTIO_NET_HDR_GSO_NONE);
        EXPECT_EQ(writes[1].header.gso_type, VIRTIO_NET_HDR_GSO_NONE);
        EXPECT_EQ(writes[0].header.flags, 0);
        if (item.name == "not tcp") {
            // Not a flow that is held: it goes at once, the held one at the flush.
            EXPECT_TRUE(writes[1].packet == head);
        } else {
            EXPECT_TRUE(writes[0].packet == head);
            // Holds for the packets with a bad checksum too: they come out unrepaired, so the
            // receiver can still find the damage.
            EXPECT_TRUE(writes[1].packet == item.second);
        }
    }
}

// Shows the order of writes when packets that can be joined, that cannot, and of other kinds
// arrive mixed.
TEST(TcpCoalescer, APacketThatCannotJoinGoesAfterWhatIsHeldOfItsFlowAndOthersPassAtOnce) {
    TcpFields fields;
    fields.payload = 1200;
    auto packets = Packets(fields, 3);
    TcpFields fin = fields;
    // The FIN follows the three packets directly, at 1000 + 3600 = 4600, and carries no data.
    fin.sequence += 3 * 1200;
    fin.id = static_cast<uint16_t>(fields.id + 3);
    fin.flags = kAck | kFin;
    fin.payload = 0;
    TcpFields other = fields;
    other.sourcePort = 8443;
    Packet udp = TcpPacket(fields);
    udp[9] = 17;
    // Put between the first and second packet of the flow, where it must neither end the run being
    // held nor wait for it.
    packets.insert(packets.begin() + 1, udp);
    packets.push_back(TcpPacket(fin));
    packets.push_back(TcpPacket(other));
    const auto writes = Coalesce(packets);
    // The UDP packet passes at once, the three joined packets go out ahead of the FIN, and the
    // other flow comes last. A FIN written before the data would reach the receiver out of order.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_TRUE(writes[0].packet == udp);
    EXPECT_EQ(Expand(writes[1]).size(), 3u);
    EXPECT_TRUE(writes[2].packet == TcpPacket(fin));
    EXPECT_TRUE(writes[3].packet == TcpPacket(other));
}

// Sends one packet in each of two more flows than kGroups, told apart by source port.
TEST(TcpCoalescer, MoreFlowsThanItHoldsWriteTheOldestFirst) {
    std::vector<Packet> packets;
    for (uint16_t port = 0; port < TcpCoalescer::kGroups + 2; ++port) {
        TcpFields fields;
        fields.payload = 100;
        fields.sourcePort = static_cast<uint16_t>(1000 + port);
        packets.push_back(TcpPacket(fields));
    }
    const auto writes = Coalesce(packets);
    ASSERT_EQ(writes.size(), packets.size());
    // The writes have to keep the order of arrival, both those made to free a place and those made
    // by the flush.
    for (std::size_t i = 0; i < writes.size(); ++i) EXPECT_TRUE(writes[i].packet == packets[i]) << i;
}

}  // namespace
}  // namespace veyra::platform::tunoffload
