// libFuzzer target: the data channel as the datapod drives it, under a fixed test key. The harness
// seals and authenticates what the fuzzer writes, so its bytes get past the HMAC check into the
// decryption, the replay window, the keepalive check and the NAT of replies, in the order the
// receive path runs them; the agent's own outgoing packets create the NAT flows that replies meet,
// and a manual clock lets flows expire between packets.
//
// Input: one flags byte (bit 0: TCP framing, bit 1: NAT address pushed, bit 2: redirect address),
// then records: a mode byte, a 16-bit big-endian length and that many bytes (fewer at the end).
// Mode bits 0-1: 0 the bytes are a packet id and an IP packet, sealed and authenticated; 1 the bytes
// are IV and ciphertext, authenticated only; 2 the bytes are the whole datagram, unchanged; 3 the
// bytes are an IP packet the agent sends into the tunnel. Bits 2-7: seconds the clock moves on
// before the record, in steps of 30.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "util/crypto_us/Cipher.h"
#include "util/crypto_us/PacketCrypto.h"
#include "veyra_us/openvpn-comm/OpCode.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"
#include "veyra_us/openvpn-comm/PacketNatter.h"
#include "veyra_us/openvpn-comm/ReadBuffer.h"
#include "veyra_us/openvpn-comm/ReplayWindow.h"
#include "veyra_us/openvpn-comm/SharedKeys.h"

using namespace veyra;
using veyra::util::AutoBuffer;
using IpAddr_t = veyra::util::IP::IpAddr_t;

namespace {

constexpr uint8_t kKeyId = 0;

std::array<uint8_t, 16> Fill16(uint8_t base) {
    std::array<uint8_t, 16> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(base + i);
    return key;
}
std::array<uint8_t, 20> Fill20(uint8_t base) {
    std::array<uint8_t, 20> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(base + i);
    return key;
}

// The agent's keys, and the datapod's: the same keys with the directions swapped.
struct TestKeys {
    TestKeys() : agent(std::make_shared<util::AES128Cipher>()) {
        const auto out = Fill16(0x10), in = Fill16(0x40);
        const auto outMac = Fill20(0x70), inMac = Fill20(0xA0);
        (void)agent.Data().SetKeys(std::make_shared<veyra::util::AES128Cipher>(), out.data(), in.data(), outMac.data(),
                                   inMac.data(), 20);
        (void)datapod.SetKeys(std::make_shared<veyra::util::AES128Cipher>(), in.data(), out.data(), inMac.data(),
                              outMac.data(), 20);
    }
    openvpn::SharedKeys agent;
    util::crypto::PacketCrypto datapod;
};

TestKeys& Keys() {
    static TestKeys keys;
    return keys;
}

IpAddr_t Address(uint32_t value) { return IpAddr_t(boost::asio::ip::address_v4(value)); }

// The receive path's steps for one data packet, as the tunnel runs them.
void Receive(openvpn::ReadBuffer& buffer, openvpn::ReplayWindow& replay, openvpncomm::PacketNatter& natter,
             const uint8_t* frame, uint32_t length) {
    if (buffer.Load(frame, length)) return;
    uint8_t opcode = 0;
    if (buffer.GetOpCodeByte(opcode) || (opcode >> 3) != openvpn::eData) return;
    if (buffer.VerifyHmac(Keys().agent)) return;
    if (buffer.DecryptInPlace(Keys().agent)) return;
    uint32_t packetId = 0;
    AutoBuffer payload;
    if (buffer.GetDataPacketId(packetId) || buffer.GetDataPayload(payload)) return;
    if (!replay.Accept(packetId)) return;
    if (payload.Size() == sizeof openvpn::kKeepaliveMagic &&
        std::memcmp(payload.Data(), openvpn::kKeepaliveMagic, sizeof openvpn::kKeepaliveMagic) == 0)
        return;
    if (payload.Size() >= sizeof openvpn::kOccMagic &&
        std::memcmp(payload.Data(), openvpn::kOccMagic, sizeof openvpn::kOccMagic) == 0)
        return;
    (void)natter.NatIncomingPacket(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    ++data;
    --size;
    const bool tcp = flags & 1;
    const IpAddr_t redirect = flags & 4 ? Address(0x0A0B0C0Du) : IpAddr_t();

    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    openvpncomm::PacketNatter natter([&now] { return now; });
    if (flags & 2) natter.SetNatAddress(Address(0x64400001u));
    openvpn::ReadBuffer buffer(tcp ? openvpn::kTcpPrefixLength : 0, util::crypto::PacketCrypto::kIvSize);
    openvpn::ReplayWindow replay;
    std::vector<uint8_t> frame(openvpn::kReadBufferSize);

    veyra::fuzz::FuzzRecords records(data, size);
    for (veyra::fuzz::FuzzRecord record; records.Next(record);) {
        const uint8_t mode = record.mode;
        const size_t length = record.size;
        const uint8_t* body = record.data;
        now += std::chrono::seconds(30) * (mode >> 2);

        switch (mode & 3) {
            case 0: {
                if (length < 4) break;
                const uint32_t packetId =
                    (uint32_t{body[0]} << 24) | (uint32_t{body[1]} << 16) | (uint32_t{body[2]} << 8) | body[3];
                auto& datapod = Keys().datapod;
                const uint32_t sealed = datapod.EncryptedSize(static_cast<uint32_t>(length - 4));
                if (openvpn::kDataIvOffset + sealed > frame.size()) break;
                uint32_t produced = 0;
                if (datapod.EncryptPacketData(packetId, body + 4, static_cast<uint32_t>(length - 4),
                                              frame.data() + openvpn::kDataIvOffset, sealed, produced))
                    break;
                frame[0] = static_cast<uint8_t>((openvpn::eData << 3) | kKeyId);
                datapod.OutgoingMac(frame.data() + openvpn::kDataIvOffset, produced, frame.data() + 1);
                Receive(buffer, replay, natter, frame.data(), openvpn::kDataIvOffset + produced);
                break;
            }
            case 1: {
                if (openvpn::kDataIvOffset + length > frame.size()) break;
                std::memcpy(frame.data() + openvpn::kDataIvOffset, body, length);
                frame[0] = static_cast<uint8_t>((openvpn::eData << 3) | kKeyId);
                Keys().datapod.OutgoingMac(frame.data() + openvpn::kDataIvOffset, static_cast<uint32_t>(length),
                                           frame.data() + 1);
                Receive(buffer, replay, natter, frame.data(), static_cast<uint32_t>(openvpn::kDataIvOffset + length));
                break;
            }
            case 2:
                Receive(buffer, replay, natter, body, static_cast<uint32_t>(length));
                break;
            default: {
                AutoBuffer packet(body, static_cast<uint32_t>(length));
                (void)natter.NatOutgoingPacket(packet, redirect);
                break;
            }
        }
    }
    return 0;
}
