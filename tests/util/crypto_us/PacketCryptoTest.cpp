// Data-channel packet encryption: layouts and sizes, fresh IVs, refused ciphers and inputs, an
// independent decryption with the openssl command-line tool, and packets sealed together against
// the cipher library's own CBC encryption.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "support/TraceCapture.h"
#include "tests/util/crypto_us/RunCommand.h"
#include "util/crypto_us/CryptoStatus.h"
#include "util/crypto_us/PacketCrypto.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::util::crypto {
namespace {

using test::RunCommand;
using test::ToHex;

// Tests PacketCrypto from its cipher description up to several threads sharing it. Keyed gives an
// instance with the same key in both directions, so it can open its own packets, and Encrypt seals
// one packet into a buffer of the right size. Results are compared with the openssl tool or with
// LibraryCbc, while TraceCapture counts the trace lines a failure leaves. Decryption overwrites
// its input, so the tests compare or copy a ciphertext before they decrypt it.
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kMacKey[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// Reports the same key length, IV length and digest as AES-128-CBC but an unknown type, so the
// type alone can cause its refusal.
class OtherCipher : public Cipher {
public:
    OtherCipher() : Cipher("OTHER") {}
    uint32_t GetKeyLength() const override { return 16; }
    uint32_t GetIvLength() const override { return 16; }
    std::string GetDigestName() const override { return "SHA1"; }
    CipherType GetCipherType() const override { return static_cast<CipherType>(7); }
};

// The pattern runs modulo 256 and, 13 being odd, repeats only after 256 bytes, so a shifted or
// swapped block shows up in a comparison.
std::vector<uint8_t> Payload(std::size_t length) {
    std::vector<uint8_t> payload(length);
    for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);
    return payload;
}

// Encrypts and decrypts under kKey in both directions (a packet it encrypts, it can decrypt).
std::unique_ptr<PacketCrypto> Keyed(const uint8_t* key = kKey) {
    auto crypto = std::make_unique<PacketCrypto>();
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns one.
    EXPECT_FALSE(crypto->SetKeys(std::make_shared<AES128Cipher>(), key, key, kMacKey, kMacKey, 20));
    return crypto;
}

// Sizes the buffer with EncryptedSize and then cuts it to what was produced, so a caller comparing
// sizes sees the real output length.
std::vector<uint8_t> Encrypt(PacketCrypto& crypto, uint32_t packetId, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out(crypto.EncryptedSize(static_cast<uint32_t>(payload.size())));
    uint32_t produced = 0;
    EXPECT_FALSE(crypto.EncryptPacketData(packetId, payload.data(), static_cast<uint32_t>(payload.size()), out.data(),
                                          static_cast<uint32_t>(out.size()), produced));
    out.resize(produced);
    return out;
}

// Splits the packet into its leading 16-byte IV and the ciphertext. The tool checks and strips the
// PKCS#7 padding, so what comes back is identifier and payload. It works only for packets sealed
// under kKey.
std::string OpensslDecrypt(const std::vector<uint8_t>& encrypted) {
    const std::string iv = ToHex(encrypted.data(), 16);
    const std::string ciphertext(reinterpret_cast<const char*>(encrypted.data()) + 16, encrypted.size() - 16);
    const auto tool =
        RunCommand({"openssl", "enc", "-d", "-aes-128-cbc", "-K", ToHex(kKey, 16), "-iv", iv}, ciphertext);
    EXPECT_EQ(tool.status, 0);
    return tool.out;
}

TEST(CipherTest, Aes128Description) {
    const AES128Cipher cipher;
    EXPECT_EQ(cipher.GetName(), "AES-128-CBC");
    EXPECT_TRUE(cipher.IsEnabled());
    EXPECT_EQ(cipher.GetKeyLength(), 16u);
    EXPECT_EQ(cipher.GetIvLength(), 16u);
    EXPECT_EQ(cipher.GetDigestName(), "SHA1");
    EXPECT_EQ(cipher.GetCipherType(), CipherType::eAES128CBC);
    // The type is printed as its number, not its name; the refusal traces for an unknown type show
    // a number in the same way.
    EXPECT_EQ(ToString(cipher.GetCipherType()), "0");
}

TEST(PacketEncryptionTest, SizesAndOpensslDecryptionGiveIdentifierAndPayload) {
    const auto crypto = Keyed();
    struct Case {
        std::size_t payload;
        uint32_t encrypted;
    };
    // Each total is the 16-byte IV plus identifier and payload padded to whole blocks. 11 + 4 = 15
    // fits one block, giving 32; 12 + 4 = 16 needs another block for padding, giving 48; 1400 + 4
    // = 1404 pads to 1408, giving 1424.
    const Case cases[] = {{0, 32}, {11, 32}, {12, 48}, {27, 48}, {28, 64}, {1400, 1424}};
    for (const auto& c : cases) {
        const auto payload = Payload(c.payload);
        // Four different non-zero bytes in the base identifier make a wrong byte order visible.
        const uint32_t id = 0x01020304u + static_cast<uint32_t>(c.payload);
        ASSERT_EQ(crypto->EncryptedSize(static_cast<uint32_t>(c.payload)), c.encrypted) << c.payload;
        std::vector<uint8_t> encrypted = Encrypt(*crypto, id, payload);
        ASSERT_EQ(encrypted.size(), c.encrypted) << c.payload;
        const std::string plain = OpensslDecrypt(encrypted);
        ASSERT_EQ(plain.size(), 4 + c.payload);
        const uint8_t bigEndianId[4] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                                        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
        EXPECT_EQ(ToHex(plain.data(), 4), ToHex(bigEndianId, 4));
        EXPECT_EQ(plain.substr(4), std::string(payload.begin(), payload.end()));

        uint32_t plainLength = 0;
        // Must come after the openssl tool has read the packet, since this call replaces the
        // ciphertext with the plaintext.
        ASSERT_FALSE(crypto->DecryptPacketData(encrypted.data(), static_cast<uint32_t>(encrypted.size()), plainLength));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(encrypted.data()) + 16, plainLength), plain);
    }
}

