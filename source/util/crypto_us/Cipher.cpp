/*
 * Writes a CipherType as its number, to a stream or as text: eAES128CBC gives 0.
 */
#include "util/crypto_us/Cipher.h"

namespace veyra::util {

std::ostream& operator<<(std::ostream& stream, CipherType type) { return stream << static_cast<int>(type); }

std::string ToString(CipherType type) { return std::to_string(static_cast<int>(type)); }

}  // namespace veyra::util
