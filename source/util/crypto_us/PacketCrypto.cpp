// Data-channel packet encryption with contexts keyed once: the AES contexts are keyed when the keys
// are set and never set up again (a packet's IV is folded into its first block); the HMAC keeps the
// hash states after its inner and outer key blocks and copies them per packet, so no packet
// initialises or allocates anything.

// The SHA-1 context is a plain structure that can be copied; the EVP digest API would duplicate
// a provider context (an allocation) for each packet.
//
// Packets sealed together are encrypted with the processor's AES instructions where it has them,
// several CBC chains side by side: within one packet each block's ten rounds wait for the block
// before it (the cipher library's CBC encryption goes at that pace), while the rounds of
// different packets are independent and overlap. The round keys are expanded once, when the keys
// are set; without the instructions the prepared packets go through the library's context one
// after another.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "util/crypto_us/PacketCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#define VEYRA_PACKET_CRYPTO_AESNI 1
#else
#define VEYRA_PACKET_CRYPTO_AESNI 0
#endif

#include "logging/TraceLog.h"
#include "util/crypto_us/CryptoStatus.h"
#include "util/crypto_us/Random.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::util::crypto {

using boost::system::error_code;
using veyra::logging::eLogError;

namespace {
constexpr uint32_t kBlock = 16;
constexpr uint32_t kShaBlock = 64;
constexpr uint32_t kIdSize = 4;
constexpr uint32_t kKeySize = 16;
// IVs are drawn from the random generator 256 at a time: one call per packet costs more than
// encrypting a small packet.
constexpr uint32_t kIvPoolSize = 256 * PacketCrypto::kIvSize;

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
            std::memset(mac, 0, PacketCrypto::kMacSize);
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

#if VEYRA_PACKET_CRYPTO_AESNI
constexpr unsigned kRounds = 10;
// CBC chains encrypted side by side at most: enough to cover an AES round's latency.
constexpr unsigned kLanes = 8;
constexpr std::size_t kRoundKeysSize = (kRounds + 1) * kBlock;

bool HasAesInstructions() {
    static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return has;
}

template <int Rcon>
__attribute__((target("aes,sse2"))) __m128i NextRoundKey(__m128i key) {
    const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, Rcon), 0xff);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

// The AES-128 encryption round keys of key (FIPS-197 key expansion).
__attribute__((target("aes,sse2"))) void ExpandKey(const uint8_t* key, uint8_t* roundKeys) {
    auto* out = reinterpret_cast<__m128i*>(roundKeys);
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    _mm_storeu_si128(out, k);
    k = NextRoundKey<0x01>(k);
    _mm_storeu_si128(out + 1, k);
    k = NextRoundKey<0x02>(k);
    _mm_storeu_si128(out + 2, k);
    k = NextRoundKey<0x04>(k);
    _mm_storeu_si128(out + 3, k);
    k = NextRoundKey<0x08>(k);
    _mm_storeu_si128(out + 4, k);
    k = NextRoundKey<0x10>(k);
    _mm_storeu_si128(out + 5, k);
    k = NextRoundKey<0x20>(k);
    _mm_storeu_si128(out + 6, k);
    k = NextRoundKey<0x40>(k);
    _mm_storeu_si128(out + 7, k);
    k = NextRoundKey<0x80>(k);
    _mm_storeu_si128(out + 8, k);
    k = NextRoundKey<0x1b>(k);
    _mm_storeu_si128(out + 9, k);
    k = NextRoundKey<0x36>(k);
    _mm_storeu_si128(out + 10, k);
}

// One CBC step of N chains: block i (at blocks[i]) becomes E(block ^ chains[i]), which is also
// the chain's next value.
template <unsigned N>
__attribute__((target("aes,sse2"))) void EncryptStep(const uint8_t* roundKeys, uint8_t* const* blocks,
                                                     __m128i* chains) {
    const auto* keys = reinterpret_cast<const __m128i*>(roundKeys);
    __m128i state[N];
    const __m128i first = _mm_loadu_si128(keys);
#pragma GCC unroll 8
    for (unsigned i = 0; i < N; ++i)
        state[i] = _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[i])), chains[i]),
                                 first);
#pragma GCC unroll 9
    for (unsigned r = 1; r < kRounds; ++r) {
        const __m128i key = _mm_loadu_si128(keys + r);
#pragma GCC unroll 8
        for (unsigned i = 0; i < N; ++i) state[i] = _mm_aesenc_si128(state[i], key);
    }
    const __m128i last = _mm_loadu_si128(keys + kRounds);