TEST(PacketEncryptionTest, IdentifierOneIsBigEndianAndIvIsFreshPerPacket) {
    const auto crypto = Keyed();
    const auto payload = Payload(20);
    auto first = Encrypt(*crypto, 1, payload);
    auto second = Encrypt(*crypto, 1, payload);
    // Identifier, payload and key are the same for both packets, so only a new IV can make them
    // differ.
    EXPECT_NE(first, second);
    EXPECT_NE(ToHex(first.data(), 16), ToHex(second.data(), 16));
    uint32_t a = 0;
    uint32_t b = 0;
    ASSERT_FALSE(crypto->DecryptPacketData(first.data(), static_cast<uint32_t>(first.size()), a));
    ASSERT_FALSE(crypto->DecryptPacketData(second.data(), static_cast<uint32_t>(second.size()), b));
    ASSERT_EQ(a, b);
    // Behind their different IVs both packets hold the same plaintext: a is 24, the identifier and
    // 20 payload bytes.
    EXPECT_EQ(std::memcmp(first.data() + 16, second.data() + 16, a), 0);
    EXPECT_EQ(ToHex(first.data() + 16, 4), "00000001");
}

TEST(PacketEncryptionTest, PerformStepsMatchOpensslWithAGivenIv) {
    const auto crypto = Keyed();
    uint8_t iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);
    const auto payload = Payload(33);
    const uint8_t id[4] = {0x11, 0x22, 0x33, 0x44};
    uint32_t idInMemory = 0;
    // PerformPacketEncryption takes the identifier as it lies in memory and does not reorder it.
    // Copying the bytes gives the wire order on a host of either endianness.
    std::memcpy(&idInMemory, id, 4);
    // Twice: the contexts keyed once give the same ciphertext for the same IV every time.
    for (int round = 0; round < 2; ++round) {
        std::vector<uint8_t> wire(iv, iv + 16);
        // 33 payload bytes and the identifier make 37, padded to 48.
        wire.resize(16 + 48);
        uint32_t produced = 0;
        ASSERT_FALSE(crypto->PerformPacketEncryption(
            iv, idInMemory, payload.data(), static_cast<uint32_t>(payload.size()), wire.data() + 16, 48, produced));
        ASSERT_EQ(produced, 48u);
        // None of the four identifier bytes is zero, so the literal is not cut short when it
        // becomes a string.
        const std::string plain = "\x11\x22\x33\x44" + std::string(payload.begin(), payload.end());
        const auto tool =
            RunCommand({"openssl", "enc", "-aes-128-cbc", "-K", ToHex(kKey, 16), "-iv", ToHex(iv, 16)}, plain);
        ASSERT_EQ(tool.status, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(wire.data()) + 16, produced), tool.out);
        // The ciphertext alone, under its IV held apart, decrypts in place to the plain block.
        std::vector<uint8_t> alone(wire.begin() + 16, wire.end());
        uint32_t plainLength = 0;
        // Here the IV is passed separately, so the plaintext starts at offset 0 of the buffer;
        // with DecryptPacketData below it starts at 16, behind the IV.
        ASSERT_FALSE(crypto->PerformPacketDecryption(iv, alone.data(), 48, plainLength));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(alone.data()), plainLength), plain);
        ASSERT_FALSE(crypto->DecryptPacketData(wire.data(), static_cast<uint32_t>(wire.size()), plainLength));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(wire.data()) + 16, plainLength), plain);
    }
    // PerformPacketDecryption reports its own failure once; the second line is DecryptPacketData's.
    test::TraceCapture trace;
    uint8_t ragged[47] = {};
    uint32_t plainLength = 0;
    EXPECT_EQ(crypto->PerformPacketDecryption(iv, ragged, sizeof ragged, plainLength),
              MakeCryptoError(eCryptoAlignmentError));
    EXPECT_EQ(trace.Count("CCCrypt failed to decrypt data: "), 1u);
    // The inner step was called directly, so the outer method's line must be absent. A failure
    // through DecryptPacketData leaves both lines, as BadInputsFailWithBothTraceLines checks.
    EXPECT_EQ(trace.Count("DecryptPacketData failed with ("), 0u);
    // Too small an output is refused with the library's status.
    uint8_t small[32];
    uint32_t produced = 0;
    // The padded output needs 48 bytes and only 32 are offered.
    EXPECT_EQ(crypto->PerformPacketEncryption(iv, idInMemory, payload.data(), static_cast<uint32_t>(payload.size()),
                                              small, sizeof small, produced),
              MakeCryptoError(eCryptoBufferTooSmall));
}

