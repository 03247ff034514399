// Data-channel packet encryption: layouts and sizes, fresh IVs, refused ciphers and inputs, and an
// independent decryption with the openssl command-line tool.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/TraceCapture.h"
#include "tests/util/crypto_us/RunCommand.h"
#include "util/crypto_us/CryptoStatus.h"
#include "util/crypto_us/Hashing.h"
#include "util/crypto_us/PacketCrypto.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::util::crypto {
namespace {

using test::RunCommand;
using test::ToHex;

const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

class OtherCipher : public Cipher {
public:
    OtherCipher() : Cipher("OTHER") {}
    uint32_t GetKeyLength() const override { return 16; }
    uint32_t GetIvLength() const override { return 16; }
    std::string GetDigestName() const override { return "SHA1"; }
    CipherType GetCipherType() const override { return static_cast<CipherType>(7); }
};

AutoBuffer Payload(std::size_t length) {
    AutoBuffer payload(static_cast<uint32_t>(length));
    for (std::size_t i = 0; i < length; ++i) payload.Data()[i] = static_cast<uint8_t>(i * 13 + 1);
    return payload;
}

std::string OpensslDecrypt(const AutoBuffer& encrypted) {
    const std::string iv = ToHex(encrypted.Data(), 16);
    const std::string ciphertext(reinterpret_cast<const char*>(encrypted.Data()) + 16, encrypted.Size() - 16);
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
    EXPECT_EQ(ToString(cipher.GetCipherType()), "0");
}

TEST(PacketEncryptionTest, SizesAndOpensslDecryptionGiveIdentifierAndPayload) {
    const auto cipher = std::make_shared<AES128Cipher>();
    struct Case {
        std::size_t payload;
        uint32_t encrypted;
    };
    const Case cases[] = {{0, 32}, {11, 32}, {12, 48}, {27, 48}, {28, 64}, {1400, 1424}};
    for (const auto& c : cases) {
        const AutoBuffer payload = Payload(c.payload);
        AutoBuffer encrypted;
        const uint32_t id = 0x01020304u + static_cast<uint32_t>(c.payload);
        ASSERT_FALSE(EncryptPacketData(payload, cipher, kKey, id, encrypted));
        ASSERT_EQ(encrypted.Size(), c.encrypted) << c.payload;
        const std::string plain = OpensslDecrypt(encrypted);
        ASSERT_EQ(plain.size(), 4 + c.payload);
        const uint32_t bigEndianId = ByteSwap32(id);
        EXPECT_EQ(ToHex(plain.data(), 4), ToHex(&bigEndianId, 4));
        EXPECT_EQ(plain.substr(4), payload.ToString(payload.Size(), true));

        AutoBuffer block;
        ASSERT_FALSE(DecryptPacketData(cipher, kKey, encrypted.Data(), encrypted.Size(), block));
        EXPECT_EQ(block.ToString(block.Size(), true), plain);
    }
}

TEST(PacketEncryptionTest, IdentifierOneIsBigEndianAndIvIsFreshPerPacket) {
    const auto cipher = std::make_shared<AES128Cipher>();
    const AutoBuffer payload = Payload(20);
    AutoBuffer first;
    AutoBuffer second;
    ASSERT_FALSE(EncryptPacketData(payload, cipher, kKey, 1, first));
    ASSERT_FALSE(EncryptPacketData(payload, cipher, kKey, 1, second));
    EXPECT_FALSE(first == second);
    EXPECT_NE(ToHex(first.Data(), 16), ToHex(second.Data(), 16));
    AutoBuffer a;
    AutoBuffer b;
    ASSERT_FALSE(DecryptPacketData(cipher, kKey, first.Data(), first.Size(), a));
    ASSERT_FALSE(DecryptPacketData(cipher, kKey, second.Data(), second.Size(), b));
    EXPECT_TRUE(a == b);
    EXPECT_EQ(ToHex(a.Data(), 4), "00000001");
}

TEST(PacketEncryptionTest, PerformStepsMatchOpensslWithAGivenIv) {
    const auto cipher = std::make_shared<AES128Cipher>();
    uint8_t iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);
    const AutoBuffer payload = Payload(33);
    AutoBuffer ciphertext;
    const uint32_t idInMemory = ByteSwap32(0x11223344u);
    ASSERT_FALSE(PerformPacketEncryption(cipher, kKey, iv, idInMemory, payload, ciphertext));
    std::string plain = "\x11\x22\x33\x44" + payload.ToString(payload.Size(), true);
    const auto tool =
        RunCommand({"openssl", "enc", "-aes-128-cbc", "-K", ToHex(kKey, 16), "-iv", ToHex(iv, 16)}, plain);
    ASSERT_EQ(tool.status, 0);
    EXPECT_EQ(ciphertext.ToString(ciphertext.Size(), true), tool.out);
    AutoBuffer block;
    ASSERT_FALSE(PerformPacketDecryption(cipher, kKey, AutoBuffer(iv, 16), ciphertext, block));
    EXPECT_EQ(block.ToString(block.Size(), true), plain);
}

