// The MSS clamp: a full TCP segment of a clamped connection seals into a datagram that fits the link,
// the checksum stays right wherever the option sits, and other packets are left alone.

#include <gtest/gtest.h>

#include <vector>

#include "tests/veyra_us/openvpn-comm/NatTestPackets.h"
#include "util/packet_us/PacketHeaders.h"
#include "veyra_us/openvpn-comm/MssClamp.h"

namespace veyra::openvpn {
namespace {

// The data frame of the tunnel's cipher (opcode and HMAC, IV, packet id and padded CBC blocks).
uint32_t CbcFrame(uint32_t n) { return 1 + 20 + 16 + ((4 + n) / 16 + 1) * 16; }

TEST(MssClampTest, TheLargestInnerPacketSealsIntoTheLink) {
    struct Case {
        uint32_t linkMtu, outerIp, expected;
    } cases[] = {{1500, 20, 1419}, {1500, 40, 1403}, {1400, 20, 1323}, {9000, 20, 8923}, {60, 20, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linkMtu);
        const uint32_t largest = LargestInnerPacketForLink(c.linkMtu, c.outerIp, CbcFrame);
        EXPECT_EQ(largest, c.expected);
        if (largest == 0) continue;
        EXPECT_LE(c.outerIp + 8 + CbcFrame(largest), c.linkMtu);
        EXPECT_GT(c.outerIp + 8 + CbcFrame(largest + 1), c.linkMtu);
    }
    // The datapod's 1,443-byte packets sealed for a 1,500-byte link are what the clamp avoids.
    EXPECT_EQ(20 + 8 + CbcFrame(1443), 1521u);
}

// A TCP packet with the given flags and options (padded to whole words), checksums right.
util::AutoBuffer TcpWithOptions(uint8_t flags, const std::vector<uint8_t>& options) {
    util::AutoBuffer base = test::NatTestPacket(6, "10.4.0.102", 40000, "192.0.2.7", 443, 0);
    std::vector<uint8_t> bytes(base.Data(), base.Data() + base.Size());
    std::vector<uint8_t> padded = options;
    while (padded.size() % 4) padded.push_back(0);
    bytes.insert(bytes.begin() + 40, padded.begin(), padded.end());
    bytes[2] = static_cast<uint8_t>(bytes.size() >> 8);
    bytes[3] = static_cast<uint8_t>(bytes.size());
    bytes[32] = static_cast<uint8_t>(((20 + padded.size()) / 4) << 4);
    bytes[33] = flags;
    util::AutoBuffer packet(bytes.data(), static_cast<uint32_t>(bytes.size()));
    util::IP::UpdateIpHeaderChecksum(packet);
    util::IP::UpdateTcpChecksum(packet);
    return packet;
}

uint16_t MssAt(const util::AutoBuffer& packet, std::size_t optionOffset) {
    const uint8_t* at = packet.Data() + 40 + optionOffset + 2;
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

TEST(MssClampTest, SynsAreLoweredWithTheirChecksumRightAndOthersLeftAlone) {
    const uint32_t limit = 1419;  // an MSS of 1,379 for IPv4
    struct Case {
        const char* name;
        uint8_t flags;
        std::vector<uint8_t> options;
        std::size_t mssOffset;
        bool clamped;
        uint16_t mss;
    } cases[] = {
        {"SYN, MSS first", 0x02, {2, 4, 0x05, 0xb4}, 0, true, 1379},
        {"SYN-ACK, MSS first", 0x12, {2, 4, 0x05, 0xb4}, 0, true, 1379},
        {"SYN, MSS after one NOP (odd offset)", 0x02, {1, 2, 4, 0x05, 0xb4}, 1, true, 1379},
        {"SYN, MSS after window scale and NOPs", 0x02, {1, 1, 3, 3, 7, 2, 4, 0x20, 0x00}, 5, true, 1379},
        {"SYN, MSS already small", 0x02, {2, 4, 0x05, 0x00}, 0, false, 1280},
        {"SYN, MSS exactly the limit", 0x02, {2, 4, 0x05, 0x63}, 0, false, 1379},
        {"ACK with an MSS-like option", 0x10, {2, 4, 0x05, 0xb4}, 0, false, 1460},
        {"SYN with a broken option length", 0x02, {8, 0, 2, 4, 0x05, 0xb4}, 2, false, 1460},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        util::AutoBuffer packet = TcpWithOptions(c.flags, c.options);
        ASSERT_TRUE(test::ChecksumsValid(packet));
        EXPECT_EQ(ClampTcpMss(packet.Data(), packet.Size(), limit), c.clamped);
        EXPECT_EQ(MssAt(packet, c.mssOffset), c.mss);
        EXPECT_TRUE(test::ChecksumsValid(packet));
    }
}

TEST(MssClampTest, ShortFragmentedAndNonTcpPacketsAreLeftAsTheyAre) {
    util::AutoBuffer syn = TcpWithOptions(0x02, {2, 4, 0x05, 0xb4});
    // Cut inside the options: the option is not read past the end.
    EXPECT_FALSE(ClampTcpMss(syn.Data(), 42, 1419));
    // A later fragment carries no TCP header.
    util::AutoBuffer fragment = TcpWithOptions(0x02, {2, 4, 0x05, 0xb4});
    fragment.Data()[6] = 0x00;
    fragment.Data()[7] = 0x10;
    EXPECT_FALSE(ClampTcpMss(fragment.Data(), fragment.Size(), 1419));
    util::AutoBuffer udp = test::NatTestPacket(17, "10.4.0.102", 40000, "192.0.2.7", 443, 40);
    const std::vector<uint8_t> before(udp.Data(), udp.Data() + udp.Size());
    EXPECT_FALSE(ClampTcpMss(udp.Data(), udp.Size(), 100));
    EXPECT_EQ(std::vector<uint8_t>(udp.Data(), udp.Data() + udp.Size()), before);
}

TEST(MssClampTest, AnIpv6SynLeavesRoomForItsLargerHeader) {
    std::vector<uint8_t> p(40 + 24, 0);
    p[0] = 0x60;
    p[5] = 24;
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd;
    p[39] = 1;
    p[24] = 0xfd;
    p[23] = 2;
    p[40 + 12] = 6 << 4;
    p[40 + 13] = 0x02;
    p[40 + 20] = 2;
    p[40 + 21] = 4;
    p[40 + 22] = 0x05;
    p[40 + 23] = 0xa0;  // 1,440
    // A checksum that the update must keep consistent: compare against a fresh sum of the words.
    auto sum = [](const std::vector<uint8_t>& bytes) {
        uint32_t total = 0;
        for (std::size_t i = 8; i < 40; i += 2) total += static_cast<uint32_t>((bytes[i] << 8) | bytes[i + 1]);
        total += 6 + 24;
        for (std::size_t i = 40; i < bytes.size(); i += 2)
            total += static_cast<uint32_t>((bytes[i] << 8) | bytes[i + 1]);
        while (total >> 16) total = (total & 0xffff) + (total >> 16);
        return static_cast<uint16_t>(total);
    };
    const uint16_t checksum = static_cast<uint16_t>(~sum(p));
    p[40 + 16] = static_cast<uint8_t>(checksum >> 8);
    p[40 + 17] = static_cast<uint8_t>(checksum);
    ASSERT_EQ(sum(p), 0xffff);
    EXPECT_TRUE(ClampTcpMss(p.data(), p.size(), 1403));
    EXPECT_EQ((p[40 + 22] << 8) | p[40 + 23], 1403 - 60);
    EXPECT_EQ(sum(p), 0xffff);
}

}  // namespace
}  // namespace veyra::openvpn
