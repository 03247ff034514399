#include "util/crypto_us/PacketCrypto.h"

#include <array>

#include "logging/TraceLog.h"
#include "util/crypto_us/Aes.h"
#include "util/crypto_us/CryptoStatus.h"
#include "util/crypto_us/Random.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::util::crypto {

using veyra::logging::eLogError;

namespace {

constexpr uint32_t kBlockSize = 16;
constexpr uint32_t kIdSize = 4;
// Largest IV we draw on the stack; AES-CBC uses 16.
constexpr uint32_t kMaxIvSize = 16;

bool IsAcceptedCipher(const std::shared_ptr<Cipher>& cipher) {
    return cipher && cipher->GetCipherType() == CipherType::eAES128CBC;
}

std::string CipherTypeText(const std::shared_ptr<Cipher>& cipher) {
    return cipher ? ToString(cipher->GetCipherType()) : std::string("none");
}

// Ciphertext length for a plain block of plainLength bytes: PKCS#7 always adds 1 to 16 bytes.
uint32_t PaddedLength(uint32_t plainLength) { return (plainLength / kBlockSize + 1) * kBlockSize; }

// Encrypts identifier + payload into dest, which has room for PaddedLength(4 + n) bytes.
// Traces as the encryption step does.
boost::system::error_code EncryptInto(const std::shared_ptr<Cipher>& cipher, const uint8_t* key, const uint8_t* iv,
                                      uint32_t packetId, const AutoBuffer& payload, uint8_t* dest, uint32_t& produced) {
    std::memcpy(dest, &packetId, kIdSize);
    if (!payload.Empty()) std::memcpy(dest + kIdSize, payload.Data(), payload.Size());
    const auto error =
        AesCbcCrypt(false, key, cipher->GetKeyLength(), iv, dest, kIdSize + payload.Size(), dest, produced);
    if (error) {
        VEYRA_TRACE(eLogError, "CCCrypt failed to encrypt packet data: %s (%d)", error.message().c_str(),
                    error.value());
    }
    return error;
}

bool PayloadFits(const AutoBuffer& payload) { return payload.Size() <= AutoBuffer::kMaxSize - kMaxIvSize - 20; }

}  // namespace

boost::system::error_code PerformPacketEncryption(const std::shared_ptr<Cipher>& cipher, const uint8_t* key,
                                                  const uint8_t* iv, uint32_t packetId, const AutoBuffer& payload,
                                                  AutoBuffer& ciphertext) {
    if (!IsAcceptedCipher(cipher)) {
        VEYRA_TRACE(eLogError, "Invalid cipher type to encrypt packet: %s", CipherTypeText(cipher).c_str());
        return MakeErrorCode(eCipherNotCreated);
    }
    if (!PayloadFits(payload)) {
        const auto error = MakeCryptoError(eCryptoParamError);
        VEYRA_TRACE(eLogError, "CCCrypt failed to encrypt packet data: %s (%d)", error.message().c_str(),
                    error.value());
        return error;
    }
    // Room for the plain block and up to one block of padding.
    AutoBuffer work(payload.Size() + kIdSize + kBlockSize);
    uint32_t produced = 0;
    const auto error = EncryptInto(cipher, key, iv, packetId, payload, work.Data(), produced);
    if (error) {
        work.Wipe();
        return error;
    }
    ciphertext.reset(work.Data(), produced);
    return {};
}

boost::system::error_code PerformPacketDecryption(const std::shared_ptr<Cipher>& cipher, const uint8_t* key,
                                                  const AutoBuffer& iv, const AutoBuffer& ciphertext,
                                                  AutoBuffer& plainBlock) {
    if (!IsAcceptedCipher(cipher)) {
        VEYRA_TRACE(eLogError, "Invalid cipher type to decrypt packet: %s", CipherTypeText(cipher).c_str());
        return MakeErrorCode(eCipherNotCreated);
    }
    boost::system::error_code error;
    AutoBuffer work;
    uint32_t produced = 0;
    if (iv.Size() < kBlockSize || ciphertext.Size() > AutoBuffer::kMaxSize - kBlockSize) {
        error = MakeCryptoError(eCryptoParamError);
    } else {
        work.reset(ciphertext.Size() + kBlockSize);
        error = AesCbcCrypt(true, key, cipher->GetKeyLength(), iv.Data(), ciphertext.Data(), ciphertext.Size(),
                            work.Data(), produced);
    }
    if (error) {
        VEYRA_TRACE(eLogError, "CCCrypt failed to decrypt data: %s (%d)", error.message().c_str(), error.value());
        work.Wipe();
        return error;
    }
    plainBlock.reset(work.Data(), produced);
    return {};
}

boost::system::error_code EncryptPacketData(const AutoBuffer& payload, const std::shared_ptr<Cipher>& cipher,
                                            const uint8_t* key, uint32_t packetId, AutoBuffer& encrypted) {
    boost::system::error_code error;
    const uint32_t ivSize = cipher ? cipher->GetIvLength() : 0;
    std::array<uint8_t, kMaxIvSize> iv{};
    if (!IsAcceptedCipher(cipher)) {
        VEYRA_TRACE(eLogError, "Invalid cipher type to encrypt packet: %s", CipherTypeText(cipher).c_str());
        error = MakeErrorCode(eCipherNotCreated);
    } else if (ivSize != kBlockSize || !PayloadFits(payload)) {
        error = MakeCryptoError(eCryptoParamError);
        VEYRA_TRACE(eLogError, "CCCrypt failed to encrypt packet data: %s (%d)", error.message().c_str(),
                    error.value());
    } else {
        // Never encrypt under an IV that was not drawn.
        error = RandomBytes(iv.data(), static_cast<int>(ivSize));
    }
    if (!error) {
        // IV and ciphertext are written straight into the one output allocation.
        const uint32_t cipherLength = PaddedLength(kIdSize + payload.Size());
        AutoBuffer out(ivSize + cipherLength);
        std::memcpy(out.Data(), iv.data(), ivSize);
        uint32_t produced = 0;
        error = EncryptInto(cipher, key, iv.data(), ByteSwap32(packetId), payload, out.Data() + ivSize, produced);
        if (!error && produced != cipherLength) error = MakeCryptoError(eCryptoBufferTooSmall);
        if (!error) {
            encrypted.swap(out);
            return {};
        }
        out.Wipe();
    }
    VEYRA_TRACE(eLogError, "EncryptPacketData failed with (%d) %s", error.value(), error.message().c_str());
    return error;
}

boost::system::error_code DecryptPacketData(const std::shared_ptr<Cipher>& cipher, const uint8_t* key,
                                            const uint8_t* input, uint32_t inputLength, AutoBuffer& plainBlock) {
    boost::system::error_code error;
    const uint32_t ivSize = cipher ? cipher->GetIvLength() : 0;
    if (!IsAcceptedCipher(cipher)) {
        error = PerformPacketDecryption(cipher, key, AutoBuffer(), AutoBuffer(), plainBlock);
    } else if (input == nullptr || inputLength < ivSize) {
        // Too short to hold the IV: a lost packet, no cipher call.
        error = MakeErrorCode(ePacketDecryptionFailed);
    } else {
        const AutoBuffer iv(input, ivSize, true);
        const AutoBuffer ciphertext(input + ivSize, inputLength - ivSize, true);
        error = PerformPacketDecryption(cipher, key, iv, ciphertext, plainBlock);
    }
    if (error) {
        VEYRA_TRACE(eLogError, "DecryptPacketData failed with (%d) %s", error.value(), error.message().c_str());
    }
    return error;
}

}  // namespace veyra::util::crypto
