// Data-channel protection with contexts keyed once: the AES contexts are keyed when the keys are
// set and never set up again (a packet's IV is folded into its first block); the HMAC keeps the hash states after its
// inner and outer key blocks and copies them per packet, so no packet initialises or allocates anything.

// The SHA-1 context is a plain structure that can be copied; the EVP digest API would duplicate
// a provider context (an allocation) for each packet.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "veyra_us/openvpn-comm/DataCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <mutex>

#include "util/error_us/ApplicationCategory.h"

namespace veyra::openvpn {

using boost::system::error_code;
using util::MakeErrorCode;

namespace {
constexpr uint32_t kBlock = 16;
constexpr uint32_t kShaBlock = 64;
constexpr uint32_t kIdSize = 4;
// IVs are drawn from the random generator 256 at a time: one call per packet costs more than
// sealing a small packet.
constexpr uint32_t kIvPoolSize = 256 * DataCrypto::kIvSize;

struct HmacKey {
    bool keyed = false;
    SHA_CTX inner{};
    SHA_CTX outer{};

    void Set(const uint8_t* key, uint32_t length) {
        keyed = key != nullptr && length > 0 && length <= kShaBlock;
        if (!keyed) return;
        uint8_t pad[kShaBlock];
        for (uint32_t i = 0; i < kShaBlock; ++i) pad[i] = static_cast<uint8_t>((i < length ? key[i] : 0) ^ 0x36);
        SHA1_Init(&inner);
        SHA1_Update(&inner, pad, kShaBlock);
        for (uint32_t i = 0; i < kShaBlock; ++i) pad[i] = static_cast<uint8_t>((i < length ? key[i] : 0) ^ 0x5c);
        SHA1_Init(&outer);
        SHA1_Update(&outer, pad, kShaBlock);
        OPENSSL_cleanse(pad, sizeof pad);
    }

    void Compute(const uint8_t* bytes, uint32_t length, uint8_t* mac) const {
        if (!keyed || bytes == nullptr || length == 0) {
            std::memset(mac, 0, DataCrypto::kMacSize);
            return;
        }
        SHA_CTX context = inner;
        uint8_t digest[SHA_DIGEST_LENGTH];
        SHA1_Update(&context, bytes, length);
        SHA1_Final(digest, &context);
        context = outer;
        SHA1_Update(&context, digest, sizeof digest);
        SHA1_Final(mac, &context);
        OPENSSL_cleanse(&context, sizeof context);
    }

    void Clear() {
        OPENSSL_cleanse(&inner, sizeof inner);
        OPENSSL_cleanse(&outer, sizeof outer);
        keyed = false;
    }
};
}  // namespace

struct DataCrypto::State {
    bool keyed = false;
    bool encrypt = true;
    // Sending runs on the threads that hand packets to the tunnel and on its I/O thread (the
    // keepalive); each context is used by one packet at a time.
    std::mutex sealLock;
    std::mutex openLock;
    EVP_CIPHER_CTX* sealContext = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* openContext = EVP_CIPHER_CTX_new();
    HmacKey outMac;
    HmacKey inMac;
    uint8_t ivPool[kIvPoolSize];
    uint32_t ivPoolUsed = kIvPoolSize;  // guarded by sealLock
    // The contexts' CBC chaining values: the last ciphertext block each has processed (the zero IV
    // after keying). A packet's own IV is folded into its first block instead of setting up the
    // context again (see Seal and OpenInPlace).
    uint8_t sealChain[kBlock] = {};  // guarded by sealLock
    uint8_t openChain[kBlock] = {};  // guarded by openLock

