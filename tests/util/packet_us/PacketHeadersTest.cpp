// Field access, rewriting and checksums of IPv4/IPv6 TCP/UDP packets, checked against packets and
// checksums computed by scapy.
#include <gtest/gtest.h>

#include "support/TraceCapture.h"
#include "tests/util/packet_us/PacketSamples.h"
#include "util/packet_us/PacketHeaders.h"

namespace veyra::util::IP {
namespace {

using test::Packet;

IpAddr_t A(const char* text) { return IpAddr_t(boost::asio::ip::make_address(text)); }

TEST(PacketFieldsTest, ReadsMatchWhatScapyBuilt) {
    struct Case {
        const char* name;
        uint8_t version, protocol;
        uint32_t transport;
        const char* source;
        const char* destination;
    };
    // The transport column is the offset of the TCP or UDP header: 20 plain, 24 with 4 bytes of
    // IPv4 options, 40 for IPv6 and 56 when 16 bytes of extension headers come first.
    const Case cases[] = {{"v4tcp", 4, kProtoTCP, 20, "10.0.0.1", "93.184.216.34"},
                          {"v4udp", 4, kProtoUDP, 20, "10.0.0.1", "93.184.216.34"},
                          {"v4ipopts", 4, kProtoTCP, 24, "10.0.0.1", "93.184.216.34"},
                          {"v6tcp", 6, kProtoTCP, 40, "2001:db8::1", "2001:db8:ffff::2"},
                          {"v6udp", 6, kProtoUDP, 40, "2001:db8::1", "2001:db8:ffff::2"},
                          {"v6ext", 6, kProtoTCP, 56, "2001:db8::1", "2001:db8:ffff::2"}};
    for (const auto& c : cases) {
        const AutoBuffer packet = Packet(c.name);
        EXPECT_EQ(GetIpVersion(packet), c.version) << c.name;
        EXPECT_EQ(GetProtocol(packet), c.protocol) << c.name;
        EXPECT_EQ(GetDataOffset(packet), c.transport) << c.name;
        EXPECT_TRUE(GetSourceIp(packet) == A(c.source)) << c.name;
        EXPECT_TRUE(GetDestinationIp(packet) == A(c.destination)) << c.name;
        EXPECT_EQ(GetSourceIp(packet).version, c.version);
        if (c.protocol == kProtoTCP) {
            EXPECT_EQ(GetTcpSourcePort(packet, true), 12345) << c.name;
            EXPECT_EQ(GetTcpDestinationPort(packet, true), 443) << c.name;
            EXPECT_EQ(GetDestinationPort(packet, true), 443) << c.name;
            // With false the field comes back in network order: on a little-endian host 443, or
            // 0x01BB, reads as 0xBB01.
            EXPECT_EQ(GetDestinationPort(packet, false), ByteSwap16(443)) << c.name;
            EXPECT_EQ(GetTcpSequenceNumber(packet, true), 1000u) << c.name;
            EXPECT_EQ(GetTcpAckNumber(packet, true), 2000u) << c.name;
            EXPECT_EQ(GetTcpFlags(packet), 0x18) << c.name;
        } else {
            EXPECT_EQ(GetUdpSourcePort(packet, true), 5353) << c.name;
            EXPECT_EQ(GetUdpDestinationPort(packet, true), 53) << c.name;
            EXPECT_EQ(GetDestinationPort(packet, true), 53) << c.name;
        }
    }
    EXPECT_EQ(GetTotalLength(Packet("v4tcp")), Packet("v4tcp").Size());
    EXPECT_STREQ(ProtoToString(1), "ICMP");
    EXPECT_STREQ(ProtoToString(6), "TCP");
    EXPECT_STREQ(ProtoToString(17), "UDP");
    EXPECT_STREQ(ProtoToString(58), "UNKNOWN");
}

TEST(PacketFieldsTest, PayloadOffsetAndCopy) {
    const AutoBuffer v4 = Packet("v4tcp");
    EXPECT_EQ(GetTcpPayloadOffset(v4), 20u + 32u);
    AutoBuffer payload;
    ASSERT_TRUE(GetTcpPayload(v4, payload));
    EXPECT_EQ(payload.ToString(payload.Size(), true), "hello world!!");
    // The old three bytes must be gone: the payload replaces the buffer's content and its size
    // becomes 2.
    AutoBuffer none("old", 3);
    ASSERT_TRUE(GetTcpPayload(Packet("v4tcpzero"), none));
    EXPECT_EQ(none.Size(), 2u);
    const AutoBuffer v6 = Packet("v6ext");
    ASSERT_TRUE(GetTcpPayload(v6, payload));
    EXPECT_EQ(payload.ToString(payload.Size(), true), "ext");
}

TEST(PacketChecksumTest, RecomputedChecksumsEqualScapys) {
    for (const char* name : {"v4tcp", "v4udp", "v4ipopts", "v6tcp", "v6udp", "v6ext", "v4udpzero", "v4tcpzero"}) {
        const AutoBuffer reference = Packet(name);
        AutoBuffer packet = reference;
        const uint32_t transport = GetDataOffset(packet);
        const uint32_t checksum = transport + (GetProtocol(packet) == kProtoTCP ? 16 : 6);
        // Garbage in the checksum fields must not change the result.
        packet.Set16bitField(checksum, 0xBEEF, false);
        // Bytes 10 and 11 hold the header checksum in IPv4 only; in IPv6 they belong to the source
        // address, so garbage there would change the packet.
        if (GetIpVersion(packet) == 4) packet.Set16bitField(10, 0x1234, false);
        ASSERT_TRUE(UpdateIpHeaderChecksum(packet)) << name;
        ASSERT_TRUE(CalcProtocolChecksum(packet)) << name;
        // Comparing whole packets also shows that no byte outside the checksum fields was touched.
        EXPECT_EQ(test::Bytes(packet), test::Bytes(reference)) << name;
    }
    // A UDP sum of 0 is sent as 0xFFFF; a TCP sum of 0 stays 0.
    test::TraceCapture trace;
    // In UDP over IPv4 a zero field means that no checksum was sent, so a computed zero needs the
    // other ones' complement form of zero, 0xFFFF. TCP gives zero no such meaning.
    AutoBuffer udp = Packet("v4udpzero");
    ASSERT_TRUE(UpdateUdpChecksum(udp));
    EXPECT_EQ(trace.Count("New checksum in net order 0xffff"), 1u);
    EXPECT_EQ(udp.Get16bitField(20 + 6, true), 0xFFFF);
    AutoBuffer tcp = Packet("v4tcpzero");
    ASSERT_TRUE(UpdateTcpChecksum(tcp));
    EXPECT_EQ(tcp.Get16bitField(20 + 16, true), 0);
}

TEST(PacketChecksumTest, RewrittenPacketsPassScapysCheck) {
    std::vector<std::pair<std::string, AutoBuffer>> rewritten;
    for (const char* name : {"v4tcp", "v4udp", "v4ipopts", "v6tcp", "v6udp", "v6ext"}) {
        AutoBuffer packet = Packet(name);
        const bool v4 = GetIpVersion(packet) == 4;
        SetSourceIp(packet, v4 ? A("192.168.77.5") : A("fd00::77:5"));
        SetDestinationIp(packet, v4 ? A("198.51.100.9") : A("2001:db8:aaaa::9"));
        // Used on the UDP packets too: both protocols keep the source and destination ports in
        // their first four bytes.
        SetTcpSourcePort(packet, 40000);
        SetTcpDestinationPort(packet, 8443);
        SetTTL(packet, 17);
        if (GetProtocol(packet) == kProtoTCP) {
            SetTcpSequenceNumber(packet, 0xFFFFFFF0u);
            SetTcpAckNumber(packet, 0x01020304u);
            SetTcpFlags(packet, 0x10);
            SetTcpWindow(packet, 1024);
            SetTcpUrgentPointer(packet, 0);
        }
        // Checksums come last, as they cover fields set above; the TCP and UDP ones also cover the
        // addresses through the pseudo-header, so changing only an address makes them stale.
        UpdateIpHeaderChecksum(packet);
        CalcProtocolChecksum(packet);
        EXPECT_TRUE(GetSourceIp(packet) == (v4 ? A("192.168.77.5") : A("fd00::77:5")));
        EXPECT_EQ(GetTcpDestinationPort(packet, true), 8443);
        rewritten.emplace_back(name, packet);
    }
    // A segment built from scratch: header fields set one by one.
    AutoBuffer built(40 + 5);
    // Fields that no setter below touches, such as the sequence number, must be zero and not
    // leftover memory.
    std::memset(built.Data(), 0, built.Size());
    // The version goes first, because setters such as SetTTL and SetProtocol choose the field's
    // place by it.
    SetVersion(built, 4);
    SetHeaderLength(built, 20);
    SetFlags(built, 4);
    SetTTL(built, 64);
    SetProtocol(built, kProtoTCP);
    SetLengthToBufferSize(built);
    SetSourceIp(built, A("10.1.1.1"));
    SetDestinationIp(built, A("10.2.2.2"));
    // Given in bytes: 20 makes the payload start at 20 + 20 = 40, where the text is written below.
    SetTcpHeaderLength(built, 20);
    SetTcpReserved(built, 0);
    SetTcpFlags(built, 0x02);
    SetTcpWindow(built, 65535);
    built.SetData(40, "hello", 5);
    UpdateIpHeaderChecksum(built);
    CalcProtocolChecksum(built);
    EXPECT_EQ(GetTotalLength(built), 45);
    EXPECT_EQ(GetTcpPayloadOffset(built), 40u);
    rewritten.emplace_back("built", built);

    const auto verdicts = test::ScapyVerdicts(rewritten);
    ASSERT_EQ(verdicts.size(), rewritten.size());
    for (std::size_t i = 0; i < verdicts.size(); ++i) EXPECT_EQ(verdicts[i], "ok " + rewritten[i].first);
}

TEST(PacketFieldsTest, LengthsAndVersionedWrites) {
    AutoBuffer v6(1500);
    std::memset(v6.Data(), 0, v6.Size());
    SetVersion(v6, 6);
    v6.Set8bitField(6, kProtoUDP);
    SetLengthToBufferSize(v6);
    // IPv6 stores the length without its fixed header: 1500 - 40 = 1460. In the IPv4 packet built
    // above the field held all 45 bytes.
    EXPECT_EQ(v6.Get16bitField(4, true), 1460);
    SetProtocol(v6, kProtoTCP);
    SetTTL(v6, 9);
    EXPECT_EQ(v6.Get8bitField(6), kProtoTCP);
    EXPECT_EQ(v6.Get8bitField(7), 9);
    SetUdpLength(v6, 100);
    // SetUdpLength takes the payload size and adds the 8-byte UDP header; the field lies at 40 +
    // 4. The packet is marked TCP by now, which does not matter to the call.
    EXPECT_EQ(v6.Get16bitField(44, true), 108);

    test::TraceCapture trace;
    AutoBuffer v5(40);
    std::memset(v5.Data(), 0, v5.Size());
    // No field layout is known for version 5, so the getters give neutral values and the setters
    // are checked by their trace lines, counted since the capture was created.
    SetVersion(v5, 5);
    EXPECT_EQ(GetProtocol(v5), kUnknownProtocol);
    EXPECT_EQ(trace.Count("Unrecognized IP version 5"), 1u);
    EXPECT_EQ(GetDataOffset(v5), 0u);
    SetTTL(v5, 1);
    SetLengthToBufferSize(v5);
    EXPECT_EQ(trace.Count("Unrecognized protocol version 5"), 3u);
    EXPECT_FALSE(GetSourceIp(v5).IsValid());
    EXPECT_EQ(trace.Count("Invalid packet type"), 1u);
    char text[16];
    FormatIPv4(0x0A000001u, text, sizeof text);
    EXPECT_STREQ(text, "10.0.0.1");
}

TEST(PacketFieldsTest, Ipv6OtherNextHeaderStillGivesForty) {
    AutoBuffer packet(48);
    std::memset(packet.Data(), 0, packet.Size());
    SetVersion(packet, 6);
    // 58 is neither TCP nor UDP. The fixed header still ends at byte 40, but without a known
    // transport header there is no port to read, hence 0, and no checksum to compute, hence false.
    packet.Set8bitField(6, 58);
    test::TraceCapture trace;
    EXPECT_EQ(GetDataOffset(packet), 40u);
    EXPECT_EQ(trace.Count("IPv6 Next Header not recognized: 58"), 1u);
    EXPECT_EQ(GetDestinationPort(packet, true), 0);
    EXPECT_EQ(trace.Count("Unrecognized protocol 58"), 1u);
    EXPECT_FALSE(CalcProtocolChecksum(packet));
}

TEST(PacketTraceTest, TcpAndUdpLines) {
    test::TraceCapture trace;
    TracePacket(Packet("v4tcp"), "out");
    TracePacket(Packet("v4udp"), "in");
    TracePacket(Packet("v6tcp"), "v6");
    // Sequence 1000 is 0x3e8, acknowledgement 2000 is 0x7d0 and the flags are 0x18, all in padded
    // hex.
    EXPECT_EQ(trace.Count("PacketTrace (out): 000003e8-000007d0-0018"), 1u);
    EXPECT_EQ(trace.Count("PacketTrace (in): 4321"), 1u);
    EXPECT_EQ(trace.Count("PacketTrace (v6)"), 0u);
}

// A 60-byte IPv4 TCP packet: header 20 bytes, data offset 8 (12 option bytes), 8 bytes payload.
AutoBuffer TcpWithOptions(std::initializer_list<uint8_t> options, uint8_t dataOffset = 8) {
    // The sum is 20 + 32 + 8. Option bytes not given stay zero, which TCP reads as the end of the
    // list.
    AutoBuffer packet(60);
    std::memset(packet.Data(), 0, packet.Size());
    SetVersion(packet, 4);
    SetHeaderLength(packet, 20);
    SetProtocol(packet, kProtoTCP);
    SetLengthToBufferSize(packet);
    // Byte 12 of the TCP header, at 20 + 12 = 32, holds the data offset in its upper half. It is
    // set apart from the options, so that tests can build headers whose claimed length is wrong.
    packet.Set4bitField(32, true, dataOffset);
    uint32_t offset = 40;
    for (uint8_t byte : options) packet.Set8bitField(offset++, byte);
    return packet;
}

TEST(TcpOptionsTest, WalkAndSack) {
    const AutoBuffer packet = TcpWithOptions({1, 1, 5, 10, 0, 0, 0, 100, 0, 0, 0, 200});
    EXPECT_EQ(GetDataOffset(packet), 20u);
    // Offset 0 asks for the first option, at 20 + 20 = 40. The NOP there is one byte long, so the
    // next is at 41.
    EXPECT_EQ(GetNextOptionOffset(packet, 0), 40u);
    EXPECT_EQ(GetNextOptionOffset(packet, 40), 41u);
    EXPECT_EQ(GetTcpPayloadOffset(packet), 52u);
    // After two NOPs the SACK has its kind at 42, its length at 43, the left edge at 44 and the
    // right edge at 48.
    EXPECT_EQ(FindTcpOption(packet, kTcpOptionSack), 42u);
    // 0 means not found, as an option cannot start there.
    EXPECT_EQ(FindTcpOption(packet, 2), 0u);
    SackBlocks sack;
    ASSERT_TRUE(GetSack(packet, sack));
    EXPECT_EQ(sack.count, 1);
    EXPECT_EQ(sack.blocks[0].left, 100u);
    EXPECT_EQ(sack.blocks[0].right, 200u);

    AutoBuffer rewritten = packet;
    sack.blocks[0].left = 0xA0B0C0D0u;
    sack.blocks[0].right = 0x01020304u;
    ASSERT_TRUE(ReplaceSack(rewritten, sack));
    EXPECT_EQ(rewritten.Get32bitField(44, true), 0xA0B0C0D0u);
    EXPECT_EQ(rewritten.Get32bitField(48, true), 0x01020304u);

    // The scapy packet: NOP, NOP, SACK(100, 200) at T + 22.
    const AutoBuffer v6 = Packet("v6tcp");
    EXPECT_EQ(FindTcpOption(v6, kTcpOptionSack), 40u + 22u);
    ASSERT_TRUE(GetSack(v6, sack));
    EXPECT_EQ(sack.blocks[0].right, 200u);
}

TEST(TcpOptionsTest, BadSackOptions) {
    test::TraceCapture trace;
    SackBlocks sack;
    // A block takes 8 bytes after the 2 of kind and length, and 11 - 2 = 9 is not a multiple of 8.
    EXPECT_FALSE(GetSack(TcpWithOptions({1, 1, 5, 11, 0, 0, 0, 1, 0, 0, 0, 2}), sack));
    EXPECT_EQ(trace.Count("Invalid SACK option block count"), 1u);
    EXPECT_FALSE(GetSack(TcpWithOptions({1, 1, 5, 2, 0, 0, 0, 0, 0, 0, 0, 0}), sack));
    EXPECT_EQ(trace.Count("Invalid SACK option block count"), 1u);  // length 2: silently false
    // 42 - 2 = 40 bytes would be five blocks, but the header holds only 12 option bytes.
    EXPECT_FALSE(GetSack(TcpWithOptions({5, 42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), sack));
    EXPECT_EQ(trace.Count("Invalid SACK option block count"), 2u);

    // Two blocks given, three in the packet: nothing changes.
    AutoBuffer packet(80);
    std::memset(packet.Data(), 0, packet.Size());
    SetVersion(packet, 4);
    SetHeaderLength(packet, 20);
    SetProtocol(packet, kProtoTCP);
    packet.Set4bitField(32, true, 15);  // 40 option bytes
    packet.Set8bitField(40, 1);
    packet.Set8bitField(41, 1);
    packet.Set8bitField(42, 5);
    // 26 = 2 + 3 * 8, so three blocks.
    packet.Set8bitField(43, 26);
    const AutoBuffer before = packet;
    sack.count = 2;
    EXPECT_FALSE(ReplaceSack(packet, sack));
    EXPECT_EQ(trace.Count("Mismatch SACK block count"), 1u);
    EXPECT_TRUE(packet == before);
    // Even a count of zero is no success when the packet has no SACK option.
    sack.count = 0;
    AutoBuffer noSack = TcpWithOptions({1, 1});
    EXPECT_FALSE(ReplaceSack(noSack, sack));
}

TEST(TcpOptionsTest, DataOffsetsFiveAndFour) {
    test::TraceCapture trace;
    // Data offset 5 is a 20-byte header without options, which is normal and logs nothing; 4 would
    // be 16 bytes, below the TCP minimum.
    EXPECT_EQ(GetNextOptionOffset(TcpWithOptions({}, 5), 0), 0u);
    EXPECT_TRUE(trace.Lines().empty());
    EXPECT_EQ(GetNextOptionOffset(TcpWithOptions({}, 4), 0), 0u);
    EXPECT_EQ(trace.Count("Invalid TCP packet"), 1u);
    // 39 is the last byte of the fixed header, one before the first option.
    EXPECT_EQ(GetNextOptionOffset(TcpWithOptions({1, 1}), 39), 0u);
    EXPECT_EQ(trace.Count("Invalid TCP option offset"), 1u);
}

}  // namespace
}  // namespace veyra::util::IP
