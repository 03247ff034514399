// The packet NAT of the tunnel and the replay window of received data packet ids.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <vector>

#include "tests/veyra_us/openvpn-comm/NatTestPackets.h"
#include "util/packet_us/PacketHeaders.h"
#include "veyra_us/openvpn-comm/PacketNatter.h"
#include "veyra_us/openvpn-comm/ReplayWindow.h"
#include "veyra_us/openvpn-comm/TunnelTestSupport.h"

namespace veyra::openvpncomm {
namespace {

using util::AutoBuffer;
using util::IP::IpAddr_t;

// Sends small IPv4 packets through a PacketNatter and checks the rewritten addresses, ports and
// checksums. A reply is built from the packet as the natter left it, so the outbound call has to
// come first: it creates the mapping and supplies the endpoints that the reply swaps. The natter
// edits the buffer in place and returns an error code, so a false result means success. The last
// test feeds ids to one ReplayWindow, where each answer depends on the ids before it.
IpAddr_t Addr(const char* text) { return IpAddr_t(boost::asio::ip::make_address(text)); }

// An IPv4 packet of the protocol (6 TCP, 17 UDP, 1 ICMP) with valid checksums.
AutoBuffer Packet(uint8_t protocol, const char* source, uint16_t sourcePort, const char* destination,
                  uint16_t destinationPort) {
    return test::NatTestPacket(protocol, source, sourcePort, destination, destinationPort);
}

// The reply the far end sends to a packet as it left the tunnel.
AutoBuffer Reply(uint8_t protocol, const AutoBuffer& sent) {
    // Endpoints are read from the rewritten packet, so the reply follows whatever address and port
    // the natter chose. The TCP port getters also serve UDP, since both headers start with the two
    // ports.
    const auto source = util::IP::IpAddrToString(util::IP::GetDestinationIp(sent));
    const auto destination = util::IP::IpAddrToString(util::IP::GetSourceIp(sent));
    return Packet(protocol, source.c_str(), util::IP::GetTcpDestinationPort(sent, true), destination.c_str(),
                  util::IP::GetTcpSourcePort(sent, true));
}

using test::ChecksumsValid;

// Time moves only when a test changes `now`, so expiry can be tested without sleeping. The clock
// is shared with the natter's lambda, which reads the new value on its next call.
struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
};

TEST(PacketNatterTest, OutboundTakesTheNatAddressAndTheReplyGetsTheClientBack) {
    for (uint8_t protocol : {uint8_t{6}, uint8_t{17}}) {
        SCOPED_TRACE(protocol);
        PacketNatter natter;
        natter.SetNatAddress(Addr("10.8.0.2"));
        auto out = Packet(protocol, "192.168.1.5", 5353, "203.0.113.9", 53);
        // A default IpAddr_t asks for no redirection, so only the source side is rewritten.
        ASSERT_FALSE(natter.NatOutgoingPacket(out, IpAddr_t()));
        EXPECT_EQ(util::IP::IpAddrToString(util::IP::GetSourceIp(out)), "10.8.0.2");
        EXPECT_EQ(util::IP::GetTcpSourcePort(out, true), 5353);
        EXPECT_TRUE(ChecksumsValid(out));
        auto in = Reply(protocol, out);
        ASSERT_FALSE(natter.NatIncomingPacket(in));
        EXPECT_EQ(util::IP::IpAddrToString(util::IP::GetDestinationIp(in)), "192.168.1.5");
        EXPECT_EQ(util::IP::IpAddrToString(util::IP::GetSourceIp(in)), "203.0.113.9");
        EXPECT_TRUE(ChecksumsValid(in));
    }
}

TEST(PacketNatterTest, TwoFlowsWithOneSourcePortKeepTheirOwnReplies) {
    PacketNatter natter;
    natter.SetNatAddress(Addr("10.8.0.2"));
    auto first = Packet(17, "192.168.1.5", 4000, "203.0.113.9", 53);
    // Same source port but another client and server. After translation both flows share the NAT
    // address, so the natter must still tell their replies apart.
    auto second = Packet(17, "192.168.1.77", 4000, "198.51.100.1", 53);
    ASSERT_FALSE(natter.NatOutgoingPacket(first, IpAddr_t()));
    ASSERT_FALSE(natter.NatOutgoingPacket(second, IpAddr_t()));
    EXPECT_EQ(natter.UdpEntries(), 2u);
    auto firstReply = Reply(17, first);
    ASSERT_FALSE(natter.NatIncomingPacket(firstReply));
    EXPECT_EQ(util::IP::IpAddrToString(util::IP::GetDestinationIp(firstReply)), "192.168.1.5");
    auto secondReply = Reply(17, second);
    ASSERT_FALSE(natter.NatIncomingPacket(secondReply));
    EXPECT_EQ(util::IP::IpAddrToString(util::IP::GetDestinationIp(secondReply)), "192.168.1.77");
}

TEST(PacketNatterTest, UnknownFlowsAndOtherProtocolsLeaveThePacketUnchanged) {
    PacketNatter natter;
    natter.SetNatAddress(Addr("10.8.0.2"));
    auto stray = Packet(6, "203.0.113.9", 443, "10.8.0.2", 5555);
    const AutoBuffer before(stray.Data(), stray.Size());
    // No outbound packet opened this flow, so there is no client to deliver to. The copy taken
    // above shows that the refusal happens before a byte is changed.
    EXPECT_EQ(natter.NatIncomingPacket(stray), boost::system::errc::invalid_argument);
    EXPECT_TRUE(std::equal(before.Data(), before.Data() + before.Size(), stray.Data()));
    auto icmp = Packet(1, "192.168.1.5", 0, "203.0.113.9", 0);
    const AutoBuffer icmpBefore(icmp.Data(), icmp.Size());
    EXPECT_EQ(natter.NatOutgoingPacket(icmp, IpAddr_t()), boost::system::errc::protocol_not_supported);
    EXPECT_EQ(natter.NatIncomingPacket(icmp), boost::system::errc::protocol_not_supported);
    EXPECT_TRUE(std::equal(icmpBefore.Data(), icmpBefore.Data() + icmpBefore.Size(), icmp.Data()));
    // 22 bytes hold the 20-byte IP header and just two bytes of TCP, so the destination port is
    // cut off and the call has to return an error.
    AutoBuffer truncated(before.Data(), 22);
    EXPECT_TRUE(natter.NatOutgoingPacket(truncated, IpAddr_t()));
}

TEST(PacketNatterTest, ARedirectedFlowGoesToPort80AndItsReplyLooksLikeTheRealServer) {
    PacketNatter natter;
    natter.SetNatAddress(Addr("10.8.0.2"));
    auto out = Packet(6, "192.168.1.5", 50000, "203.0.113.9", 443);
    ASSERT_FALSE(natter.NatOutgoingPacket(out, Addr("198.51.100.80")));
    EXPECT_EQ(util::IP::IpAddrToString(util::IP::GetDestinationIp(out)), "198.51.100.80");
    EXPECT_EQ(util::IP::GetTcpDestinationPort(out, true), 80);
    auto in = Reply(6, out);
    ASSERT_FALSE(natter.NatIncomingPacket(in));
    EXPECT_EQ(util::IP::IpAddrToString(util::IP::GetSourceIp(in)), "203.0.113.9");
    EXPECT_EQ(util::IP::GetTcpSourcePort(in, true), 443);
    EXPECT_EQ(util::IP::IpAddrToString(util::IP::GetDestinationIp(in)), "192.168.1.5");
    EXPECT_TRUE(ChecksumsValid(in));
}

TEST(PacketNatterTest, IdleMappingsExpire) {
    auto clock = std::make_shared<FakeClock>();
    PacketNatter natter([clock] { return clock->now; });
    natter.SetNatAddress(Addr("10.8.0.2"));
    auto out = Packet(17, "192.168.1.5", 5353, "203.0.113.9", 53);
    ASSERT_FALSE(natter.NatOutgoingPacket(out, IpAddr_t()));
    // One second past the limit, so the mapping has expired however the exact boundary is treated.
    clock->now += PacketNatter::kUdpIdleLimit + std::chrono::seconds(1);
    auto late = Reply(17, out);
    EXPECT_TRUE(natter.NatIncomingPacket(late));
    auto other = Packet(17, "192.168.1.5", 6000, "203.0.113.9", 53);
    ASSERT_FALSE(natter.NatOutgoingPacket(other, IpAddr_t()));  // sweeps the expired entry
    EXPECT_EQ(natter.UdpEntries(), 1u);
}

TEST(ReplayWindowTest, EachIdOnceAndNothingOlderThanTheWindow) {
    openvpn::ReplayWindow window;
    struct Step {
        uint32_t id;
        bool accepted;
    };
    // The steps show a window of 128 ids ending at the highest one accepted. After 200, id 73 is
    // 127 behind and passes, while 72 is 128 behind and fails; after 1000 the same edge lies
    // between 873 and 872. Ids may arrive out of order, as 2 does after 3, but a repeat is refused
    // and so is id 0.
    const std::vector<Step> steps = {{0, false},  {1, true},    {1, false},   {3, true},   {2, true},
                                     {2, false},  {200, true},  {73, true},   {72, false}, {73, false},
                                     {199, true}, {1000, true}, {872, false}, {873, true}, {1000, false}};
    for (const auto& step : steps) EXPECT_EQ(window.Accept(step.id), step.accepted) << step.id;
}

}  // namespace
}  // namespace veyra::openvpncomm
