/*
 * Encrypts and decrypts with AES through OpenSSL's EVP interface. AesCbcCrypt and PerformAesECB
 * pick a cipher object and pass it to RunCipher, which checks the arguments, runs init, update and
 * final, and turns failures into CryptoStatus codes. AesCbcCrypt writes straight into the caller's
 * memory, whereas PerformAesECB works in a temporary buffer and hands over the result only on
 * success. Cipher objects are shared by all threads, but each thread has its own context.
 */
#include "util/crypto_us/Aes.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "logging/TraceLog.h"
#include "util/crypto_us/CryptoStatus.h"
#include "util/crypto_us/Random.h"

namespace veyra::util::crypto {

using veyra::logging::eLogError;

namespace {

constexpr uint32_t kBlockSize = 16;

// Fetched once; fetched algorithms are immutable and shared by all threads.
const EVP_CIPHER* FetchedCipher(const char* name) { return EVP_CIPHER_fetch(nullptr, name, nullptr); }

// The first call fetches all three ciphers, whatever the key length; static initialisation makes
// this happen once even with concurrent callers.
const EVP_CIPHER* CbcCipher(uint32_t keyLength) {
    static const EVP_CIPHER* const aes128 = FetchedCipher("AES-128-CBC");
    static const EVP_CIPHER* const aes192 = FetchedCipher("AES-192-CBC");
    static const EVP_CIPHER* const aes256 = FetchedCipher("AES-256-CBC");
    switch (keyLength) {
        case 16:
            return aes128;
        case 24:
            return aes192;
        case 32:
            return aes256;
        default:
            return nullptr;
    }
}

const EVP_CIPHER* EcbCipher() {
    static const EVP_CIPHER* const aes256 = FetchedCipher("AES-256-ECB");
    return aes256;
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};

// One padded AES pass; out has room for inLength + 16 bytes.
boost::system::error_code RunCipher(const EVP_CIPHER* cipher, bool decrypt, const uint8_t* key, const uint8_t* iv,
                                    const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t& outLength) {
    if (cipher == nullptr) return MakeCryptoError(eCryptoUnimplemented);
    if (key == nullptr || (in == nullptr && inLength > 0) || out == nullptr) return MakeCryptoError(eCryptoParamError);
    // Padding adds 1 to 16 bytes, so a ciphertext has at least one whole block: lengths 0 and 20
    // are refused, 16 and 32 pass.
    if (decrypt && (inLength == 0 || inLength % kBlockSize != 0)) return MakeCryptoError(eCryptoAlignmentError);
    // EVP lengths are int. The largest input accepted is 2147483631 bytes, which with a full block
    // of padding just reaches INT32_MAX, so the sum of the two lengths below cannot overflow.
    if (inLength > static_cast<uint32_t>(INT32_MAX) - kBlockSize) return MakeCryptoError(eCryptoParamError);
    // Stands in for a null input of length 0, so that the update call gets a valid pointer;
    // encrypting nothing yields one block of padding.
    static const uint8_t kNoInput = 0;
    // One context per thread, set up afresh (key, IV, direction) for every call: creating a
    // context per packet costs more than the cipher work on a packet.
    thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
    if (!context) return MakeCryptoError(eCryptoMemoryFailure);
    if (EVP_CipherInit_ex2(context.get(), cipher, key, iv, decrypt ? 0 : 1, nullptr) != 1) {
        // Empties this thread's OpenSSL error queue, so that a later caller does not find this
        // failure there.
        ERR_clear_error();
        return MakeCryptoError(eCryptoParamError);
    }
    int updateLength = 0;
    int finalLength = 0;
    if (EVP_CipherUpdate(context.get(), out, &updateLength, in != nullptr ? in : &kNoInput,
                         static_cast<int>(inLength)) != 1) {
        ERR_clear_error();
        return MakeCryptoError(eCryptoParamError);
    }
    // Writes what the update held back. Encrypting 20 bytes gives 16 from the update and 16 here,
    // 32 in all; encrypting 16 also gives 32, since a full block of padding is added.
    if (EVP_CipherFinal_ex(context.get(), out + updateLength, &finalLength) != 1) {
        ERR_clear_error();
        // Decryption: the last block's padding is not valid (wrong key or corrupted data).
        return MakeCryptoError(decrypt ? eCryptoDecodeError : eCryptoParamError);
    }
    outLength = static_cast<uint32_t>(updateLength + finalLength);
    return {};
}

}  // namespace

boost::system::error_code AesCbcCrypt(bool decrypt, const uint8_t* key, uint32_t keyLength, const uint8_t* iv,
                                      const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t& outLength) {
    if (iv == nullptr) return MakeCryptoError(eCryptoParamError);
    const EVP_CIPHER* cipher = CbcCipher(keyLength);
    // Caught here because RunCipher would report a null cipher as eCryptoUnimplemented rather than
    // as a bad parameter.
    if (cipher == nullptr) return MakeCryptoError(eCryptoParamError);
    return RunCipher(cipher, decrypt, key, iv, in, inLength, out, outLength);
}

boost::system::error_code PerformAesECB(const AutoBuffer& input, const uint8_t* key, const uint8_t* /*iv*/,
                                        bool decrypt, AutoBuffer& output) {
    boost::system::error_code error;
    AutoBuffer work;
    uint32_t produced = 0;
    // Keeps the size requested below, input plus one block, within kMaxSize.
    if (input.Size() > AutoBuffer::kMaxSize - kBlockSize) {
        error = MakeCryptoError(eCryptoParamError);
    } else {
        work.reset(input.Size() + kBlockSize);
        error = RunCipher(EcbCipher(), decrypt, key, nullptr, input.Data(), input.Size(), work.Data(), produced);
    }
    if (error) {
        VEYRA_TRACE(eLogError, "Failed to %s AES_ECB data: %s (%d)", decrypt ? "decrypt" : "encrypt",
                    error.message().c_str(), error.value());
        // After a failed decryption the work buffer may already hold plaintext from the update
        // step, so it is wiped on this path too.
        work.Wipe();
        return error;
    }
    // Only the produced bytes are handed over, not the whole work buffer, which is larger by the
    // unused padding room.
    output.reset(work.Data(), produced);
    work.Wipe();
    return {};
}

}  // namespace veyra::util::crypto