#pragma GCC unroll 8
    for (unsigned i = 0; i < N; ++i) {
        chains[i] = _mm_aesenclast_si128(state[i], last);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks[i]), chains[i]);
    }
}

// Encrypts up to kLanes prepared packets in place (IV, then whole plain blocks), side by side.
__attribute__((target("aes,sse2"))) void SealSideBySide(const uint8_t* roundKeys, const PacketCrypto::Prepared* packets,
                                                        unsigned count) {
    uint8_t* blocks[kLanes];
    uint32_t left[kLanes];
    __m128i chains[kLanes];
    unsigned lanes = 0;
    for (unsigned i = 0; i < count; ++i) {
        const uint32_t n = (packets[i].length - PacketCrypto::kIvSize) / kBlock;
        if (n == 0) continue;
        chains[lanes] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packets[i].data));
        blocks[lanes] = packets[i].data + PacketCrypto::kIvSize;
        left[lanes] = n;
        ++lanes;
    }
    while (lanes > 0) {
        switch (lanes) {
            case 1:
                EncryptStep<1>(roundKeys, blocks, chains);
                break;
            case 2:
                EncryptStep<2>(roundKeys, blocks, chains);
                break;
            case 3:
                EncryptStep<3>(roundKeys, blocks, chains);
                break;
            case 4:
                EncryptStep<4>(roundKeys, blocks, chains);
                break;
            case 5:
                EncryptStep<5>(roundKeys, blocks, chains);
                break;
            case 6:
                EncryptStep<6>(roundKeys, blocks, chains);
                break;
            case 7:
                EncryptStep<7>(roundKeys, blocks, chains);
                break;
            default:
                EncryptStep<8>(roundKeys, blocks, chains);
                break;
        }
        for (unsigned i = 0; i < lanes; ++i) {
            blocks[i] += kBlock;
            --left[i];
        }
        // A chain that has ended gives its lane to the last one.
        for (unsigned i = 0; i < lanes;) {
            if (left[i] != 0) {
                ++i;
                continue;
            }
            --lanes;
            blocks[i] = blocks[lanes];
            left[i] = left[lanes];
            chains[i] = chains[lanes];
        }
    }
}
#endif

std::string CipherTypeText(const std::shared_ptr<Cipher>& cipher) {
    return cipher ? ToString(cipher->GetCipherType()) : std::string("none");
}

error_code EncryptFailed(const error_code& error) {
    VEYRA_TRACE(eLogError, "CCCrypt failed to encrypt packet data: %s (%d)", error.message().c_str(), error.value());
    return error;
}

error_code DecryptFailed(const error_code& error) {
    VEYRA_TRACE(eLogError, "CCCrypt failed to decrypt data: %s (%d)", error.message().c_str(), error.value());
    return error;
}
}  // namespace

struct PacketCrypto::State {
    bool keyed = false;
    bool encrypt = true;
    // Encrypting runs on the threads that hand packets to the tunnel and on its I/O thread (the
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
    // context again (see SealLocked and PerformPacketDecryption).
    uint8_t sealChain[kBlock] = {};  // guarded by sealLock
    uint8_t openChain[kBlock] = {};  // guarded by openLock
#if VEYRA_PACKET_CRYPTO_AESNI
    // The outgoing key's round keys for sealing side by side; set with the keys, read-only after.
    bool sideBySide = false;
    alignas(16) uint8_t roundKeys[kRoundKeysSize] = {};
#endif

    ~State() {
        EVP_CIPHER_CTX_free(sealContext);
        EVP_CIPHER_CTX_free(openContext);
        outMac.Clear();
        inMac.Clear();
#if VEYRA_PACKET_CRYPTO_AESNI
        OPENSSL_cleanse(roundKeys, sizeof roundKeys);
#endif
    }

    // Lays out identifier, payload and padding at plain: the length of the plain block.
    static uint32_t Layout(uint32_t packetIdInMemory, const uint8_t* payload, uint32_t payloadLength, uint8_t* plain) {
        const uint32_t plainLength = kIdSize + payloadLength;
        const uint32_t padLength = kBlock - plainLength % kBlock;
        if (payloadLength) std::memmove(plain + kIdSize, payload, payloadLength);
        std::memcpy(plain, &packetIdInMemory, kIdSize);
        std::memset(plain + plainLength, static_cast<int>(padLength), padLength);
        return plainLength + padLength;
    }

    // Lays out identifier, payload and padding at cipherText and encrypts them there under iv, in
    // one cipher call. Called with sealLock held.
    error_code SealLocked(const uint8_t* iv, uint32_t packetIdInMemory, const uint8_t* payload, uint32_t payloadLength,
                          uint8_t* cipherText) {
        return EncryptLocked(iv, cipherText, Layout(packetIdInMemory, payload, payloadLength, cipherText));
    }

