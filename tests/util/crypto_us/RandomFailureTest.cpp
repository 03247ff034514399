// A failing random source: RandomBytes reports it and packet encryption refuses the packet instead
// of encrypting under an IV that was never drawn.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstring>

#include "support/TraceCapture.h"
#include "util/crypto_us/CryptoStatus.h"
#include "util/crypto_us/PacketCrypto.h"
#include "util/crypto_us/Random.h"

namespace veyra::util::crypto {
namespace {

// OpenSSL reads 1 from these callbacks as success, so 0 means failure. The buffer argument is left
// alone, which lets the tests check that old contents survive.
int FailingBytes(unsigned char*, int) { return 0; }
int FailingStatus() { return 0; }

class FailingRandom : public ::testing::Test {
protected:
    void SetUp() override {
        // The RAND method is process-wide state, so the previous one is saved before the swap and
        // TearDown puts it back for later tests.
        m_saved = RAND_get_rand_method();
        m_method.bytes = FailingBytes;
        m_method.pseudorand = FailingBytes;
        m_method.status = FailingStatus;
        ASSERT_EQ(RAND_set_rand_method(&m_method), 1);
    }
    void TearDown() override { RAND_set_rand_method(m_saved); }

    // OpenSSL keeps the pointer it is given, so the table is a fixture member that stays alive
    // until TearDown has uninstalled it.
    RAND_METHOD m_method{};
    const RAND_METHOD* m_saved = nullptr;
};

TEST_F(FailingRandom, RandomBytesReportsAndKeepsTheBuffer) {
    test::TraceCapture trace;
    uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(RandomBytes(buffer, 8), MakeCryptoError(eCryptoRandomFailure));
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[7], 8);
    // A failed draw yields 0 here, and this second call accounts for the second trace line counted
    // below.
    EXPECT_EQ(RandomByte(), 0);
    EXPECT_EQ(trace.Count("SecRandomCopyBytes failed with error: -4306"), 2u);
}

TEST_F(FailingRandom, EncryptionRefusesThePacket) {
    const uint8_t key[16] = {};
    PacketCrypto crypto;
    // A false result means the keys were accepted. This runs before the capture starts, so only
    // the encryption is traced.
    ASSERT_FALSE(crypto.SetKeys(std::make_shared<AES128Cipher>(), key, key, key, key, 16));
    test::TraceCapture trace;
    const uint8_t payload[7] = {'p', 'a', 'y', 'l', 'o', 'a', 'd'};
    uint8_t out[32];
    std::memset(out, 0xee, sizeof out);
    uint32_t produced = 0;
    EXPECT_EQ(crypto.EncryptPacketData(1, payload, sizeof payload, out, sizeof out, produced),
              MakeCryptoError(eCryptoRandomFailure));
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(out[0], 0xee);
    EXPECT_EQ(trace.Count("EncryptPacketData failed with (-4306)"), 1u);
}

}  // namespace
}  // namespace veyra::util::crypto