TEST(PacketEncryptionTest, OtherCipherTypeIsRefusedBothWays) {
    PacketCrypto crypto;
    test::TraceCapture trace;
    EXPECT_EQ(crypto.SetKeys(std::make_shared<OtherCipher>(), kKey, kKey, kMacKey, kMacKey, 20),
              MakeErrorCode(eCipherNotCreated));
    // SetKeys reports the type once for each direction, so both sides are looked at even though
    // the first already fails.
    EXPECT_EQ(trace.Count("Invalid cipher type to encrypt packet: 7"), 1u);
    EXPECT_EQ(trace.Count("Invalid cipher type to decrypt packet: 7"), 1u);
    EXPECT_FALSE(crypto.Keyed());
    const auto payload = Payload(10);
    uint8_t out[64];
    std::memset(out, 0xee, sizeof out);
    uint32_t produced = 0;
    EXPECT_EQ(crypto.EncryptPacketData(1, payload.data(), 10, out, sizeof out, produced),
              MakeErrorCode(eCipherNotCreated));
    const uint8_t iv[16] = {};
    EXPECT_EQ(crypto.PerformPacketEncryption(iv, 1, payload.data(), 10, out, sizeof out, produced),
              MakeErrorCode(eCipherNotCreated));
    EXPECT_EQ(crypto.DecryptPacketData(out, 48, produced), MakeErrorCode(eCipherNotCreated));
    // The buffer was filled with 0xee before the refused calls, and its first and last bytes must
    // still carry that pattern.
    EXPECT_EQ(out[0] & out[63], 0xee);
    // Pins the number as well as the name, because the value itself appears in trace lines.
    EXPECT_EQ(MakeErrorCode(eCipherNotCreated).value(), 48);
}