    // Encrypts the laid-out plain block at cipherText in place under iv. Called with sealLock held.
    error_code EncryptLocked(const uint8_t* iv, uint8_t* cipherText, uint32_t length) {
        const int cipherLength = static_cast<int>(length);
        // CBC: C1 = E(P1 ^ IV). The context chains from its last block L, so P1 ^ IV ^ L goes in and
        // E(P1 ^ IV ^ L ^ L) comes out: the same ciphertext without setting the IV (a provider call).
        for (uint32_t i = 0; i < kBlock; ++i) cipherText[i] ^= static_cast<uint8_t>(iv[i] ^ sealChain[i]);
        int written = 0;
        if (EVP_EncryptUpdate(sealContext, cipherText, &written, cipherText, cipherLength) != 1 ||
            written != cipherLength) {
            // Where the context's chain stands is unknown now: start it again from the zero IV.
            const uint8_t zeroIv[kIvSize] = {};
            std::memset(sealChain, 0, sizeof sealChain);
            if (EVP_EncryptInit_ex(sealContext, nullptr, nullptr, nullptr, zeroIv) != 1) keyed = false;
            return EncryptFailed(MakeCryptoError(eCryptoParamError));
        }
        std::memcpy(sealChain, cipherText + cipherLength - kBlock, kBlock);
        return {};
    }
};

PacketCrypto::PacketCrypto() : m_state(std::make_unique<State>()) {}
PacketCrypto::~PacketCrypto() = default;

error_code PacketCrypto::SetKeys(const std::shared_ptr<Cipher>& cipher, const uint8_t* outCipherKey,
                                 const uint8_t* inCipherKey, const uint8_t* outHmacKey, const uint8_t* inHmacKey,
                                 uint32_t hmacKeyLength) {
    State& s = *m_state;
    s.keyed = false;
    s.encrypt = cipher && cipher->IsEnabled();
    if (s.encrypt && cipher->GetCipherType() != CipherType::eAES128CBC) {
        VEYRA_TRACE(eLogError, "Invalid cipher type to encrypt packet: %s", CipherTypeText(cipher).c_str());
        VEYRA_TRACE(eLogError, "Invalid cipher type to decrypt packet: %s", CipherTypeText(cipher).c_str());
        return MakeErrorCode(eCipherNotCreated);
    }
    s.outMac.Set(outHmacKey, hmacKeyLength);
    s.inMac.Set(inHmacKey, hmacKeyLength);
    if (s.encrypt) {
        if (!s.sealContext || !s.openContext || cipher->GetKeyLength() != kKeySize ||
            cipher->GetIvLength() != kIvSize || !outCipherKey || !inCipherKey)
            return MakeErrorCode(eCipherNotCreated);
        const uint8_t zeroIv[kIvSize] = {};
        if (EVP_EncryptInit_ex(s.sealContext, EVP_aes_128_cbc(), nullptr, outCipherKey, zeroIv) != 1 ||
            EVP_DecryptInit_ex(s.openContext, EVP_aes_128_cbc(), nullptr, inCipherKey, zeroIv) != 1)
            return MakeErrorCode(eCipherNotCreated);
        // Padding is added and checked here, so that a whole packet is one cipher call.
        EVP_CIPHER_CTX_set_padding(s.sealContext, 0);
        EVP_CIPHER_CTX_set_padding(s.openContext, 0);
        std::memset(s.sealChain, 0, sizeof s.sealChain);
        std::memset(s.openChain, 0, sizeof s.openChain);
#if VEYRA_PACKET_CRYPTO_AESNI
        s.sideBySide = HasAesInstructions();
        if (s.sideBySide) ExpandKey(outCipherKey, s.roundKeys);
#endif
    }
    s.keyed = true;
    return {};
}

bool PacketCrypto::Keyed() const { return m_state->keyed; }

uint32_t PacketCrypto::EncryptedSize(uint32_t payloadLength) const {
    if (!m_state->encrypt) return kIdSize + payloadLength;
    return kIvSize + ((kIdSize + payloadLength) / kBlock + 1) * kBlock;
}

