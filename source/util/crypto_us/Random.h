#pragma once
// Cryptographically strong random bytes and a zeroing routine the compiler keeps.

#include <boost/system/error_code.hpp>
#include <cstdint>

namespace veyra::util::crypto {

// Fills count bytes from the system's strong random source. On failure it traces WARNING
// "SecRandomCopyBytes failed with error: %d", returns the status (system category) and the buffer
// keeps what it held: callers that need the bytes (keys, IVs) must test the result.
boost::system::error_code RandomBytes(void* buffer, int count);
// One random byte; 0 when the draw failed.
uint8_t RandomByte();
// Zeroes count bytes one at a time; nothing for null or 0.
void SecureZero(void* buffer, int count) noexcept;

}  // namespace veyra::util::crypto