TEST(PacketDecryptionTest, BadInputsFailWithBothTraceLines) {
    // Under a fixed IV, so that what the wrong key decrypts to is the same in every run.
    const auto crypto = Keyed();
    const auto payload = Payload(30);
    std::vector<uint8_t> encrypted(16 + 48);
    for (int i = 0; i < 16; ++i) encrypted[i] = static_cast<uint8_t>(0x30 + i);
    uint32_t produced = 0;
    // Encrypts with a given IV, since EncryptPacketData would pick a new one each time. 30 + 4 =
    // 34 bytes pad to 48.
    ASSERT_FALSE(
        crypto->PerformPacketEncryption(encrypted.data(), 5, payload.data(), 30, encrypted.data() + 16, 48, produced));
    uint8_t wrongKey[16];
    std::memcpy(wrongKey, kKey, 16);
    // One flipped bit is enough: the last block decrypts to unrelated bytes, which here do not end
    // in valid padding.
    wrongKey[15] ^= 0x80;
    struct Case {
        const char* name;
        uint32_t length;
        bool wrongKey;
        int expected;
    };
    const Case cases[] = {
        {"ragged ciphertext", static_cast<uint32_t>(encrypted.size()) - 1, false, eCryptoAlignmentError},
        {"iv only", 16, false, eCryptoAlignmentError},
        {"wrong key", static_cast<uint32_t>(encrypted.size()), true, eCryptoDecodeError},
    };
    for (const auto& c : cases) {
        const auto decrypting = Keyed(c.wrongKey ? wrongKey : kKey);
        test::TraceCapture trace;
        // Every case works on its own copy because decryption writes into its input.
        std::vector<uint8_t> input = encrypted;
        // Starts at a value no case produces, so the zero checked below must have been written by
        // the failing call.
        uint32_t plainLength = 99;
        const auto error = decrypting->DecryptPacketData(input.data(), c.length, plainLength);
        EXPECT_EQ(error, MakeCryptoError(static_cast<CryptoStatus>(c.expected))) << c.name;
        EXPECT_EQ(plainLength, 0u);
        EXPECT_EQ(trace.Count("CCCrypt failed to decrypt data: "), 1u) << c.name;
        EXPECT_EQ(trace.Count("DecryptPacketData failed with ("), 1u) << c.name;
        // The failure leaves the contexts good for the next packet.
        std::vector<uint8_t> next = Encrypt(*decrypting, 6, Payload(40));
        ASSERT_FALSE(decrypting->DecryptPacketData(next.data(), static_cast<uint32_t>(next.size()), plainLength));
        EXPECT_EQ(plainLength, 44u);
    }
}

TEST(PacketDecryptionTest, InputShorterThanTheIvIsRefusedWithoutCipherCall) {
    const auto crypto = Keyed();
    uint8_t input[15] = {};
    for (uint32_t length : {0u, 1u, 15u}) {
        test::TraceCapture trace;
        uint32_t plainLength = 0;
        // Fewer than 16 bytes cannot hold an IV, so the method fails with its own error before the
        // cipher is called; that is why the inner trace line is missing and the outer one is
        // there.
        EXPECT_EQ(crypto->DecryptPacketData(input, length, plainLength), MakeErrorCode(ePacketDecryptionFailed));
        EXPECT_EQ(trace.Count("CCCrypt failed"), 0u);
        EXPECT_EQ(trace.Count("DecryptPacketData failed with (49)"), 1u);
    }
    uint32_t plainLength = 0;
    // The length alone would be acceptable, an IV and one block, so it is the null pointer that
    // gets refused.
    EXPECT_TRUE(crypto->DecryptPacketData(nullptr, 32, plainLength));
}

// One key generation is used by several sending threads and the receiving thread at once.
// The cipher library's AES-128-CBC encryption of plain under iv (no padding: plain is whole blocks).
std::vector<uint8_t> LibraryCbc(const uint8_t* iv, const uint8_t* plain, std::size_t length) {
    // No padding is added, so the output is exactly as long as the input, and the update call
    // delivers all of it without a final call.
    std::vector<uint8_t> out(length);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, kKey, iv), 1);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EXPECT_EQ(EVP_EncryptUpdate(context, out.data(), &written, plain, static_cast<int>(length)), 1);
    EXPECT_EQ(static_cast<std::size_t>(written), length);
    EVP_CIPHER_CTX_free(context);
    return out;
}