error_code PacketCrypto::PerformPacketEncryption(const uint8_t* iv, uint32_t packetIdInMemory, const uint8_t* payload,
                                                 uint32_t payloadLength, uint8_t* out, uint32_t capacity,
                                                 uint32_t& produced) {
    State& s = *m_state;
    produced = 0;
    if (!s.keyed || !s.encrypt) return MakeErrorCode(eCipherNotCreated);
    const uint32_t cipherLength = EncryptedSize(payloadLength) - kIvSize;
    if (cipherLength > capacity || iv == nullptr || (payloadLength > 0 && payload == nullptr))
        return EncryptFailed(MakeCryptoError(cipherLength > capacity ? eCryptoBufferTooSmall : eCryptoParamError));
    std::lock_guard lock(s.sealLock);
    if (auto error = s.SealLocked(iv, packetIdInMemory, payload, payloadLength, out)) return error;
    produced = cipherLength;
    return {};
}

error_code PacketCrypto::EncryptPacketData(uint32_t packetId, const uint8_t* payload, uint32_t payloadLength,
                                           uint8_t* out, uint32_t capacity, uint32_t& produced) {
    State& s = *m_state;
    produced = 0;
    if (!s.keyed) return MakeErrorCode(eCipherNotCreated);
    const uint32_t size = EncryptedSize(payloadLength);
    if (size > capacity || (payloadLength > 0 && payload == nullptr)) return MakeErrorCode(eInvalidParameter);
    const uint8_t id[kIdSize] = {static_cast<uint8_t>(packetId >> 24), static_cast<uint8_t>(packetId >> 16),
                                 static_cast<uint8_t>(packetId >> 8), static_cast<uint8_t>(packetId)};
    if (!s.encrypt) {
        if (payloadLength) std::memmove(out + kIdSize, payload, payloadLength);
        std::memcpy(out, id, kIdSize);
        produced = size;
        return {};
    }
    uint32_t idInMemory = 0;
    std::memcpy(&idInMemory, id, kIdSize);
    error_code error;
    {
        std::lock_guard lock(s.sealLock);
        // Never encrypt under an IV that was not drawn; each drawn IV is used once.
        if (s.ivPoolUsed == kIvPoolSize) {
            error = RandomBytes(s.ivPool, static_cast<int>(kIvPoolSize));
            if (!error) s.ivPoolUsed = 0;
        }
        if (!error) {
            // The payload may lie where the IV goes: it is moved into place before the IV is written.
            error = s.SealLocked(s.ivPool + s.ivPoolUsed, idInMemory, payload, payloadLength, out + kIvSize);
            if (!error) std::memcpy(out, s.ivPool + s.ivPoolUsed, kIvSize);
            s.ivPoolUsed += kIvSize;
        }
    }
    if (error) {
        VEYRA_TRACE(eLogError, "EncryptPacketData failed with (%d) %s", error.value(), error.message().c_str());
        return error;
    }
    produced = size;
    return {};
}

error_code PacketCrypto::PreparePacketData(uint32_t packetId, const uint8_t* payload, uint32_t payloadLength,
                                           uint8_t* out, uint32_t capacity, uint32_t& produced) {
    State& s = *m_state;
    produced = 0;
    if (!s.keyed) return MakeErrorCode(eCipherNotCreated);
    const uint32_t size = EncryptedSize(payloadLength);
    if (size > capacity || (payloadLength > 0 && payload == nullptr)) return MakeErrorCode(eInvalidParameter);
    const uint8_t id[kIdSize] = {static_cast<uint8_t>(packetId >> 24), static_cast<uint8_t>(packetId >> 16),
                                 static_cast<uint8_t>(packetId >> 8), static_cast<uint8_t>(packetId)};
    uint32_t idInMemory = 0;
    std::memcpy(&idInMemory, id, kIdSize);
    if (!s.encrypt) {
        if (payloadLength) std::memmove(out + kIdSize, payload, payloadLength);
        std::memcpy(out, id, kIdSize);
        produced = size;
        return {};
    }
    // The payload may lie where the IV goes: it is moved into place before the IV is written.
    (void)State::Layout(idInMemory, payload, payloadLength, out + kIvSize);
    error_code error;
    {
        std::lock_guard lock(s.sealLock);
        if (s.ivPoolUsed == kIvPoolSize) {
            error = RandomBytes(s.ivPool, static_cast<int>(kIvPoolSize));
            if (!error) s.ivPoolUsed = 0;
        }
        if (!error) {
            std::memcpy(out, s.ivPool + s.ivPoolUsed, kIvSize);
            s.ivPoolUsed += kIvSize;
        }
    }
    if (error) {
        VEYRA_TRACE(eLogError, "PreparePacketData failed with (%d) %s", error.value(), error.message().c_str());
        return error;
    }
    produced = size;
    return {};
}