    ~State() {
        EVP_CIPHER_CTX_free(sealContext);
        EVP_CIPHER_CTX_free(openContext);
        outMac.Clear();
        inMac.Clear();
    }
};

DataCrypto::DataCrypto() : m_state(std::make_unique<State>()) {}
DataCrypto::~DataCrypto() = default;

error_code DataCrypto::SetKeys(bool encrypt, const uint8_t* outCipherKey, const uint8_t* inCipherKey,
                               uint32_t cipherKeyLength, const uint8_t* outHmacKey, const uint8_t* inHmacKey,
                               uint32_t hmacKeyLength) {
    State& s = *m_state;
    s.keyed = false;
    s.encrypt = encrypt;
    s.outMac.Set(outHmacKey, hmacKeyLength);
    s.inMac.Set(inHmacKey, hmacKeyLength);
    if (encrypt) {
        if (!s.sealContext || !s.openContext || cipherKeyLength != 16 || !outCipherKey || !inCipherKey)
            return MakeErrorCode(util::eCipherNotCreated);
        const uint8_t zeroIv[kIvSize] = {};
        if (EVP_EncryptInit_ex(s.sealContext, EVP_aes_128_cbc(), nullptr, outCipherKey, zeroIv) != 1 ||
            EVP_DecryptInit_ex(s.openContext, EVP_aes_128_cbc(), nullptr, inCipherKey, zeroIv) != 1)
            return MakeErrorCode(util::eCipherNotCreated);
        // Padding is added and checked here, so that a whole packet is one cipher call.
        EVP_CIPHER_CTX_set_padding(s.sealContext, 0);
        EVP_CIPHER_CTX_set_padding(s.openContext, 0);
        std::memset(s.sealChain, 0, sizeof s.sealChain);
        std::memset(s.openChain, 0, sizeof s.openChain);
    }
    s.keyed = true;
    return {};
}

bool DataCrypto::Keyed() const { return m_state->keyed; }

uint32_t DataCrypto::SealedSize(uint32_t ipLength) const {
    if (!m_state->encrypt) return kIdSize + ipLength;
    return kIvSize + ((kIdSize + ipLength) / kBlock + 1) * kBlock;
}

error_code DataCrypto::Seal(uint32_t packetId, const uint8_t* ipPacket, uint32_t ipLength, uint8_t* out,
                            uint32_t capacity, uint32_t& produced) {
    State& s = *m_state;
    produced = 0;
    if (!s.keyed) return MakeErrorCode(util::eCipherNotCreated);
    const uint32_t size = SealedSize(ipLength);
    if (size > capacity || (ipLength > 0 && ipPacket == nullptr)) return MakeErrorCode(util::eInvalidParameter);
    const uint8_t id[kIdSize] = {static_cast<uint8_t>(packetId >> 24), static_cast<uint8_t>(packetId >> 16),
                                 static_cast<uint8_t>(packetId >> 8), static_cast<uint8_t>(packetId)};
    if (!s.encrypt) {
        std::memcpy(out, id, kIdSize);
        if (ipLength) std::memcpy(out + kIdSize, ipPacket, ipLength);
        produced = size;
        return {};
    }
    const uint32_t plainLength = kIdSize + ipLength;
    const uint32_t padLength = kBlock - plainLength % kBlock;
    uint8_t* cipherText = out + kIvSize;
    // Id, packet and padding laid out where the ciphertext goes, then encrypted in place in one call.
    if (ipLength) std::memmove(cipherText + kIdSize, ipPacket, ipLength);
    std::memcpy(cipherText, id, kIdSize);
    std::memset(cipherText + plainLength, static_cast<int>(padLength), padLength);
    const int cipherLength = static_cast<int>(size - kIvSize);
    int written = 0;
    std::lock_guard lock(s.sealLock);
    // Never encrypt under an IV that was not drawn; each drawn IV is used once.
    if (s.ivPoolUsed == kIvPoolSize) {
        if (RAND_bytes(s.ivPool, static_cast<int>(kIvPoolSize)) != 1) return MakeErrorCode(util::eCipherNotCreated);
        s.ivPoolUsed = 0;
    }
    std::memcpy(out, s.ivPool + s.ivPoolUsed, kIvSize);
    s.ivPoolUsed += kIvSize;
    // CBC: C1 = E(P1 ^ IV). The context chains from its last block L, so P1 ^ IV ^ L goes in and
    // E(P1 ^ IV ^ L ^ L) comes out: the same ciphertext without setting the IV (a provider call).
    for (uint32_t i = 0; i < kBlock; ++i) cipherText[i] ^= static_cast<uint8_t>(out[i] ^ s.sealChain[i]);
    if (EVP_EncryptUpdate(s.sealContext, cipherText, &written, cipherText, cipherLength) != 1 ||
        written != cipherLength) {
        // Where the context's chain stands is unknown now: start it again from the zero IV.
        const uint8_t zeroIv[kIvSize] = {};
        std::memset(s.sealChain, 0, sizeof s.sealChain);
        if (EVP_EncryptInit_ex(s.sealContext, nullptr, nullptr, nullptr, zeroIv) != 1) s.keyed = false;
        return MakeErrorCode(util::eCipherNotCreated);
    }
    std::memcpy(s.sealChain, cipherText + cipherLength - kBlock, kBlock);
    produced = size;
    return {};
}

error_code DataCrypto::OpenInPlace(uint8_t* bytes, uint32_t length, uint32_t& plainLength) {
    State& s = *m_state;
    plainLength = 0;
    if (!s.keyed) return MakeErrorCode(util::eCipherNotCreated);
    if (!s.encrypt) {
        plainLength = length;
        return {};
    }
    if (length < kIvSize + kBlock || (length - kIvSize) % kBlock != 0)
        return MakeErrorCode(util::ePacketDecryptionFailed);
    uint8_t* cipherText = bytes + kIvSize;
    const int cipherLength = static_cast<int>(length - kIvSize);
    int written = 0;
    {
        std::lock_guard lock(s.openLock);
        // CBC: P1 = D(C1) ^ IV. The context chains from its last block L and gives D(C1) ^ L: the
        // first block is set right by ^ L ^ IV, without setting the IV (a provider call).
        uint8_t last[kBlock];
        std::memcpy(last, cipherText + cipherLength - kBlock, kBlock);
        if (EVP_DecryptUpdate(s.openContext, cipherText, &written, cipherText, cipherLength) != 1 ||
            written != cipherLength) {
            const uint8_t zeroIv[kIvSize] = {};
            std::memset(s.openChain, 0, sizeof s.openChain);
            if (EVP_DecryptInit_ex(s.openContext, nullptr, nullptr, nullptr, zeroIv) != 1) s.keyed = false;
            return MakeErrorCode(util::ePacketDecryptionFailed);
        }
        for (uint32_t i = 0; i < kBlock; ++i) cipherText[i] ^= static_cast<uint8_t>(s.openChain[i] ^ bytes[i]);
        std::memcpy(s.openChain, last, kBlock);
    }
    const uint8_t padLength = cipherText[cipherLength - 1];
    if (padLength == 0 || padLength > kBlock) return MakeErrorCode(util::ePacketDecryptionFailed);
    for (uint32_t i = 1; i <= padLength; ++i) {
        if (cipherText[cipherLength - i] != padLength) return MakeErrorCode(util::ePacketDecryptionFailed);
    }
    plainLength = static_cast<uint32_t>(cipherLength) - padLength;
    return {};
}

void DataCrypto::OutgoingMac(const uint8_t* bytes, uint32_t length, uint8_t* mac) const {
    m_state->outMac.Compute(bytes, length, mac);
}

bool DataCrypto::IncomingMacMatches(const uint8_t* bytes, uint32_t length, const uint8_t* mac) const {
    uint8_t computed[kMacSize];
    m_state->inMac.Compute(bytes, length, computed);
    return CRYPTO_memcmp(computed, mac, kMacSize) == 0;
}

}  // namespace veyra::openvpn