TEST(PacketEncryptionTest, OtherCipherTypeIsRefusedBothWays) {
    const std::shared_ptr<Cipher> cipher = std::make_shared<OtherCipher>();
    const AutoBuffer payload = Payload(10);
    uint8_t iv[16] = {};
    test::TraceCapture trace;
    AutoBuffer out("keep", 4);
    EXPECT_EQ(EncryptPacketData(payload, cipher, kKey, 1, out), MakeErrorCode(eCipherNotCreated));
    EXPECT_EQ(PerformPacketEncryption(cipher, kKey, iv, 1, payload, out), MakeErrorCode(eCipherNotCreated));
    EXPECT_EQ(trace.Count("Invalid cipher type to encrypt packet: 7"), 2u);
    const AutoBuffer input = Payload(48);
    EXPECT_EQ(DecryptPacketData(cipher, kKey, input.Data(), input.Size(), out), MakeErrorCode(eCipherNotCreated));
    EXPECT_EQ(PerformPacketDecryption(cipher, kKey, AutoBuffer(iv, 16), Payload(32), out),
              MakeErrorCode(eCipherNotCreated));
    EXPECT_EQ(trace.Count("Invalid cipher type to decrypt packet: 7"), 2u);
    EXPECT_EQ(out.ToString(), "keep");
    EXPECT_EQ(MakeErrorCode(eCipherNotCreated).value(), 48);
}

TEST(PacketDecryptionTest, BadInputsFailWithBothTraceLines) {
    const auto cipher = std::make_shared<AES128Cipher>();
    AutoBuffer encrypted;
    ASSERT_FALSE(EncryptPacketData(Payload(30), cipher, kKey, 5, encrypted));
    uint8_t wrongKey[16];
    std::memcpy(wrongKey, kKey, 16);
    wrongKey[15] ^= 0x80;
    struct Case {
        const char* name;
        uint32_t length;
        const uint8_t* key;
        int expected;
    };
    const Case cases[] = {
        {"ragged ciphertext", encrypted.Size() - 1, kKey, eCryptoAlignmentError},
        {"iv only", 16, kKey, eCryptoAlignmentError},
        {"wrong key", encrypted.Size(), wrongKey, eCryptoDecodeError},
    };
    for (const auto& c : cases) {
        test::TraceCapture trace;
        AutoBuffer out("keep", 4);
        const auto error = DecryptPacketData(cipher, c.key, encrypted.Data(), c.length, out);
        EXPECT_EQ(error, MakeCryptoError(static_cast<CryptoStatus>(c.expected))) << c.name;
        EXPECT_EQ(out.ToString(), "keep");
        EXPECT_EQ(trace.Count("CCCrypt failed to decrypt data: "), 1u) << c.name;
        EXPECT_EQ(trace.Count("DecryptPacketData failed with ("), 1u) << c.name;
    }
}

TEST(PacketDecryptionTest, InputShorterThanTheIvIsRefusedWithoutCipherCall) {
    const auto cipher = std::make_shared<AES128Cipher>();
    const uint8_t input[15] = {};
    for (uint32_t length : {0u, 1u, 15u}) {
        test::TraceCapture trace;
        AutoBuffer out("keep", 4);
        EXPECT_EQ(DecryptPacketData(cipher, kKey, input, length, out), MakeErrorCode(ePacketDecryptionFailed));
        EXPECT_EQ(out.ToString(), "keep");
        EXPECT_EQ(trace.Count("CCCrypt failed"), 0u);
        EXPECT_EQ(trace.Count("DecryptPacketData failed with (49)"), 1u);
    }
    AutoBuffer out;
    EXPECT_TRUE(DecryptPacketData(cipher, kKey, nullptr, 32, out));
}

TEST(PacketEncryptionTest, ThreadsEncryptAndDecryptIndependently) {
    const auto cipher = std::make_shared<AES128Cipher>();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            uint8_t key[16];
            std::memcpy(key, kKey, 16);
            key[0] = static_cast<uint8_t>(t);
            const AutoBuffer hmacKey(key, 16);
            for (int i = 0; i < 200; ++i) {
                const AutoBuffer payload = Payload(static_cast<std::size_t>(i % 50 + t));
                AutoBuffer encrypted;
                AutoBuffer block;
                AutoBuffer mac;
                if (EncryptPacketData(payload, cipher, key, static_cast<uint32_t>(i), encrypted) ||
                    DecryptPacketData(cipher, key, encrypted.Data(), encrypted.Size(), block) ||
                    HmacSha1(hmacKey, encrypted.Data(), encrypted.Size(), 20, mac) || mac.Size() != 20 ||
                    block.Size() != payload.Size() + 4 ||
                    (!payload.Empty() && std::memcmp(block.Data() + 4, payload.Data(), payload.Size()) != 0)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace veyra::util::crypto
