#include "util/obfuscation_us/Obfuscation.h"

#include <utf8.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

#include "logging/TraceLog.h"
#include "util/crypto_us/Aes.h"
#include "util/crypto_us/CryptoStatus.h"
#include "util/crypto_us/Encoding.h"
#include "util/crypto_us/Random.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::util::crypto {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kIvSize = 16;

// Key material and vector brought to their fixed sizes; wiped when released.
template <std::size_t N>
struct PaddedBytes {
    // Fills the array first and then overlays the text. With N = 32, a 3-byte key is followed by
    // 29 fillers, while a 36-byte key contributes its first 32 bytes. Changing this would make
    // stored values unreadable.
    PaddedBytes(const std::string& text, char filler) {
        bytes.fill(static_cast<uint8_t>(filler));
        for (std::size_t i = 0; i < N && i < text.size(); ++i) bytes[i] = static_cast<uint8_t>(text[i]);
    }
    ~PaddedBytes() { SecureZero(bytes.data(), static_cast<int>(N)); }
    // Copying is deleted so that no second copy of the key bytes is made.
    PaddedBytes(const PaddedBytes&) = delete;
    PaddedBytes& operator=(const PaddedBytes&) = delete;
    std::array<uint8_t, N> bytes;
};

// Work buffer wiped when released.
struct WorkBuffer {
    // At least one byte is allocated, so data() points to real storage even for empty input.
    explicit WorkBuffer(std::size_t size) : bytes(size == 0 ? 1 : size) {}
    ~WorkBuffer() { SecureZero(bytes.data(), static_cast<int>(bytes.size())); }
    std::vector<uint8_t> bytes;
};

bool IsUtf8(const std::string& text) { return utf8::is_valid(text.begin(), text.end()); }

}  // namespace

boost::system::error_code ObfuscateString(const std::string& key, const std::string& iv, const std::string& plainText,
                                          std::string& obfuscatedText) {
    if (!IsUtf8(plainText)) {
        VEYRA_TRACE(logging::eLogError, "Value for obfuscation is not valid utf8");
        return MakeErrorCode(eInvalidParameter);
    }
    // Keeps the size plus one block within int, so the 32-bit length passed to the cipher and the
    // int length passed to SecureZero cannot overflow.
    if (plainText.size() > std::numeric_limits<uint32_t>::max() - kIvSize ||
        plainText.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - kIvSize) {
        const auto ec = MakeCryptoError(eCryptoParamError);
        VEYRA_TRACE(logging::eLogError, "CCCrypt failed to obfuscate data: %s (%d)", ec.message().c_str(), ec.value());
        return ec;
    }
    const PaddedBytes<kKeySize> keyBytes(key, kObfuscationKeyFiller);
    const PaddedBytes<kIvSize> ivBytes(iv, kObfuscationIvFiller);
    // PKCS#7 padding adds 1 to 16 bytes, so one extra block is enough: 5 bytes encrypt to 16, and
    // 16 bytes to 32.
    WorkBuffer work(plainText.size() + kIvSize);
    uint32_t produced = 0;
    const auto ec = AesCbcCrypt(false, keyBytes.bytes.data(), kKeySize, ivBytes.bytes.data(),
                                reinterpret_cast<const uint8_t*>(plainText.data()),
                                static_cast<uint32_t>(plainText.size()), work.bytes.data(), produced);
    if (ec) {
        VEYRA_TRACE(logging::eLogError, "CCCrypt failed to obfuscate data: %s (%d)", ec.message().c_str(), ec.value());
        return ec;
    }
    // The output is first touched here, after the checks and the cipher have succeeded, so earlier
    // failures leave the caller's string as it was.
    Base64Encode(work.bytes.data(), produced, obfuscatedText, false);
    return {};
}

boost::system::error_code UnobfuscateString(const std::string& key, const std::string& iv,
                                            const std::string& obfuscatedText, std::string& plainText) {
    const PaddedBytes<kKeySize> keyBytes(key, kObfuscationKeyFiller);
    const PaddedBytes<kIvSize> ivBytes(iv, kObfuscationIvFiller);
    std::string decoded;
    if (Base64Decode(obfuscatedText, decoded, false)) {
        return {EINVAL, boost::system::generic_category()};
    }
    if (decoded.size() > std::numeric_limits<uint32_t>::max() ||
        decoded.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        const auto ec = MakeCryptoError(eCryptoParamError);
        VEYRA_TRACE(logging::eLogError, "CCCrypt failed to unobfuscate data: %s (%d)", ec.message().c_str(),
                    ec.value());
        return ec;
    }
    // Removing the padding makes the plain text shorter than the cipher text, so the decoded size
    // is enough room.
    WorkBuffer work(decoded.size());
    uint32_t produced = 0;
    const auto ec = AesCbcCrypt(true, keyBytes.bytes.data(), kKeySize, ivBytes.bytes.data(),
                                reinterpret_cast<const uint8_t*>(decoded.data()), static_cast<uint32_t>(decoded.size()),
                                work.bytes.data(), produced);
    if (ec) {
        VEYRA_TRACE(logging::eLogError, "CCCrypt failed to unobfuscate data: %s (%d)", ec.message().c_str(),
                    ec.value());
        return ec;
    }
    plainText.assign(reinterpret_cast<const char*>(work.bytes.data()), produced);
    // A wrong key usually fails on the padding but can pass it by chance; this check catches
    // results that are not text. plainText has already been overwritten by then, so callers must
    // check the error before using it.
    if (!IsUtf8(plainText)) {
        VEYRA_TRACE(logging::eLogError, "CCCrypt decryption did not produce utf8 characters");
        return MakeErrorCode(eCipherNotCreated);
    }
    return {};
}

}  // namespace veyra::util::crypto
