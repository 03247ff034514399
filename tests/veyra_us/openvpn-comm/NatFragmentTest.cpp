// The packet NAT with IPv4 fragments and with more flows than its tables hold, and the ICMP answer
// to a packet larger than the tunnel's MTU.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "util/packet_us/PacketHeaders.h"
#include "veyra_us/openvpn-comm/PacketNatter.h"
#include "veyra_us/openvpn-comm/PacketTooBig.h"
#include "veyra_us/openvpn-comm/TunnelTestSupport.h"

namespace veyra::openvpncomm {
namespace {

using util::AutoBuffer;
using util::IP::IpAddr_t;
using Bytes = std::vector<uint8_t>;

// Builds UDP datagrams by hand, cuts them into IPv4 fragments, runs these through a PacketNatter
// and puts them together again as a receiver would. Checksums are computed here with Sum and Fold
// instead of the packet utilities, so the natter's results are checked independently; only the
// fragments' initial header checksums come from those utilities. Further tests fill a natter far
// beyond a small table limit to see which flows survive, and check the ICMP answers of
// BuildPacketTooBig byte by byte with the same helpers.
IpAddr_t FragmentAddr(const char* text) { return IpAddr_t(boost::asio::ip::make_address(text)); }

// Adds big-endian 16-bit words without folding, so a result can be passed back in as `sum` to
// continue over another block. The earlier block must have an even length, as the pseudo-headers
// here do; an odd last byte counts as the high half of a word padded with zero.
uint32_t Sum(const uint8_t* data, size_t length, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
    if (length & 1) sum += static_cast<uint32_t>(data[length - 1] << 8);
    return sum;
}

// Adds the carries back until 16 bits remain, then inverts. Over data that already contains its
// correct checksum the words add up to 0xffff, so the result is 0; the validity checks below rely
// on this. For example, 0x1fffe folds to 0xffff and returns 0.
uint16_t Fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// A UDP datagram (header and payload, checksum over the IPv4 pseudo-header filled in).
Bytes Datagram(const char* source, uint16_t sourcePort, const char* destination, uint16_t destinationPort,
               size_t payloadSize) {
    Bytes udp(8 + payloadSize);
    udp[0] = static_cast<uint8_t>(sourcePort >> 8);
    udp[1] = static_cast<uint8_t>(sourcePort);
    udp[2] = static_cast<uint8_t>(destinationPort >> 8);
    udp[3] = static_cast<uint8_t>(destinationPort);
    udp[4] = static_cast<uint8_t>(udp.size() >> 8);
    udp[5] = static_cast<uint8_t>(udp.size());
    // Payload bytes that look like ports and checksums where a later fragment starts.
    for (size_t i = 8; i < udp.size(); ++i) udp[i] = static_cast<uint8_t>(i * 7 + 3);
    // The pseudo-header holds source, destination, a zero byte, protocol 17 and the UDP length. It
    // is summed but not sent, and it ties the UDP checksum to the IP addresses, which is why a NAT
    // has to adjust that checksum.
    uint8_t pseudo[12] = {};
    ::inet_pton(AF_INET, source, pseudo);
    ::inet_pton(AF_INET, destination, pseudo + 4);
    pseudo[9] = 17;
    pseudo[10] = static_cast<uint8_t>(udp.size() >> 8);
    pseudo[11] = static_cast<uint8_t>(udp.size());
    // The checksum bytes are still zero at this point, as the calculation requires.
    const uint16_t sum = Fold(Sum(udp.data(), udp.size(), Sum(pseudo, 12)));
    udp[6] = static_cast<uint8_t>(sum >> 8);
    udp[7] = static_cast<uint8_t>(sum);
    return udp;
}

// The datagram cut into IPv4 fragments of at most `mtu` bytes, as a sender's stack does.
std::vector<AutoBuffer> Fragments(const Bytes& udp, const char* source, const char* destination, uint16_t id,
                                  size_t mtu = 1500) {
    // Fragment offsets count units of 8 bytes, so each piece but the last must be a multiple of 8.
    // An MTU of 1500 gives 1480; a 3000-byte payload makes a 3008-byte datagram, cut into 1480,
    // 1480 and 48.
    const size_t step = (mtu - 20) / 8 * 8;
    std::vector<AutoBuffer> result;
    for (size_t offset = 0; offset < udp.size(); offset += step) {
        const size_t length = std::min(step, udp.size() - offset);
        Bytes p(20 + length, 0);
        p[0] = 0x45;
        p[2] = static_cast<uint8_t>(p.size() >> 8);
        p[3] = static_cast<uint8_t>(p.size());
        p[4] = static_cast<uint8_t>(id >> 8);
        p[5] = static_cast<uint8_t>(id);
        // The low 13 bits carry the offset in 8-byte units, and 0x2000 says that more fragments
        // follow. With 3008 bytes the three fields are 0x2000, 0x20b9 (1480 / 8 = 185) and 0x0172
        // (2960 / 8 = 370, no flag).
        const uint16_t field = static_cast<uint16_t>((offset / 8) | (offset + length < udp.size() ? 0x2000 : 0));
        p[6] = static_cast<uint8_t>(field >> 8);
        p[7] = static_cast<uint8_t>(field);
        p[8] = 64;
        p[9] = 17;
        ::inet_pton(AF_INET, source, &p[12]);
        ::inet_pton(AF_INET, destination, &p[16]);
        std::copy(udp.begin() + static_cast<long>(offset), udp.begin() + static_cast<long>(offset + length),
                  p.begin() + 20);
        AutoBuffer packet(p.data(), static_cast<uint32_t>(p.size()));
        util::IP::UpdateIpHeaderChecksum(packet);
        result.push_back(std::move(packet));
    }
    return result;
}

std::string Text(const uint8_t* address) {
    char text[INET_ADDRSTRLEN];
    // The returned std::string copies the characters before the local buffer goes away.
    return ::inet_ntop(AF_INET, address, text, sizeof text);
}

struct Reassembled {
    std::string source, destination;
    Bytes udp;
    // Also cleared when the fragments disagree on source or destination, since a receiver would
    // not join those into one datagram.
    bool headersValid = true;
};

// What the receiver's stack makes of the fragments: every header checksum valid, one source and
// destination, the datagram in offset order.
Reassembled Reassemble(const std::vector<AutoBuffer>& fragments) {
    Reassembled r;
    std::vector<std::pair<size_t, Bytes>> pieces;
    for (const auto& f : fragments) {
        const uint8_t* p = f.Data();
        if (Fold(Sum(p, 20)) != 0) r.headersValid = false;
        const std::string source = Text(p + 12), destination = Text(p + 16);
        if (r.source.empty()) r.source = source, r.destination = destination;
        if (source != r.source || destination != r.destination) r.headersValid = false;
        // The mask drops the flag bits, and the factor 8 turns the field back into bytes.
        const size_t offset = static_cast<size_t>(((p[6] << 8) | p[7]) & 0x1fff) * 8;
        pieces.emplace_back(offset, Bytes(p + 20, p + f.Size()));
    }
    std::sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& piece : pieces) r.udp.insert(r.udp.end(), piece.second.begin(), piece.second.end());
    return r;
}

// Uses the addresses found in the reassembled headers, so after translation it holds only if the
// UDP checksum was adjusted to the new address.
bool UdpChecksumValid(const Reassembled& r) {
    uint8_t pseudo[12] = {};
    ::inet_pton(AF_INET, r.source.c_str(), pseudo);
    ::inet_pton(AF_INET, r.destination.c_str(), pseudo + 4);
    pseudo[9] = 17;
    pseudo[10] = static_cast<uint8_t>(r.udp.size() >> 8);
    pseudo[11] = static_cast<uint8_t>(r.udp.size());
    return Fold(Sum(r.udp.data(), r.udp.size(), Sum(pseudo, 12))) == 0;
}

// Skips the 8-byte UDP header, whose ports and checksum a NAT may change, so that the rest can be
// compared byte for byte. The datagram must be at least 8 bytes long.
Bytes PayloadOf(const Bytes& udp) { return Bytes(udp.begin() + 8, udp.end()); }

struct FragmentCase {
    size_t payload;
    bool firstFragmentLast;  // the first fragment comes after the others
};

class NatFragmentTest : public ::testing::TestWithParam<FragmentCase> {};

TEST_P(NatFragmentTest, LargeDatagramsCrossTheNatBothWaysWithTheirChecksumsIntact) {
    const auto& param = GetParam();
    PacketNatter natter;
    natter.SetNatAddress(FragmentAddr("10.8.0.2"));
    const size_t mappingsBefore = natter.UdpEntries();

    // Outbound: the client's datagram to the resolver, in fragments.
    const Bytes request = Datagram("192.168.1.5", 40000, "203.0.113.9", 53, param.payload);
    auto out = Fragments(request, "192.168.1.5", "203.0.113.9", 0x1234);
    ASSERT_GT(out.size(), 1u);
    // The first fragment goes first here, so the ports are known before the fragments without
    // ports arrive.
    for (auto& fragment : out) ASSERT_FALSE(natter.NatOutgoingPacket(fragment, IpAddr_t()));
    const auto sent = Reassemble(out);
    EXPECT_TRUE(sent.headersValid);
    EXPECT_EQ(sent.source, "10.8.0.2");
    EXPECT_EQ(sent.destination, "203.0.113.9");
    EXPECT_TRUE(UdpChecksumValid(sent));
    EXPECT_EQ(PayloadOf(sent.udp), PayloadOf(request)) << "payload bytes were rewritten";
    // Only the first fragment made a mapping: later ones carry no ports.
    EXPECT_EQ(natter.UdpEntries(), mappingsBefore + 1);

    // Inbound: the resolver's large answer to the NAT address, in fragments.
    const Bytes answer = Datagram("203.0.113.9", 53, "10.8.0.2", 40000, param.payload + 1000);
    auto in = Fragments(answer, "203.0.113.9", "10.8.0.2", 0x4321);
    // Moves the first fragment to the end, so the others reach the natter before the one that
    // carries the ports. Each call must still succeed, and each fragment must end up with the
    // client's address.
    if (param.firstFragmentLast) std::rotate(in.begin(), in.begin() + 1, in.end());
    for (auto& fragment : in) EXPECT_FALSE(natter.NatIncomingPacket(fragment));
    const auto received = Reassemble(in);
    EXPECT_TRUE(received.headersValid);
    EXPECT_EQ(received.source, "203.0.113.9");
    EXPECT_EQ(received.destination, "192.168.1.5");
    EXPECT_TRUE(UdpChecksumValid(received));
    EXPECT_EQ(PayloadOf(received.udp), PayloadOf(answer));
}

INSTANTIATE_TEST_SUITE_P(Sizes, NatFragmentTest,
                         ::testing::Values(FragmentCase{3000, false}, FragmentCase{8000, false},
                                           FragmentCase{8000, true}),
                         [](const auto& info) {
                             // Test names must be unique within the suite; the suffix separates
                             // the two cases of 8000 bytes.
                             return std::to_string(info.param.payload) +
                                    (info.param.firstFragmentLast ? "Reordered" : "");
                         });

TEST(NatFragmentTest, AFirstFragmentWithoutUdpChecksumKeepsNone) {
    PacketNatter natter;
    natter.SetNatAddress(FragmentAddr("10.8.0.2"));
    Bytes request = Datagram("192.168.1.5", 40001, "203.0.113.9", 53, 3000);
    // In UDP over IPv4 a zero checksum means that none was sent. Adjusting it for the new address
    // would yield a nonzero value that the receiver would then verify and reject.
    request[6] = request[7] = 0;
    auto out = Fragments(request, "192.168.1.5", "203.0.113.9", 7);
    for (auto& fragment : out) ASSERT_FALSE(natter.NatOutgoingPacket(fragment, IpAddr_t()));
    // Bytes 26 and 27 are the UDP checksum: 20 bytes of IP header plus offset 6.
    EXPECT_EQ(out.front().Data()[26], 0);
    EXPECT_EQ(out.front().Data()[27], 0);
}

TEST(NatBoundTest, TablesKeepTheirBoundAndGiveUpTheLeastRecentlyUsedFlow) {
    // The limit of 100 entries is small enough for the 1001 flows below to overflow the table many
    // times.
    PacketNatter natter(PacketNatter::Clock{}, 100);
    natter.SetNatAddress(FragmentAddr("10.8.0.2"));
    const auto send = [&](uint16_t port, const char* destination) {
        Bytes udp = Datagram("192.168.1.5", port, destination, 53, 4);
        auto packet = Fragments(udp, "192.168.1.5", destination, 1).front();
        EXPECT_FALSE(natter.NatOutgoingPacket(packet, IpAddr_t()));
    };
    // True when the natter still finds a client for the port. The reply goes to the port the
    // client used, so this also depends on source ports being kept.
    const auto replyMaps = [&](uint16_t port, const char* from) {
        Bytes udp = Datagram(from, 53, "10.8.0.2", port, 4);
        auto packet = Fragments(udp, from, "10.8.0.2", 2).front();
        return !natter.NatIncomingPacket(packet);
    };
    send(1000, "203.0.113.1");  // a flow that stays busy
    for (uint16_t port = 2000; port < 3000; ++port) {
        send(port, port % 2 ? "203.0.113.2" : "203.0.113.3");
        // Refreshes the busy flow after every 50 new ones, half the table's limit, so it is never
        // the least recently used entry when room is needed.
        if (port % 50 == 0) send(1000, "203.0.113.1");
    }
    EXPECT_EQ(natter.UdpEntries(), 100u);
    // 1001 distinct flows were opened and 100 entries remain, so at least 901 had to be given up.
    EXPECT_GE(natter.Evictions(), 900u);
    EXPECT_TRUE(replyMaps(1000, "203.0.113.1")) << "the busy flow lost its mapping";
    EXPECT_TRUE(replyMaps(2999, "203.0.113.2"));
    EXPECT_FALSE(replyMaps(2000, "203.0.113.3")) << "the oldest idle flow kept its mapping";
}

// An IPv4 TCP or UDP packet of `size` bytes with DF set.
AutoBuffer Ipv4Packet(size_t size, uint8_t protocol = 6) {
    // The filler also stays in the header checksum field, so these tests do not depend on a valid
    // checksum in the packet being answered.
    Bytes p(size, 0xab);
    p[0] = 0x45;
    p[1] = 0;
    p[2] = static_cast<uint8_t>(size >> 8);
    p[3] = static_cast<uint8_t>(size);
    p[6] = 0x40;
    p[7] = 0;
    p[8] = 64;
    p[9] = protocol;
    ::inet_pton(AF_INET, "10.4.0.102", &p[12]);
    ::inet_pton(AF_INET, "198.51.100.7", &p[16]);
    return AutoBuffer(p.data(), static_cast<uint32_t>(p.size()));
}

TEST(PacketTooBigTest, AnswersAnOversizedIpv4PacketWithFragmentationNeededAndTheMtu) {
    const AutoBuffer packet = Ipv4Packet(1500);
    AutoBuffer answer;
    ASSERT_TRUE(openvpn::BuildPacketTooBig(packet, 1441, answer));
    const uint8_t* a = answer.Data();
    // The answer is cut to 576 bytes: 20 of IP header, 8 of ICMP header and 548 quoted from the
    // packet.
    ASSERT_EQ(answer.Size(), 576u);
    EXPECT_EQ(a[0], 0x45);
    EXPECT_EQ(a[9], 1);
    // Source and destination are swapped, so the answer goes to the sender and appears to come
    // from the host it was trying to reach.
    EXPECT_EQ(Text(a + 12), "198.51.100.7");
    EXPECT_EQ(Text(a + 16), "10.4.0.102");
    EXPECT_EQ(Fold(Sum(a, 20)), 0) << "IP header checksum";
    EXPECT_EQ(a[20], 3);
    EXPECT_EQ(a[21], 4);
    // Type 3, code 4 is "fragmentation needed and DF set". The MTU fills the last two bytes of the
    // 8-byte ICMP header, which path MTU discovery reads to choose a smaller size.
    EXPECT_EQ((a[26] << 8) | a[27], 1441);
    EXPECT_EQ(Fold(Sum(a + 20, answer.Size() - 20)), 0) << "ICMP checksum";
    EXPECT_TRUE(std::equal(a + 28, a + 48, packet.Data())) << "the offending header is quoted";
}

TEST(PacketTooBigTest, AnswersAnOversizedIpv6PacketWithPacketTooBig) {
    Bytes p(1500, 0xcd);
    p[0] = 0x60;
    // The IPv6 length field leaves out the fixed 40-byte header, unlike the IPv4 total length.
    p[4] = static_cast<uint8_t>((1500 - 40) >> 8);
    p[5] = static_cast<uint8_t>(1500 - 40);
    p[6] = 6;
    p[7] = 64;
    ::inet_pton(AF_INET6, "fd00::2", &p[8]);
    ::inet_pton(AF_INET6, "2001:db8::7", &p[24]);
    AutoBuffer answer;
    ASSERT_TRUE(openvpn::BuildPacketTooBig(AutoBuffer(p.data(), 1500), 1441, answer));
    const uint8_t* a = answer.Data();
    // 1280 is the smallest MTU an IPv6 link may have, so the answer fits without fragmentation: 40
    // bytes of IPv6 header, 8 of ICMPv6 and 1232 quoted.
    ASSERT_EQ(answer.Size(), 1280u);
    EXPECT_EQ(a[6], 58);
    EXPECT_TRUE(std::equal(a + 8, a + 24, p.data() + 24));
    EXPECT_TRUE(std::equal(a + 24, a + 40, p.data() + 8));
    EXPECT_EQ(a[40], 2);
    EXPECT_EQ((a[44] << 24) | (a[45] << 16) | (a[46] << 8) | a[47], 1441);
    const uint32_t length = answer.Size() - 40;
    // ICMPv6, unlike ICMP for IPv4, includes a pseudo-header in its checksum. The two addresses
    // lie next to each other, so one call sums all 32 bytes; the length and next header 58 are
    // added as plain numbers.
    uint32_t pseudo = Sum(a + 8, 32) + length + 58;
    EXPECT_EQ(Fold(Sum(a + 40, length, pseudo)), 0) << "ICMPv6 checksum";
}

TEST(PacketTooBigTest, LeavesIcmpErrorsAndLaterFragmentsUnanswered) {
    AutoBuffer answer;
    AutoBuffer icmpError = Ipv4Packet(1500, 1);
    // Byte 20 is the ICMP type, and 3 is itself an error message. Errors are not answered with
    // errors, or two hosts could keep replying to each other. The echo request below, type 8, is
    // answered, so the type decides and not the protocol.
    icmpError.Data()[20] = 3;
    EXPECT_FALSE(openvpn::BuildPacketTooBig(icmpError, 1441, answer));
    AutoBuffer echo = Ipv4Packet(1500, 1);
    echo.Data()[20] = 8;
    EXPECT_TRUE(openvpn::BuildPacketTooBig(echo, 1441, answer));
    AutoBuffer later = Ipv4Packet(1500, 17);
    // The field 0x00b9 is offset 185, or 1480 bytes into the datagram, with DF cleared. Such a
    // fragment has no ports by which the sender could match an error to a flow.
    later.Data()[6] = 0x00;
    later.Data()[7] = 0xb9;
    EXPECT_FALSE(openvpn::BuildPacketTooBig(later, 1441, answer));
    // Ten bytes cannot hold even an IPv4 header, so there is no sender to answer.
    EXPECT_FALSE(openvpn::BuildPacketTooBig(AutoBuffer(10), 1441, answer));
}

}  // namespace
}  // namespace veyra::openvpncomm
