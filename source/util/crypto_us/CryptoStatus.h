#pragma once
// Status values reported in the system category when the cryptographic library fails. They are
// negative so that they never collide with operating-system error numbers.

#include <boost/system/error_code.hpp>

namespace veyra::util::crypto {

enum CryptoStatus : int {
    eCryptoParamError = -4300,      // bad key, IV or length
    eCryptoBufferTooSmall = -4301,  // output would not fit
    eCryptoMemoryFailure = -4302,   // the library could not allocate its state
    eCryptoAlignmentError = -4303,  // ciphertext is not a positive multiple of the block size
    eCryptoDecodeError = -4304,     // padding not valid after decryption (wrong key, corrupted data)
    eCryptoUnimplemented = -4305,   // algorithm not available
    eCryptoRandomFailure = -4306,   // random source failed
};

inline boost::system::error_code MakeCryptoError(CryptoStatus status) noexcept {
    return {static_cast<int>(status), boost::system::system_category()};
}

}  // namespace veyra::util::crypto
