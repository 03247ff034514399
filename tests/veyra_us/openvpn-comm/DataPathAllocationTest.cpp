// Every tunnelled packet is sealed on the way out and opened on the way in: neither may allocate.
// This binary counts the calling thread's allocations through operator new (tests/support) and,
// through OpenSSL's allocator hooks, the allocations the crypto library makes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/AllocationCounter.h"
#include "tests/veyra_us/openvpn-comm/NatTestPackets.h"
#include "util/crypto_us/PacketCrypto.h"
#include "util/packet_us/PacketHeaders.h"
#include "veyra_us/openvpn-comm/PacketContainer.h"
#include "veyra_us/openvpn-comm/PacketNatter.h"
#include "veyra_us/openvpn-comm/ReadBuffer.h"
#include "veyra_us/openvpn-comm/ReplayWindow.h"
#include "veyra_us/openvpn-comm/SharedKeys.h"

namespace {

// Has the signature that OpenSSL's hooks require; the unnamed arguments are the source file and
// line of the caller. It takes memory from malloc and not from operator new, so an allocation is
// not counted twice.
void* CountedMalloc(std::size_t size, const char*, int) {
    veyra::test::AllocationCounter::Note();
    return std::malloc(size);
}
// Counts every call, even one that could grow the block in place, so a buffer resized for each
// packet would show up.
void* CountedRealloc(void* p, std::size_t size, const char*, int) {
    veyra::test::AllocationCounter::Note();
    return std::realloc(p, size);
}
// Releases are not counted. The block has to go back to std::free because it came from
// std::malloc.
void CountedFree(void* p, const char*, int) { std::free(p); }

// Installed before anything in this binary uses OpenSSL: the hooks can only be set before its
// first allocation.
const bool g_hooksInstalled = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;

}  // namespace

