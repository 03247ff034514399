// PBKDF2, HMAC-SHA1 and the TLS 1.0 pseudo-random function.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

#include "logging/TraceLog.h"
#include "util/crypto_us/CryptoStatus.h"
#include "util/crypto_us/Hashing.h"
#include "util/crypto_us/Random.h"

namespace veyra::util::crypto {

using veyra::logging::eLogError;

namespace {

// HMAC() refuses a null key; an empty key is a valid (zero-length) key.
const uint8_t kNoKey = 0;

// Scratch memory for key material. The destructor wipes it on every way out, so the early error
// returns of the functions below leave no derived bytes in freed memory. The contents start
// uninitialised, and the unique_ptr member makes the type non-copyable.
struct WipedBytes {
    explicit WipedBytes(std::size_t size) : bytes(new uint8_t[size]), length(size) {}
    ~WipedBytes() { SecureZero(bytes.get(), static_cast<int>(length)); }
    std::unique_ptr<uint8_t[]> bytes;
    std::size_t length;
};

// The fetched algorithm objects are immutable and shared by all threads.
EVP_MAC* HmacAlgorithm() {
    // Fetched on the first call and kept for the life of the process; the language runs this
    // initialisation once even if several threads arrive together.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

struct MacContextDeleter {
    void operator()(EVP_MAC_CTX* context) const noexcept { EVP_MAC_CTX_free(context); }
};

}  // namespace

namespace {
// Builds the TLS 1.0 PRF from two TlsPHash streams, for when the library's own derivation in
// Tls1PRF does not succeed. Relies on Tls1PRF having rejected a negative length and a null secret
// with a non-zero length.
boost::system::error_code Tls1PrfByPHash(const AutoBuffer& seed, const uint8_t* secret, int secretLength,
                                         AutoBuffer& output) {
    const uint32_t length = static_cast<uint32_t>(secretLength);
    // Rounded up, so an odd length makes the halves overlap by one byte: for 5 bytes half is 3, s1
    // takes bytes 0 to 2 and s2 bytes 2 to 4. For 48 bytes they are 0 to 23 and 24 to 47.
    const uint32_t half = (length + 1) / 2;
    const AutoBuffer s1(secret, half, true);
    const AutoBuffer s2(secret == nullptr ? nullptr : secret + (length - half), half, true);
    AutoBuffer work(output.Size());
    // The XOR below indexes work up to output.Size(), so a buffer of any other size must stop
    // here.
    if (work.Size() != output.Size()) return MakeCryptoError(eCryptoMemoryFailure);
    // The MD5 stream goes straight into output and the SHA-1 stream into work. The seed is read
    // again for the second stream, so it must not be the output buffer itself.
    auto error = TlsPHash(eTlsHashMD5, s1, seed, output);
    if (!error) error = TlsPHash(eTlsHashSHA1, s2, seed, work);
    if (!error) {
        for (uint32_t i = 0; i < output.Size(); ++i) output.Data()[i] ^= work.Data()[i];
    }
    work.Wipe();
    return error;
}
}  // namespace

boost::system::error_code PBKDF2(const std::string& password, const std::string& salt, uint32_t rounds, int keyLength,
                                 std::string& derivedKey) {
    // Checked before the casts below: a negative keyLength would turn into a huge allocation size,
    // and rounds above INT32_MAX would not fit the int the library takes.
    if (keyLength <= 0 || rounds == 0 || rounds > static_cast<uint32_t>(INT32_MAX)) {
        VEYRA_TRACE(eLogError, "Failure during execution of PBKDF2 algorithm");
        return MakeCryptoError(eCryptoParamError);
    }
    // Derived into scratch memory first, so derivedKey changes only once the derivation has
    // succeeded.
    WipedBytes key(static_cast<std::size_t>(keyLength));
    const int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                     reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                     static_cast<int>(rounds), EVP_sha256(), keyLength, key.bytes.get());
    if (ok != 1) {
        // OpenSSL's error queue belongs to the thread; an entry left here could be taken for the
        // failure of a later, unrelated call.
        ERR_clear_error();
        VEYRA_TRACE(eLogError, "Failure during execution of PBKDF2 algorithm");
        return MakeCryptoError(eCryptoParamError);
    }
    // The explicit length matters: the key is raw bytes and may contain zeros.
    derivedKey.assign(reinterpret_cast<const char*>(key.bytes.get()), key.length);
    return {};
}

boost::system::error_code HmacSha1(const AutoBuffer& key, const uint8_t* data, uint32_t dataLength,
                                   uint32_t wantedLength, AutoBuffer& mac) {
    uint8_t value[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    // One HMAC-SHA1 context per thread, keyed afresh on every call: the tunnel runs this for every
    // packet, and creating a context costs more than the MAC of a packet.
    thread_local std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> context = [] {
        std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> created(EVP_MAC_CTX_new(HmacAlgorithm()));
        char digestName[] = "SHA1";
        // The digest is set once, at creation; the per-call EVP_MAC_init passes no parameters and
        // so keeps it.
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                                     OSSL_PARAM_construct_end()};
        if (created && EVP_MAC_CTX_set_params(created.get(), params) != 1) created.reset();
        return created;
    }();
    // With a context that is reused, a null key would mean "keep the previous key", so an empty
    // key needs a real pointer with length 0.
    const uint8_t* keyBytes = key.Empty() ? &kNoKey : key.Data();
    // Null data counts as an empty message, whatever dataLength says.
    const uint8_t* dataBytes = data != nullptr ? data : &kNoKey;
    if (!context || EVP_MAC_init(context.get(), keyBytes, key.Size(), nullptr) != 1 ||
        EVP_MAC_update(context.get(), dataBytes, data != nullptr ? dataLength : 0) != 1 ||
        EVP_MAC_final(context.get(), value, &length, sizeof value) != 1) {
        // Only an allocation failure of the library gets here.
        ERR_clear_error();
        SecureZero(value, sizeof value);
        mac.Clear();
        return MakeCryptoError(eCryptoMemoryFailure);
    }
    // Truncates from the front: a wantedLength of 12 gives the first 12 of the 20 bytes, one of 32
    // gives all 20.
    mac.reset(value, static_cast<uint32_t>(std::min<std::size_t>(length, wantedLength)));
    SecureZero(value, sizeof value);
    return {};
}

// Computes A(1) = HMAC(secret, seed), then alternates between an output block HMAC(secret, A(i) +
// seed) and the next A(i+1) = HMAC(secret, A(i)). The secret is read again in every round while
// output is being filled, so the two must not share memory.
boost::system::error_code TlsPHash(int hashKind, const AutoBuffer& secret, const AutoBuffer& seed, AutoBuffer& output) {
    const EVP_MD* md = hashKind == eTlsHashMD5 ? EVP_md5() : hashKind == eTlsHashSHA1 ? EVP_sha1() : nullptr;
    if (md == nullptr) {
        VEYRA_TRACE(eLogError, "Invalid hash kind %d", hashKind);
        return MakeCryptoError(eCryptoParamError);
    }
    // Tested after the hash kind, so an unknown kind is an error even when there is nothing to
    // fill.
    if (output.Empty()) return {};
    const std::size_t blockSize = static_cast<std::size_t>(EVP_MD_get_size(md));
    const uint8_t* key = secret.Empty() ? &kNoKey : secret.Data();
    // A(i) followed by the seed, and the running output block.
    WipedBytes aAndSeed(blockSize + seed.Size());
    WipedBytes block(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    const uint8_t* seedBytes = seed.Empty() ? &kNoKey : seed.Data();
    if (HMAC(md, key, static_cast<int>(secret.Size()), seedBytes, seed.Size(), aAndSeed.bytes.get(), &length) ==
        nullptr) {
        ERR_clear_error();
        return MakeCryptoError(eCryptoMemoryFailure);
    }
    // The seed stays behind A(i) for the whole loop; only the first blockSize bytes are replaced
    // from round to round.
    if (!seed.Empty()) std::memcpy(aAndSeed.bytes.get() + blockSize, seed.Data(), seed.Size());
    uint32_t written = 0;
    while (written < output.Size()) {
        if (HMAC(md, key, static_cast<int>(secret.Size()), aAndSeed.bytes.get(), aAndSeed.length, block.bytes.get(),
                 &length) == nullptr) {
            ERR_clear_error();
            return MakeCryptoError(eCryptoMemoryFailure);
        }
        // The last block is cut to fit: 48 bytes take three whole MD5 blocks of 16, but 20 + 20 +
        // 8 with SHA-1.
        const uint32_t take = std::min<uint32_t>(output.Size() - written, static_cast<uint32_t>(blockSize));
        std::memcpy(output.Data() + written, block.bytes.get(), take);
        written += take;
        // Replaces A(i) by A(i+1) in place, hashing just the blockSize bytes in front of the seed.
        // Skipped after the last block, where no further A is needed.
        if (written < output.Size() && HMAC(md, key, static_cast<int>(secret.Size()), aAndSeed.bytes.get(), blockSize,
                                            aAndSeed.bytes.get(), &length) == nullptr) {
            ERR_clear_error();
            return MakeCryptoError(eCryptoMemoryFailure);
        }
    }
    return {};
}

boost::system::error_code Tls1PRF(const AutoBuffer& seed, const uint8_t* secret, int secretLength, AutoBuffer& output) {
    if (output.Empty()) return {};
    // A null secret is accepted only with length 0, which stands for an empty secret.
    if (secretLength < 0 || (secret == nullptr && secretLength > 0)) {
        VEYRA_TRACE(eLogError, "Invalid TLS PRF secret");
        return MakeCryptoError(eCryptoParamError);
    }
    // OpenSSL's TLS1-PRF with the MD5-SHA1 digest is the TLS 1.0 PRF: P_MD5 over the first half of
    // the secret XOR P_SHA1 over the second half, halves of ceil(L/2) bytes sharing an odd middle byte.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the algorithm, so this one can go at once; freeing
    // null does nothing.
    EVP_KDF_free(kdf);
    char digestName[] = "MD5-SHA1";
    uint8_t noBytes = 0;
    // The parameters only point at the secret, seed and digest name, which must therefore outlive
    // the derive call. The const_casts are there because the constructors take non-const pointers.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET,
                                          secretLength > 0 ? const_cast<uint8_t*>(secret) : &noBytes,
                                          static_cast<std::size_t>(secretLength)),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED,
                                          seed.Empty() ? &noBytes : const_cast<uint8_t*>(seed.Data()), seed.Size()),
        OSSL_PARAM_construct_end()};
    const bool ok = context != nullptr && EVP_KDF_derive(context, output.Data(), output.Size(), params) == 1;
    EVP_KDF_CTX_free(context);
    if (ok) return {};
    // The library refuses an empty secret or seed; the construction itself allows them.
    ERR_clear_error();
    // Reached after any failure above, including a failed fetch or context creation; output is
    // then filled again from its first byte.
    return Tls1PrfByPHash(seed, secret, secretLength, output);
}

}  // namespace veyra::util::crypto