// Packets sealed together (more than one group of chains side by side, of unequal lengths, with
// single packets encrypted in between) are each the library's CBC encryption of their plain
// block under their own IV, and decrypt to identifier and payload; with the processor's AES
// instructions and through the library's context alike.
TEST(PacketEncryptionTest, PacketsSealedTogetherAreEachTheLibrarysCbcEncryption) {
    // Mixes long and short packets so that chains sealed side by side end at different times. The
    // second round adds one byte to each, which moves some over a block boundary: 11 becomes 12
    // and the packet grows from 32 to 48 bytes.
    const std::size_t lengths[] = {1400, 0,  11, 12,  1400, 27, 28,   1419, 700, 1,
                                   1400, 63, 64, 200, 1400, 5,  1388, 16,   17};
    for (const bool oneByOne : {false, true}) {
        SCOPED_TRACE(oneByOne ? "one by one" : "side by side");
        const auto crypto = Keyed();
        // Switches the instance to sealing through the library's context, so both ways must give
        // the same results.
        if (oneByOne) crypto->SealOneByOneForTest();
        for (int round = 0; round < 2; ++round) {
            std::vector<std::vector<uint8_t>> packets;
            std::vector<std::vector<uint8_t>> before;
            std::vector<PacketCrypto::Prepared> prepared;
            uint32_t id = 7;
            for (const std::size_t length : lengths) {
                const auto payload = Payload(length + static_cast<std::size_t>(round));
                // Three spare bytes make the capacity larger than the packet, so produced has to
                // report the packet's size and not the buffer's.
                std::vector<uint8_t> out(crypto->EncryptedSize(static_cast<uint32_t>(payload.size())) + 3);
                uint32_t produced = 0;
                // Lays out IV, identifier, payload and padding in the clear; the encryption is
                // left to SealPrepared.
                ASSERT_FALSE(crypto->PreparePacketData(id++, payload.data(), static_cast<uint32_t>(payload.size()),
                                                       out.data(), static_cast<uint32_t>(out.size()), produced));
                ASSERT_EQ(produced, crypto->EncryptedSize(static_cast<uint32_t>(payload.size())));
                out.resize(produced);
                // Keeps a copy of the unsealed packet, because sealing overwrites it and the
                // reference encryption needs the plaintext.
                before.push_back(out);
                packets.push_back(std::move(out));
            }
            // The entries point into the packets' own buffers, so these must not be resized or
            // destroyed before SealPrepared has run.
            for (auto& packet : packets) prepared.push_back({packet.data(), static_cast<uint32_t>(packet.size())});
            // A single packet in between goes through the library's context, whose chain the
            // packets sealed together leave as it was.
            const auto single = Encrypt(*crypto, 99, Payload(40));
            ASSERT_FALSE(crypto->SealPrepared(prepared.data(), prepared.size()));
            for (std::size_t i = 0; i < packets.size(); ++i) {
                SCOPED_TRACE(i);
                const auto& plain = before[i];
                // The IV stays; the plain block is the identifier, the payload and the padding.
                ASSERT_EQ(ToHex(packets[i].data(), 16), ToHex(plain.data(), 16));
                const uint32_t payloadLength = static_cast<uint32_t>(lengths[i]) + static_cast<uint32_t>(round);
                // What remains after IV, identifier and payload is padding, and PKCS#7 stores that
                // count in the last byte. Payload 11 gives 32 - 16 - 4 - 11 = 1, payload 12 gives
                // 48 - 16 - 4 - 12 = 16.
                const uint8_t pad = static_cast<uint8_t>(plain.size() - 16 - 4 - payloadLength);
                EXPECT_EQ(plain.back(), pad);
                const auto expected = LibraryCbc(plain.data(), plain.data() + 16, plain.size() - 16);
                EXPECT_EQ(ToHex(packets[i].data() + 16, packets[i].size() - 16),
                          ToHex(expected.data(), expected.size()));
                uint32_t plainLength = 0;
                // Comes after the comparison with the reference, as it turns the ciphertext back
                // into plaintext in place.
                ASSERT_FALSE(crypto->DecryptPacketData(packets[i].data(), static_cast<uint32_t>(packets[i].size()),
                                                       plainLength));
                ASSERT_EQ(plainLength, 4 + payloadLength);
                EXPECT_EQ(std::memcmp(packets[i].data() + 16, plain.data() + 16, plainLength), 0);
            }
            auto again = single;
            uint32_t plainLength = 0;
            ASSERT_FALSE(crypto->DecryptPacketData(again.data(), static_cast<uint32_t>(again.size()), plainLength));
            // The payload starts at 20, behind the IV and the identifier, and plainLength counts
            // the identifier, hence the 4 taken off.
            EXPECT_EQ(ToHex(again.data() + 20, plainLength - 4), ToHex(Payload(40).data(), 40));
        }
        // A prepared length that is no IV and whole blocks is refused, and nothing is sealed.
        std::vector<uint8_t> ragged(16 + 47, 0x5a);
        const PacketCrypto::Prepared bad[] = {{ragged.data(), static_cast<uint32_t>(ragged.size())}};
        test::TraceCapture trace;
        EXPECT_EQ(crypto->SealPrepared(bad, 1), MakeCryptoError(eCryptoParamError));
        // The length is checked before anything is encrypted, so the buffer keeps its fill.
        EXPECT_EQ(ragged, std::vector<uint8_t>(16 + 47, 0x5a));
    }
    // Before the keys are set nothing is prepared or sealed.
    PacketCrypto unkeyed;
    uint8_t out[64];
    uint32_t produced = 0;
    EXPECT_EQ(unkeyed.PreparePacketData(1, out, 4, out, sizeof out, produced), MakeErrorCode(eCipherNotCreated));
    // 32 bytes are a valid prepared length, IV and one block, so the refusal comes from the
    // missing keys.
    const PacketCrypto::Prepared none[] = {{out, 32}};
    EXPECT_EQ(unkeyed.SealPrepared(none, 1), MakeErrorCode(eCipherNotCreated));
}

