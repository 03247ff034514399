// Untrusted packets: every field read is tested against the buffer, and malformed headers end in
// an error instead of an out-of-bounds access or an endless option walk.
#include <gtest/gtest.h>

#include <random>

#include "fuzz/packet_us/ExercisePacket.h"
#include "support/TraceCapture.h"
#include "tests/util/packet_us/PacketSamples.h"
#include "util/packet_us/PacketHeaders.h"

namespace veyra::util::IP {
namespace {

using test::Packet;

TEST(PacketBoundsTest, EveryTruncationOfEveryPacketFailsCleanly) {
    ASSERT_EQ(test::ScapyPackets().size(), 8u);
    for (const auto& [name, bytes] : test::ScapyPackets()) {
        const AutoBuffer whole = Packet(name);
        const uint32_t transport = GetDataOffset(whole);
        const bool tcp = GetProtocol(whole) == kProtoTCP;
        for (uint32_t length = 0; length < whole.Size(); ++length) {
            const AutoBuffer cut(whole.Data(), length);
            fuzz::ExercisePacket(whole.Data(), length);
            if (length < transport + 4) {
                EXPECT_EQ(GetTcpDestinationPort(cut, true), 0) << name << " " << length;
            }
            if (length < transport + 8) {
                EXPECT_EQ(GetTcpSequenceNumber(cut, true), 0u) << name << " " << length;
            }
            AutoBuffer copy = cut;
            if (tcp && length < transport + 18) {
                EXPECT_FALSE(UpdateTcpChecksum(copy)) << name << " " << length;
                SetTcpAckNumber(copy, 0xFFFFFFFFu);
                SetTcpWindow(copy, 0xFFFF);
                // The data offset may lie past the cut: nothing is written then.
                if (length < transport + 8) {
                    EXPECT_TRUE(copy == cut) << name << " " << length;
                }
            }
        }
    }
}

TEST(PacketBoundsTest, HeaderLengthOutsideThePacketIsRefused) {
    test::TraceCapture trace;
    for (uint8_t headerLengthNibble : {0, 2, 4, 15}) {
        AutoBuffer packet = Packet("v4tcp");
        packet.Set4bitField(0, false, headerLengthNibble);
        AutoBuffer small(packet.Data(), 40);
        const AutoBuffer before = small;
        EXPECT_EQ(GetDataOffset(small), 0u);
        EXPECT_EQ(GetTcpSourcePort(small, true), 0);
        EXPECT_FALSE(UpdateIpHeaderChecksum(small));
        EXPECT_FALSE(UpdateTcpChecksum(small));
        SetTcpSequenceNumber(small, 1);
        EXPECT_TRUE(small == before) << int(headerLengthNibble);
    }
    EXPECT_GE(trace.Count("Malformed packet of 40 bytes"), 4u);
}

TEST(PacketBoundsTest, TcpDataOffsetPastTheEndIsRefused) {
    AutoBuffer packet = Packet("v4tcp");
    packet.Set4bitField(32, true, 15);  // 60 bytes of TCP header in a 65-byte packet
    AutoBuffer payload("old", 3);
    EXPECT_EQ(GetTcpPayloadOffset(packet), 0u);
    EXPECT_FALSE(GetTcpPayload(packet, payload));
    EXPECT_TRUE(payload.Empty());
    EXPECT_EQ(GetNextOptionOffset(packet, 0), 0u);
    EXPECT_EQ(FindTcpOption(packet, kTcpOptionSack), 0u);
    SackBlocks sack;
    EXPECT_FALSE(GetSack(packet, sack));
}

TEST(PacketBoundsTest, Ipv6ExtensionChainRunningOffTheEnd) {
    AutoBuffer packet = Packet("v6ext");
    ASSERT_EQ(GetDataOffset(packet), 56u);
    struct Case {
        const char* name;
        uint32_t offset;
        uint8_t value;
    };
    const Case cases[] = {{"hop-by-hop length past end", 41, 200},
                          {"destination options length past end", 49, 30},
                          {"fragment header at the end", 48, 44}};
    for (const auto& c : cases) {
        AutoBuffer bad = packet;
        bad.Set8bitField(c.offset, c.value);
        if (c.offset == 48) bad = AutoBuffer(bad.Data(), 52);  // fragment header needs 8 bytes at 48
        EXPECT_EQ(GetDataOffset(bad), 0u) << c.name;
        EXPECT_EQ(GetProtocol(bad), kUnknownProtocol) << c.name;
        EXPECT_EQ(GetTcpDestinationPort(bad, true), 0) << c.name;
        EXPECT_FALSE(CalcProtocolChecksum(bad)) << c.name;
    }
    // A chain that loops through hop-by-hop headers longer than any real packet is refused.
    AutoBuffer chain(40 + 8 * 12);
    std::memset(chain.Data(), 0, chain.Size());
    SetVersion(chain, 6);
    EXPECT_EQ(GetDataOffset(chain), 0u);
    // Only the fixed header present, next header TCP: the TCP fields lie outside.
    AutoBuffer bare(packet.Data(), 40);
    bare.Set8bitField(6, kProtoTCP);
    EXPECT_EQ(GetDataOffset(bare), 40u);
    EXPECT_EQ(GetTcpSourcePort(bare, true), 0);
}

TEST(PacketBoundsTest, Ipv6FragmentsAreNotReadAsTransport) {
    AutoBuffer packet = Packet("v6ext");
    packet.Set8bitField(40, 44);  // the hop-by-hop header is followed by a fragment header
    const AutoBuffer before = packet;
    EXPECT_EQ(GetProtocol(packet), 44);
    EXPECT_FALSE(CalcProtocolChecksum(packet));
    EXPECT_TRUE(packet == before);
}

TEST(PacketBoundsTest, OptionLengthZeroOrOneEndsTheWalk) {
    for (uint8_t length : {0, 1}) {
        AutoBuffer packet(60);
        std::memset(packet.Data(), 0, packet.Size());
        SetVersion(packet, 4);
        SetHeaderLength(packet, 20);
        SetProtocol(packet, kProtoTCP);
        packet.Set4bitField(32, true, 8);
        packet.Set8bitField(40, 1);
        packet.Set8bitField(41, 3);  // window scale with a broken length
        packet.Set8bitField(42, length);
        test::TraceCapture trace;
        EXPECT_EQ(GetNextOptionOffset(packet, 41), 0u);
        EXPECT_EQ(FindTcpOption(packet, kTcpOptionSack), 0u);
        SackBlocks sack;
        EXPECT_FALSE(GetSack(packet, sack));
        EXPECT_GE(trace.Count("Invalid TCP option length " + std::to_string(length)), 1u);
    }
    // An option kind in the last header byte has no length byte inside the header.
    AutoBuffer packet(60);
    std::memset(packet.Data(), 1, packet.Size());
    packet.Set8bitField(0, 0x45);
    packet.Set8bitField(9, kProtoTCP);
    packet.Set8bitField(32, 0x80);
    packet.Set8bitField(51, 8);
    EXPECT_EQ(FindTcpOption(packet, 8), 51u);
    EXPECT_EQ(GetNextOptionOffset(packet, 51), 0u);
    EXPECT_EQ(FindTcpOption(packet, kTcpOptionSack), 0u);
}

TEST(PacketBoundsTest, RandomPacketsNeverLeaveTheBuffer) {
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> bytes(static_cast<std::size_t>(random() % 120));
        for (auto& b : bytes) b = static_cast<uint8_t>(byte(random));
        if (!bytes.empty()) bytes[0] = static_cast<uint8_t>((i % 2 ? 0x40 : 0x60) | (bytes[0] & 0x0F));
        if (bytes.size() > 9 && i % 3 == 0) bytes[9] = kProtoTCP;
        if (bytes.size() > 6 && i % 3 == 1) bytes[6] = kProtoTCP;
        fuzz::ExercisePacket(bytes.data(), bytes.size());
    }
}

TEST(PacketBoundsTest, ChecksumOffsetPastTheEndIsRefusedWithoutWrapping) {
    // 40 bytes: IPv4 header and a bare TCP header, so T = 20 and 18 is the last offset with room.
    const AutoBuffer packet(Packet("v4tcp").Data(), 40);
    ASSERT_EQ(GetDataOffset(packet), 20u);
    for (uint32_t offset : {0xFFFFFFF0u, 0xFFFFFFECu, 0xFFFFFFFFu, 0xFFFFFFEEu, 0x80000000u, 19u, 20u, 40u}) {
        AutoBuffer copy = packet;
        EXPECT_FALSE(UpdateChecksumAtOffset(copy, offset)) << offset;
        EXPECT_TRUE(copy == packet) << offset;
    }
    AutoBuffer copy = packet;
    EXPECT_TRUE(UpdateChecksumAtOffset(copy, 18));
    EXPECT_EQ(std::memcmp(copy.Data(), packet.Data(), 38), 0);
}

TEST(PacketFieldsTest, SetProtocolWritesTheFieldGetProtocolReads) {
    // v6ext: hop-by-hop (at 40), destination options (at 48, its next header names TCP), TCP at 56.
    AutoBuffer fragment = Packet("v6ext");
    fragment.Set8bitField(40, 44);  // the hop-by-hop header is followed by a fragment header
    AutoBuffer v4 = Packet("v4tcp");
    for (const auto& [name, packet] : std::vector<std::pair<std::string, AutoBuffer>>{
             {"v6ext", Packet("v6ext")}, {"v6 fragment", fragment}, {"v6tcp", Packet("v6tcp")}, {"v4tcp", v4}}) {
        AutoBuffer copy = packet;
        SetProtocol(copy, GetProtocol(copy));
        EXPECT_TRUE(copy == packet) << name;
    }
    AutoBuffer packet = Packet("v6ext");
    SetProtocol(packet, kProtoUDP);
    EXPECT_EQ(GetProtocol(packet), kProtoUDP);
    EXPECT_EQ(packet.Get8bitField(6), 0);  // the chain is kept
    EXPECT_EQ(packet.Get8bitField(40), 60);
    EXPECT_EQ(packet.Get8bitField(48), kProtoUDP);
    EXPECT_EQ(GetDataOffset(packet), 56u);
    SetProtocol(fragment, kProtoTCP);
    EXPECT_EQ(fragment.Get8bitField(40), kProtoTCP);
    EXPECT_EQ(GetProtocol(fragment), kProtoTCP);

    // A packet being built has no chain yet: the fixed header names the transport.
    AutoBuffer built(60);
    std::memset(built.Data(), 0, built.Size());
    SetVersion(built, 6);
    SetProtocol(built, kProtoTCP);
    EXPECT_EQ(built.Get8bitField(6), kProtoTCP);
    EXPECT_EQ(GetProtocol(built), kProtoTCP);
    EXPECT_EQ(GetDataOffset(built), 40u);
}

TEST(PacketTraceTest, LinesNameTheUnitsSource) {
    test::TraceCapture trace;
    AutoBuffer v5(40);
    std::memset(v5.Data(), 0, v5.Size());
    SetVersion(v5, 5);
    EXPECT_FALSE(GetSourceIp(v5).IsValid());                                       // "Invalid packet type"
    SetTTL(v5, 1);                                                                 // "Unrecognized protocol version 5"
    EXPECT_EQ(GetTcpSourcePort(AutoBuffer(Packet("v4tcp").Data(), 21), true), 0);  // "Malformed packet"
    EXPECT_EQ(GetNextOptionOffset(v5, 0), 0u);
    const auto lines = trace.Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(trace.Count("Invalid packet type"), 1u);
    EXPECT_EQ(trace.Count("Unrecognized protocol version 5"), 1u);
    EXPECT_GE(trace.Count("Malformed packet of 21 bytes"), 1u);
    for (const auto& line : lines) EXPECT_NE(line.find(" (protocol-analysis : "), std::string::npos) << line;
}

}  // namespace
}  // namespace veyra::util::IP