namespace veyra::openvpn {
namespace {

using test::AllocationCounter;
using util::AutoBuffer;
using util::crypto::PacketCrypto;

// A tunnel's keys derived from a server key-method-2 message, as after a real key exchange.
std::unique_ptr<SharedKeys> NegotiatedKeys() {
    auto keys = std::make_unique<SharedKeys>(std::make_shared<util::AES128Cipher>());
    // Bytes 5 to 68 get the pattern below and the rest stay zero: 5 in front, 64 of key material
    // and 2 behind make 71.
    AutoBuffer server(71);
    std::memset(server.Data(), 0, server.Size());
    // The largest value is 63 * 3 = 189, so nothing wraps and all 64 bytes differ.
    for (int i = 0; i < 64; ++i) server.Set8bitField(5 + i, static_cast<uint8_t>(i * 3));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_FALSE(keys->PopulateKeys(server, 0x0102030405060708ULL, 0x1112131415161718ULL));
    return keys;
}

// The datapod's side of the same keys: it sends with what the tunnel receives with.
std::unique_ptr<PacketCrypto> PeerOf(const SharedKeys& keys) {
    auto peer = std::make_unique<PacketCrypto>();
    // In each pair the first key is for sending and the second for receiving, so the tunnel's
    // incoming key comes first. With a pair the wrong way round, the two sides would no longer
    // agree on the MAC or the plaintext.
    EXPECT_FALSE(peer->SetKeys(std::make_shared<veyra::util::AES128Cipher>(), keys.IncomingCipherKey().Data(),
                               keys.OutgoingCipherKey().Data(), keys.IncomingHmacKey().Data(),
                               keys.OutgoingHmacKey().Data(), 20));
    return peer;
}

// The size must be at least 1, since the first byte is written unconditionally. That byte reads as
// IPv4 with a 20-byte header; the rest is filler, so the packet suits only code that does not
// parse further.
std::vector<uint8_t> IpPacket(uint32_t size, uint8_t fill) {
    std::vector<uint8_t> packet(size, fill);
    packet[0] = 0x45;
    return packet;
}

// Gives the zero counts in the other tests their meaning: a counter that missed either kind of
// allocation would let them pass for nothing.
TEST(DataPathAllocationTest, TheCounterSeesOperatorNewAndOpenSsl) {
    ASSERT_TRUE(g_hooksInstalled) << "OpenSSL allocated before the hooks were set";
    long seen = 0;
    {
        AllocationCounter counter;
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        // Read inside the scope and checked after it, so that nothing the test macro allocates is
        // included.
        seen = counter.Count();
        EVP_CIPHER_CTX_free(context);
    }
    EXPECT_GE(seen, 1);
    {
        AllocationCounter counter;
        // This can take two allocations, the vector and its 100 ints; seeing one is enough.
        auto boxed = std::make_unique<std::vector<int>>(100);
        EXPECT_GE(counter.Count(), 1);
    }
}

TEST(DataPathAllocationTest, SealingAndOpeningReuseTheirContextsAndAllocateNothing) {
    ASSERT_TRUE(g_hooksInstalled);
    auto keys = NegotiatedKeys();
    auto peer = PeerOf(*keys);
    // A reference into keys, which therefore has to live to the end of the test.
    PacketCrypto& own = keys->Data();
    // A 4-byte packet id is sealed in front of each packet, so 11 and 12 make 15 and 16 bytes, and
    // 27 and 28 make 31 and 32: both sides of an AES block edge. Size 0 is raised to 1 below, as
    // IpPacket needs a byte to write.
    const std::vector<uint32_t> sizes{0, 1, 11, 12, 27, 28, 500, 1400, 1500};
    std::vector<std::vector<uint8_t>> packets;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        packets.push_back(IpPacket(std::max<uint32_t>(sizes[i], 1), static_cast<uint8_t>(i)));
    std::vector<uint8_t> wire(2048);
    uint8_t mac[PacketCrypto::kMacSize];
    uint8_t received[PacketCrypto::kMacSize];
    // One warm-up round: the random generator sets up its per-thread state on first use.
    uint32_t produced = 0;
    ASSERT_FALSE(
        own.EncryptPacketData(0, packets[0].data(), 1, wire.data(), static_cast<uint32_t>(wire.size()), produced));

    // Starts at -1 so that a count that was never taken cannot pass for zero.
    long allocations = -1;
    int roundTrips = 0;
    {
        AllocationCounter counter;
        // Inside the counted scope a failure only breaks out, because a test message would
        // allocate. The number of round trips shows afterwards whether every step held. Going
        // through nine packets in turn also changes the length at each step, so the contexts are
        // reused for differing sizes.
        for (uint32_t id = 1; id <= 200; ++id) {
            const auto& packet = packets[id % packets.size()];
            const auto length = static_cast<uint32_t>(packet.size());
            // The tunnel seals, the datapod opens.
            if (own.EncryptPacketData(id, packet.data(), length, wire.data(), static_cast<uint32_t>(wire.size()),
                                      produced))
                break;
            own.OutgoingMac(wire.data(), produced, mac);
            // Has to come before decryption, which replaces the ciphertext in the same buffer. The
            // MAC covers the IV and the ciphertext.
            peer->IncomingMac(wire.data(), produced, received);
            if (std::memcmp(received, mac, sizeof mac) != 0) break;
            uint32_t plain = 0;
            if (peer->DecryptPacketData(wire.data(), produced, plain) || plain != 4 + length) break;
            // The plaintext stays behind the 16-byte IV: the id is in bytes 16 to 19, high byte
            // first, and the packet starts at 20. For id 200 the four bytes are 0, 0, 0 and 200.
            const uint32_t sentId =
                (uint32_t{wire[16]} << 24) | (uint32_t{wire[17]} << 16) | (uint32_t{wire[18]} << 8) | wire[19];
            if (sentId != id || std::memcmp(wire.data() + 20, packet.data(), length) != 0) break;
            // The datapod seals, the tunnel checks and opens.
            if (peer->EncryptPacketData(id, packet.data(), length, wire.data(), static_cast<uint32_t>(wire.size()),
                                        produced))
                break;
            peer->OutgoingMac(wire.data(), produced, mac);
            own.IncomingMac(wire.data(), produced, received);
            if (std::memcmp(received, mac, sizeof mac) != 0) break;
            if (own.DecryptPacketData(wire.data(), produced, plain) || plain != 4 + length) break;
            if (std::memcmp(wire.data() + 20, packet.data(), length) != 0) break;
            ++roundTrips;
        }
        allocations = counter.Count();
    }
    EXPECT_EQ(roundTrips, 200);
    EXPECT_EQ(allocations, 0);
}

TEST(DataPathAllocationTest, TheReceivePathChecksOpensAndHandsOverWithoutAllocating) {
    ASSERT_TRUE(g_hooksInstalled);
    auto keys = NegotiatedKeys();
    auto peer = PeerOf(*keys);
    ReadBuffer buffer(0, 16);
    ReplayWindow window;
    // Datagrams as the datapod sends them: opcode 6 key 0, HMAC, IV, ciphertext.
    std::vector<std::vector<uint8_t>> datagrams;
    for (uint32_t id = 1; id <= 100; ++id) {
        // Lengths vary from packet to packet: id 1 gives 40 + 37 = 77, and id 38 gives 40 + 1406 %
        // 1400 = 46. None exceeds 1439.
        const auto packet = IpPacket(40 + (id * 37) % 1400, static_cast<uint8_t>(id));
        // The 21 bytes in front are one for opcode and key id and 20 for the HMAC.
        std::vector<uint8_t> datagram(21 + peer->EncryptedSize(static_cast<uint32_t>(packet.size())));
        uint32_t produced = 0;
        ASSERT_FALSE(peer->EncryptPacketData(id, packet.data(), static_cast<uint32_t>(packet.size()),
                                             datagram.data() + 21, static_cast<uint32_t>(datagram.size() - 21),
                                             produced));
        // The opcode sits in the upper five bits and the key id in the lower three: 6 << 3 is
        // 0x30.
        datagram[0] = 0x30;
        // The MAC goes into bytes 1 to 20 and covers what follows, so the first byte is not part
        // of it.
        peer->OutgoingMac(datagram.data() + 21, produced, datagram.data() + 1);
        datagrams.push_back(std::move(datagram));
    }
    // A tampered copy of the first one: dropped by its MAC, also without allocating.
    std::vector<uint8_t> tampered = datagrams[0];
    tampered.back() ^= 1;

    long allocations = -1;
    uint64_t delivered = 0;
    int refused = 0;
    {
        AllocationCounter counter;
        for (const auto& datagram : datagrams) {
            std::memcpy(buffer.ReceiveData(), datagram.data(), datagram.size());
            uint32_t packetId = 0;
            AutoBuffer payload;
            // The order matters: the HMAC is taken over the ciphertext, so it must precede the
            // in-place decryption, and the packet id can be read only after that. The id reaches
            // the window last, once the datagram has proved genuine. Accept returns true for
            // success, unlike the calls before it, hence the negation.
            if (buffer.SetDatagramLength(static_cast<uint32_t>(datagram.size())) || buffer.VerifyHmac(*keys) ||
                buffer.DecryptInPlace(*keys) || buffer.GetDataPacketId(packetId) || buffer.GetDataPayload(payload) ||
                !window.Accept(packetId))
                break;
            delivered += payload.Size();
        }
        std::memcpy(buffer.ReceiveData(), tampered.data(), tampered.size());
        // The length is unchanged and must be accepted, so a refusal counted here comes from the
        // MAC.
        if (!buffer.SetDatagramLength(static_cast<uint32_t>(tampered.size())) && buffer.VerifyHmac(*keys)) ++refused;
        allocations = counter.Count();
    }
    uint64_t expected = 0;
    // Adds up the same lengths that built the datagrams. A loop that broke off early would have
    // delivered less.
    for (uint32_t id = 1; id <= 100; ++id) expected += 40 + (id * 37) % 1400;
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(allocations, 0);
}

TEST(DataPathAllocationTest, ADataPacketIsSealedIntoItsOneBuffer) {
    ASSERT_TRUE(g_hooksInstalled);
    auto keys = NegotiatedKeys();
    auto peer = PeerOf(*keys);
    const auto ip = IpPacket(1400, 9);
    const AutoBuffer packet(ip.data(), static_cast<uint32_t>(ip.size()), true);
    long allocations = -1;
    int built = 0;
    {
        AllocationCounter counter;
        for (uint32_t id = 1; id <= 100; ++id) {
            // The container is destroyed in each round, so a buffer kept from one round cannot
            // hide the allocation of the next.
            PacketContainer container(2, 0, packet, id, *keys, nullptr);
            if (!container.Status()) ++built;
        }
        allocations = counter.Count();
    }
    EXPECT_EQ(built, 100);
    // The framed packet's own buffer is the only allocation: no scratch buffer, no copy.
    EXPECT_EQ(allocations, 100);

    // What it holds is what the datapod can check and open.
    PacketContainer container(2, 3, packet, 77, *keys, nullptr);
    ASSERT_FALSE(container.Status());
    // A copy, because the decryption below writes the plaintext over the bytes it is given.
    std::vector<uint8_t> framed(container.Data(), container.Data() + container.UsedLength());
    // The frame starts with its length in two bytes, high byte first, which do not count
    // themselves.
    EXPECT_EQ((framed[0] << 8) | framed[1], container.UsedLength() - 2);
    // Opcode 6 with key id 3, the container's second argument: (6 << 3) | 3 is 0x33.
    EXPECT_EQ(framed[2], 0x33);
    uint8_t mac[PacketCrypto::kMacSize];
    // Two length bytes, the opcode byte and 20 bytes of MAC come before the IV, which puts the
    // sealed part at 23.
    keys->Data().OutgoingMac(framed.data() + 23, static_cast<uint32_t>(framed.size() - 23), mac);
    EXPECT_EQ(std::memcmp(mac, framed.data() + 3, sizeof mac), 0);
    uint32_t plain = 0;
    ASSERT_FALSE(peer->DecryptPacketData(framed.data() + 23, static_cast<uint32_t>(framed.size() - 23), plain));
    EXPECT_EQ(plain, 4 + ip.size());
    // The lowest byte of the packet id, behind the 16-byte IV. As 77 fits in one byte, it holds
    // the whole value. This can be read only after the decryption above.
    EXPECT_EQ(framed[23 + 16 + 3], 77);
    EXPECT_EQ(std::memcmp(framed.data() + 23 + 20, ip.data(), ip.size()), 0);
}

// Both protocols are sized to 1400 bytes in all: 20 for IP, then 20 for TCP and 1360 of payload,
// or 8 for UDP and 1372.
AutoBuffer TransportPacket(uint8_t protocol, const char* source, uint16_t sourcePort, const char* destination,
                           uint16_t destinationPort, uint8_t seed) {
    return test::NatTestPacket(protocol, source, sourcePort, destination, destinationPort,
                               1400 - 20 - (protocol == 6 ? 20 : 8), static_cast<uint8_t>(seed + 1));
}
using test::ChecksumsValid;

TEST(DataPathAllocationTest, NatOfAKnownFlowAllocatesNothingAndKeepsTheChecksumsRight) {
    for (uint8_t protocol : {uint8_t{6}, uint8_t{17}}) {
        SCOPED_TRACE(protocol);
        // A new natter for each protocol, so the UDP round cannot profit from a mapping made by
        // the TCP round.
        openvpncomm::PacketNatter natter;
        natter.SetNatAddress(util::IP::IpAddr_t(boost::asio::ip::make_address("10.8.0.2")));
        // The flow's first packet makes its mapping.
        AutoBuffer first = TransportPacket(protocol, "10.4.0.102", 40001, "10.8.0.1", 5201, 3);
        ASSERT_FALSE(natter.NatOutgoingPacket(first, util::IP::IpAddr_t()));
        // Built before counting starts, since making a packet allocates. Each is used once,
        // because the natter rewrites it in place.
        std::vector<AutoBuffer> outbound, inbound;
        for (uint8_t i = 0; i < 50; ++i) {
            outbound.push_back(TransportPacket(protocol, "10.4.0.102", 40001, "10.8.0.1", 5201, i));
            // The reply goes to the NAT address at port 40001, so the test relies on the mapping
            // having kept the sender's port.
            inbound.push_back(TransportPacket(protocol, "10.8.0.1", 5201, "10.8.0.2", 40001, i));
        }
        long allocations = -1;
        int natted = 0;
        {
            AllocationCounter counter;
            for (std::size_t i = 0; i < outbound.size(); ++i) {
                // An error in either direction ends the loop, and natted then falls short of 50.
                if (natter.NatOutgoingPacket(outbound[i], util::IP::IpAddr_t()) || natter.NatIncomingPacket(inbound[i]))
                    break;
                ++natted;
            }
            allocations = counter.Count();
        }
        EXPECT_EQ(natted, 50);
        EXPECT_EQ(allocations, 0);
        // Adjusted, not recomputed: still what a full computation gives.
        for (std::size_t i = 0; i < outbound.size(); ++i) {
            // Outgoing packets must now come from the NAT address, and replies must be addressed
            // to the original sender again.
            EXPECT_EQ(util::IP::IpAddrToString(util::IP::GetSourceIp(outbound[i])), "10.8.0.2");
            EXPECT_TRUE(ChecksumsValid(outbound[i]));
            EXPECT_EQ(util::IP::IpAddrToString(util::IP::GetDestinationIp(inbound[i])), "10.4.0.102");
            EXPECT_TRUE(ChecksumsValid(inbound[i]));
        }
    }
}

}  // namespace
}  // namespace veyra::openvpn
