// Header field access and checksum updates run for every packet: they must not allocate. This
// binary counts the calling thread's allocations (tests/support).
#include <gtest/gtest.h>

#include "support/AllocationCounter.h"
#include "util/packet_us/PacketHeaders.h"

namespace veyra::util::IP {
namespace {

// The IPv4 packet is 20 + 32 + 100 = 152 bytes and the IPv6 one 40 + 32 + 100 = 172, with t as the
// start of the TCP header.
AutoBuffer TcpPacket(bool v6) {
    const uint32_t t = v6 ? 40 : 20;
    AutoBuffer packet(t + 32 + 100);
    std::memset(packet.Data(), 0, packet.Size());
    SetVersion(packet, v6 ? 6 : 4);
    if (!v6) SetHeaderLength(packet, 20);
    SetProtocol(packet, kProtoTCP);
    SetLengthToBufferSize(packet);
    // Data offset counts 32-bit words: 8 gives 32 bytes, the 20 fixed ones and the 12 option bytes
    // set below, which are two NOPs and a 10-byte SACK with edges 100 and 200.
    packet.Set4bitField(t + 12, true, 8);
    const uint8_t options[] = {1, 1, 5, 10, 0, 0, 0, 100, 0, 0, 0, 200};
    packet.SetData(t + 20, options, sizeof options);
    return packet;
}

TEST(PacketAllocationTest, FieldAccessAndChecksumsAllocateNothing) {
    for (bool v6 : {false, true}) {
        AutoBuffer packet = TcpPacket(v6);
        const IpAddr_t source = v6 ? IpAddr_t(boost::asio::ip::make_address("2001:db8::1"))
                                   : IpAddr_t(boost::asio::ip::make_address("10.0.0.1"));
        // Created only after the packet and the address exist, so that building them is not
        // counted.
        test::AllocationCounter counter;
        uint64_t sum = 0;
        for (int i = 0; i < 100; ++i) {
            sum += GetIpVersion(packet) + GetProtocol(packet) + GetDataOffset(packet) + GetTotalLength(packet);
            sum += GetSourceIp(packet).version + GetDestinationIp(packet).version;
            sum += GetDestinationPort(packet, true) + GetTcpSourcePort(packet, true);
            sum += GetTcpSequenceNumber(packet, true) + GetTcpAckNumber(packet, true) + GetTcpFlags(packet);
            sum += GetTcpPayloadOffset(packet) + FindTcpOption(packet, kTcpOptionSack);
            SetSourceIp(packet, source);
            SetDestinationIp(packet, source);
            SetTcpSourcePort(packet, static_cast<uint16_t>(i));
            SetTcpDestinationPort(packet, 443);
            SetTcpSequenceNumber(packet, static_cast<uint32_t>(i) * 1000);
            SetTcpAckNumber(packet, 5);
            SetTcpFlags(packet, 0x10);
            SetTcpWindow(packet, 1024);
            SetTTL(packet, 64);
            SackBlocks sack;
            EXPECT_TRUE(GetSack(packet, sack));
            // Each pass reads back what the last one wrote, so the left edge climbs from 100 to
            // 200 over the 100 passes.
            sack.blocks[0].left += 1;
            EXPECT_TRUE(ReplaceSack(packet, sack));
            EXPECT_TRUE(UpdateIpHeaderChecksum(packet));
            EXPECT_TRUE(CalcProtocolChecksum(packet));
            EXPECT_TRUE(UpdateTcpChecksum(packet));
        }
        // Read before the checks below, whose failure messages would allocate themselves.
        const long allocations = counter.Count();
        EXPECT_EQ(allocations, 0) << (v6 ? "IPv6" : "IPv4");
        // Using the sum keeps the reads above from being dropped as unused work.
        EXPECT_GT(sum, 0u);
    }
}

// The control for the test above: a count of zero means something only if the counter does notice
// a known allocation.
TEST(PacketAllocationTest, CounterSeesAllocations) {
    const AutoBuffer packet = TcpPacket(false);
    test::AllocationCounter counter;
    AutoBuffer payload;
    ASSERT_TRUE(GetTcpPayload(packet, payload));
    EXPECT_GT(counter.Count(), 0);  // the copy of the payload is the one allocation allowed
}

}  // namespace
}  // namespace veyra::util::IP
