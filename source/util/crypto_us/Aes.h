#pragma once
// AES block-cipher operations with PKCS#7 padding.

#include <boost/system/error_code.hpp>
#include <cstdint>

#include "util/buffer_us/AutoBuffer.h"

namespace veyra::util::crypto {

// AES-256 (32-byte key) in ECB mode with PKCS#7 padding; encrypts unless decrypt is set. The IV
// has no effect in ECB mode and may be null. On failure traces ERROR "Failed to %s AES_ECB data:
// %s (%d)" and returns a CryptoStatus (system category); output is unchanged.
[[nodiscard]] boost::system::error_code PerformAesECB(const AutoBuffer& input, const uint8_t* key, const uint8_t* iv,
                                                      bool decrypt, AutoBuffer& output);

// AES in CBC mode with PKCS#7 padding; keyLength 16 (AES-128), 24 or 32 (AES-256), a 16-byte IV.
// Writes into out, which must have room for inLength + 16 bytes (encrypt) or inLength (decrypt),
// and sets outLength to the bytes produced. in and out may be the same memory. No tracing:
// callers trace with their own texts. Returns a CryptoStatus on failure (system category):
// eCryptoAlignmentError for a ciphertext that is not a positive multiple of 16 bytes,
// eCryptoDecodeError for invalid padding, eCryptoParamError for a bad key length.
[[nodiscard]] boost::system::error_code AesCbcCrypt(bool decrypt, const uint8_t* key, uint32_t keyLength,
                                                    const uint8_t* iv, const uint8_t* in, uint32_t inLength,
                                                    uint8_t* out, uint32_t& outLength);

}  // namespace veyra::util::crypto
