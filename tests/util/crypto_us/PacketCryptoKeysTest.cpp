// The data channel's per-packet protection against one-shot OpenSSL references: what a packet
// carries is standard AES-128-CBC with PKCS#7 padding under the IV in front of it, and HMAC-SHA1.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "util/crypto_us/CryptoStatus.h"
#include "util/crypto_us/PacketCrypto.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::util::crypto {
namespace {

// Checks PacketCrypto in both directions against OpenSSL's EVP and HMAC calls. The fixture keys
// one instance with different cipher and MAC keys for sending and receiving, so swapped directions
// cannot pass. Plain builds the expected plaintext, a packet identifier followed by filler, and
// ReferenceCbc either opens what the instance sealed under the outgoing key or seals what the
// instance must open under the incoming one. The last test makes its own instances, because it
// needs them unkeyed, keyed without a cipher, or refused.
const uint8_t kOutKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                             0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const uint8_t kInKey[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                            0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
const uint8_t kOutMac[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const uint8_t kInMac[20] = {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// Runs the cipher with EVP's default PKCS#7 padding, so a decryption also verifies and strips the
// padding. The extra 32 bytes leave room for the padding block that encryption can add.
std::vector<uint8_t> ReferenceCbc(bool encrypt, const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t length,
                                  bool& ok) {
    std::vector<uint8_t> out(length + 32);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    // The chain stops at the first failing call. The final call writes at offset n, after what the
    // update produced: encrypting 16 bytes gives n = 16 and then a whole padding block, m = 16.
    ok = EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
         EVP_CipherUpdate(context, out.data(), &n, in, static_cast<int>(length)) == 1 &&
         EVP_CipherFinal_ex(context, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(context);
    out.resize(ok ? static_cast<size_t>(n + m) : 0);
    return out;
}

// Puts the identifier in front in big-endian order, as the packets carry it. The filler depends on
// size as well as position, so packets of different sizes also differ in content.
std::vector<uint8_t> Plain(uint32_t id, uint32_t size) {
    std::vector<uint8_t> p{static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                           static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    for (uint32_t i = 0; i < size; ++i) p.push_back(static_cast<uint8_t>(i * 7 + size));
    return p;
}

class PacketCryptoKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SetKeys returns an error that tests false on success. The outgoing key comes before the
        // incoming one, for the cipher and the MAC alike.
        ASSERT_FALSE(m_crypto.SetKeys(std::make_shared<AES128Cipher>(), kOutKey, kInKey, kOutMac, kInMac, 20));
    }
    PacketCrypto m_crypto;
};

TEST_F(PacketCryptoKeysTest, SealedPacketsAreCbcUnderTheirOwnFreshIv) {
    std::set<std::string> ivs;
    // Sizes around the block boundaries (id + packet = 15, 16, 17 bytes) and full-size packets.
    for (uint32_t size : {0u, 1u, 11u, 12u, 13u, 28u, 100u, 1400u, 1500u}) {
        for (uint32_t round = 0; round < 3; ++round) {
            // Gives each packet of the loop its own identifier: size 0 uses 1 to 3, size 1 uses 11
            // to 13.
            const uint32_t id = size * 10 + round + 1;
            const std::vector<uint8_t> plain = Plain(id, size);
            std::vector<uint8_t> out(m_crypto.EncryptedSize(size));
            // IV, then identifier and packet padded up to the next block. Size 11 makes 15 plain
            // bytes and 32 in all; size 12 makes 16, which need a full padding block, so 48.
            EXPECT_EQ(out.size(), 16 + (plain.size() / 16 + 1) * 16);
            uint32_t produced = 0;
            // The four identifier bytes are skipped because EncryptPacketData puts the identifier
            // in front itself.
            ASSERT_FALSE(m_crypto.EncryptPacketData(id, plain.data() + 4, size, out.data(),
                                                    static_cast<uint32_t>(out.size()), produced));
            ASSERT_EQ(produced, out.size());
            ivs.emplace(reinterpret_cast<const char*>(out.data()), 16);
            bool ok = false;
            const auto decrypted = ReferenceCbc(false, kOutKey, out.data(), out.data() + 16, produced - 16, ok);
            ASSERT_TRUE(ok) << "size " << size;
            EXPECT_EQ(decrypted, plain) << "size " << size;
        }
    }
    // Nine sizes with three rounds each make 27 packets; a repeated IV would collapse in the set
    // and lower the count.
    EXPECT_EQ(ivs.size(), 27u);  // no IV used twice
    // Too small an output buffer is refused, nothing is written past it.
    std::vector<uint8_t> small(20);
    uint32_t produced = 0;
    const uint8_t packet[8] = {};
    // Eight bytes need 32: the IV and one block of identifier, packet and four padding bytes. A
    // stated capacity of 16 is refused and produced stays 0.
    EXPECT_TRUE(m_crypto.EncryptPacketData(1, packet, 8, small.data(), 16, produced));
    EXPECT_EQ(produced, 0u);
}

TEST_F(PacketCryptoKeysTest, OpeningTakesReferencePacketsAndRefusesBadOnes) {
    for (uint32_t size : {0u, 12u, 27u, 1400u}) {
        const std::vector<uint8_t> plain = Plain(size + 5, size);
        uint8_t iv[16];
        for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(size + i);
        bool ok = false;
        // Sealed under the incoming key, since that is the one DecryptPacketData opens with. Size
        // 12 gives 16 plain bytes and so a whole padding block, size 27 gives 31 and a single
        // padding byte.
        const auto cipherText = ReferenceCbc(true, kInKey, iv, plain.data(), plain.size(), ok);
        ASSERT_TRUE(ok);
        std::vector<uint8_t> wire(iv, iv + 16);
        wire.insert(wire.end(), cipherText.begin(), cipherText.end());
        uint32_t plainLength = 0;
        ASSERT_FALSE(m_crypto.DecryptPacketData(wire.data(), static_cast<uint32_t>(wire.size()), plainLength));
        ASSERT_EQ(plainLength, plain.size());
        // Decryption works in place: the plaintext replaces the ciphertext behind the IV, and
        // plainLength leaves out the padding.
        EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 16, wire.begin() + 16 + plainLength), plain);
    }
    // A length that is no whole number of blocks, only an IV, or a last block that decrypts to
    // bad padding: refused with the cipher library's status.
    const auto ragged = MakeCryptoError(eCryptoAlignmentError);
    std::vector<uint8_t> junk(16 + 32, 0xab);
    uint32_t plainLength = 0;
    EXPECT_EQ(m_crypto.DecryptPacketData(junk.data(), 16 + 31, plainLength), ragged);
    // With the IV alone the ciphertext is empty. Padded CBC has at least one block, so this gets
    // the same status as a ragged length.
    EXPECT_EQ(m_crypto.DecryptPacketData(junk.data(), 16, plainLength), ragged);
    uint8_t iv[16] = {};
    uint8_t badPadding[32];
    std::memset(badPadding, 0, sizeof badPadding);  // last byte 0: no valid PKCS#7 padding
    int n = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, kInKey, iv);
    // With padding off the zero bytes are encrypted as they are, and the update call yields both
    // blocks without a final call. With padding on, the end of the message would be valid.
    EVP_CIPHER_CTX_set_padding(context, 0);
    std::vector<uint8_t> wire(iv, iv + 16);
    wire.resize(48);
    EVP_EncryptUpdate(context, wire.data() + 16, &n, badPadding, 32);
    EVP_CIPHER_CTX_free(context);
    EXPECT_EQ(m_crypto.DecryptPacketData(wire.data(), 48, plainLength), MakeCryptoError(eCryptoDecodeError));
    // The context is still good for the next packet.
    const std::vector<uint8_t> plain = Plain(9, 40);
    bool ok = false;
    const auto cipherText = ReferenceCbc(true, kInKey, iv, plain.data(), plain.size(), ok);
    std::vector<uint8_t> good(iv, iv + 16);
    good.insert(good.end(), cipherText.begin(), cipherText.end());
    // Uses the same instance right after its failed decryption, so state left over from the bad
    // packet would show here.
    ASSERT_FALSE(m_crypto.DecryptPacketData(good.data(), static_cast<uint32_t>(good.size()), plainLength));
    EXPECT_EQ(std::vector<uint8_t>(good.begin() + 16, good.begin() + 16 + plainLength), plain);
}

TEST_F(PacketCryptoKeysTest, MacsAreHmacSha1UnderTheirDirectionsKey) {
    // 63, 64 and 65 lie around SHA-1's 64-byte block, where the hash changes how it splits its
    // input.
    for (size_t size : {1u, 63u, 64u, 65u, 1436u}) {
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i ^ size);
        uint8_t reference[20];
        unsigned int length = 0;
        HMAC(EVP_sha1(), kOutMac, 20, data.data(), data.size(), reference, &length);
        uint8_t mac[20];
        m_crypto.OutgoingMac(data.data(), static_cast<uint32_t>(size), mac);
        EXPECT_EQ(std::memcmp(mac, reference, 20), 0) << size;
        HMAC(EVP_sha1(), kInMac, 20, data.data(), data.size(), reference, &length);
        m_crypto.IncomingMac(data.data(), static_cast<uint32_t>(size), mac);
        EXPECT_EQ(std::memcmp(mac, reference, 20), 0) << size;
    }
}