error_code PacketCrypto::SealPrepared(const Prepared* packets, std::size_t count) {
    State& s = *m_state;
    if (!s.keyed) return MakeErrorCode(eCipherNotCreated);
    if (!s.encrypt) return {};
    for (std::size_t i = 0; i < count; ++i) {
        if (packets[i].data == nullptr || packets[i].length < kIvSize + kBlock ||
            (packets[i].length - kIvSize) % kBlock != 0)
            return EncryptFailed(MakeCryptoError(eCryptoParamError));
    }
#if VEYRA_PACKET_CRYPTO_AESNI
    if (s.sideBySide) {
        for (std::size_t done = 0; done < count; done += kLanes)
            SealSideBySide(s.roundKeys, packets + done,
                           static_cast<unsigned>(std::min<std::size_t>(kLanes, count - done)));
        return {};
    }
#endif
    std::lock_guard lock(s.sealLock);
    for (std::size_t i = 0; i < count; ++i) {
        if (auto error = s.EncryptLocked(packets[i].data, packets[i].data + kIvSize, packets[i].length - kIvSize))
            return error;
    }
    return {};
}

void PacketCrypto::SealOneByOneForTest() {
#if VEYRA_PACKET_CRYPTO_AESNI
    m_state->sideBySide = false;
#endif
}

error_code PacketCrypto::DecryptPacketData(uint8_t* bytes, uint32_t length, uint32_t& plainLength) {
    State& s = *m_state;
    plainLength = 0;
    if (!s.keyed) return MakeErrorCode(eCipherNotCreated);
    if (!s.encrypt) {
        plainLength = length;
        return {};
    }
    // Too short to hold the IV: a lost packet, no cipher call. The IV and the ciphertext are read
    // where they lie.
    const error_code error = bytes == nullptr || length < kIvSize
                                 ? MakeErrorCode(ePacketDecryptionFailed)
                                 : PerformPacketDecryption(bytes, bytes + kIvSize, length - kIvSize, plainLength);
    if (error) VEYRA_TRACE(eLogError, "DecryptPacketData failed with (%d) %s", error.value(), error.message().c_str());
    return error;
}

error_code PacketCrypto::PerformPacketDecryption(const uint8_t* iv, uint8_t* cipherText, uint32_t cipherLength,
                                                 uint32_t& plainLength) {
    State& s = *m_state;
    plainLength = 0;
    if (!s.keyed || !s.encrypt) return MakeErrorCode(eCipherNotCreated);
    if (cipherLength == 0 || cipherLength % kBlock != 0) return DecryptFailed(MakeCryptoError(eCryptoAlignmentError));
    const int length = static_cast<int>(cipherLength);
    int written = 0;
    {
        std::lock_guard lock(s.openLock);
        // CBC: P1 = D(C1) ^ IV. The context chains from its last block L and gives D(C1) ^ L: the
        // first block is set right by ^ L ^ IV, without setting the IV (a provider call). The IV is
        // read before the first block is written: it may lie just before the ciphertext.
        uint8_t last[kBlock];
        uint8_t fold[kBlock];
        std::memcpy(last, cipherText + length - kBlock, kBlock);
        for (uint32_t i = 0; i < kBlock; ++i) fold[i] = static_cast<uint8_t>(s.openChain[i] ^ iv[i]);
        if (EVP_DecryptUpdate(s.openContext, cipherText, &written, cipherText, length) != 1 || written != length) {
            const uint8_t zeroIv[kIvSize] = {};
            std::memset(s.openChain, 0, sizeof s.openChain);
            if (EVP_DecryptInit_ex(s.openContext, nullptr, nullptr, nullptr, zeroIv) != 1) s.keyed = false;
            return DecryptFailed(MakeCryptoError(eCryptoParamError));
        }
        for (uint32_t i = 0; i < kBlock; ++i) cipherText[i] ^= fold[i];
        std::memcpy(s.openChain, last, kBlock);
    }
    const uint8_t padLength = cipherText[length - 1];
    bool padded = padLength != 0 && padLength <= kBlock;
    for (uint32_t i = 1; padded && i <= padLength; ++i) padded = cipherText[length - i] == padLength;
    if (!padded) return DecryptFailed(MakeCryptoError(eCryptoDecodeError));
    plainLength = cipherLength - padLength;
    return {};
}

void PacketCrypto::OutgoingMac(const uint8_t* bytes, uint32_t length, uint8_t* mac) const {
    m_state->outMac.Compute(bytes, length, mac);
}

void PacketCrypto::IncomingMac(const uint8_t* bytes, uint32_t length, uint8_t* mac) const {
    m_state->inMac.Compute(bytes, length, mac);
}

}  // namespace veyra::util::crypto
