#include "util/crypto_us/Random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "logging/TraceLog.h"
#include "util/crypto_us/CryptoStatus.h"

namespace veyra::util::crypto {

using veyra::logging::eLogWarning;

boost::system::error_code RandomBytes(void* buffer, int count) {
    if (count <= 0) return {};
    if (buffer == nullptr) {
        VEYRA_TRACE(eLogWarning, "SecRandomCopyBytes failed with error: %d", static_cast<int>(eCryptoParamError));
        return MakeCryptoError(eCryptoParamError);
    }
    if (RAND_bytes(static_cast<unsigned char*>(buffer), count) != 1) {
        ERR_clear_error();
        VEYRA_TRACE(eLogWarning, "SecRandomCopyBytes failed with error: %d", static_cast<int>(eCryptoRandomFailure));
        return MakeCryptoError(eCryptoRandomFailure);
    }
    return {};
}

uint8_t RandomByte() {
    uint8_t value = 0;
    (void)RandomBytes(&value, 1);
    return value;
}

void SecureZero(void* buffer, int count) noexcept {
    if (buffer == nullptr || count <= 0) return;
    volatile uint8_t* bytes = static_cast<volatile uint8_t*>(buffer);
    for (int i = 0; i < count; ++i) bytes[i] = 0;
}

}  // namespace veyra::util::crypto