TEST(PacketCryptoPlainTest, UnkeyedRefusesAndASwitchedOffCipherSendsIdAndPacket) {
    PacketCrypto unkeyed;
    uint8_t out[64];
    uint32_t produced = 0;
    const uint8_t packet[4] = {0x45, 0, 0, 4};
    EXPECT_EQ(unkeyed.EncryptPacketData(1, packet, 4, out, sizeof out, produced), MakeErrorCode(eCipherNotCreated));
    PacketCrypto plain;
    // A null cipher is accepted and means no encryption, unlike an instance on which SetKeys was
    // never called.
    ASSERT_FALSE(plain.SetKeys(nullptr, nullptr, nullptr, nullptr, nullptr, 0));
    ASSERT_FALSE(plain.EncryptPacketData(0x01020304, packet, 4, out, sizeof out, produced));
    const uint8_t expected[8] = {1, 2, 3, 4, 0x45, 0, 0, 4};
    // Without a cipher there is no IV and no padding: four identifier bytes in big-endian order
    // and the four packet bytes.
    ASSERT_EQ(produced, 8u);
    EXPECT_EQ(std::memcmp(out, expected, 8), 0);
    uint8_t mac[20];
    plain.OutgoingMac(out, produced, mac);
    EXPECT_EQ(mac[0] | mac[19], 0);  // no HMAC key: an all-zero MAC
    // A cipher that is on needs two 16-byte keys.
    class LongKeyCipher final : public AES128Cipher {
    public:
        // Nothing but the key length differs from AES128Cipher, so the refusal below comes from
        // the length and not from the cipher type.
        uint32_t GetKeyLength() const override { return 32; }
    };
    PacketCrypto wrong;
    EXPECT_EQ(wrong.SetKeys(std::make_shared<LongKeyCipher>(), kOutKey, kInKey, kOutMac, kInMac, 20),
              MakeErrorCode(eCipherNotCreated));
}

}  // namespace
}  // namespace veyra::util::crypto