// Two instances with crossed keys act as the ends of one channel and are shared by four threads.
// Each instance encrypts in two threads while it decrypts in the other two, so state shared
// between calls without protection could corrupt packets here.
TEST(PacketEncryptionTest, ThreadsEncryptAndDecryptAtOnce) {
    uint8_t otherKey[16];
    std::memcpy(otherKey, kKey, 16);
    otherKey[0] ^= 0x5a;
    PacketCrypto agent;
    PacketCrypto datapod;
    const auto aes = std::make_shared<AES128Cipher>();
    // The outgoing key of one end is the incoming key of the other, so a packet opens only at the
    // opposite end. The MAC key is the same throughout.
    ASSERT_FALSE(agent.SetKeys(aes, kKey, otherKey, kMacKey, kMacKey, 20));
    ASSERT_FALSE(datapod.SetKeys(aes, otherKey, kKey, kMacKey, kMacKey, 20));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Lengths run from 0 to 52 and are shifted by the thread number, so threads at the
                // same step handle different sizes.
                const auto payload = Payload(static_cast<std::size_t>(i % 50 + t));
                PacketCrypto& from = t % 2 ? agent : datapod;
                PacketCrypto& to = t % 2 ? datapod : agent;
                std::vector<uint8_t> wire = Encrypt(from, static_cast<uint32_t>(i), payload);
                uint8_t mac[PacketCrypto::kMacSize];
                from.OutgoingMac(wire.data(), static_cast<uint32_t>(wire.size()), mac);
                uint8_t received[PacketCrypto::kMacSize];
                // Both MACs cover the sealed packet, IV included, and must be computed before
                // decryption changes the buffer.
                to.IncomingMac(wire.data(), static_cast<uint32_t>(wire.size()), received);
                uint32_t plainLength = 0;
                // The order matters: the MAC is compared first, then the packet is decrypted, and
                // the payload is compared only once its length is known to match. An empty payload
                // skips memcmp, since its data pointer may be null.
                if (std::memcmp(received, mac, sizeof mac) != 0 ||
                    to.DecryptPacketData(wire.data(), static_cast<uint32_t>(wire.size()), plainLength) ||
                    plainLength != payload.size() + 4 ||
                    (!payload.empty() && std::memcmp(wire.data() + 20, payload.data(), payload.size()) != 0)) {
                    ++failures;
                }
            }
        });
    }
    // The threads use this function's locals by reference, so they must be joined before those go
    // out of scope and before the count is read.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace veyra::util::crypto
