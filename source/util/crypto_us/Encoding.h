#pragma once
// Hexadecimal and Base64 (standard and URL-safe) encodings.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/buffer_us/AutoBuffer.h"

namespace veyra::util::crypto {

// Two lower-case hexadecimal digits per byte.
std::string BytesToHex(const uint8_t* bytes, std::size_t length);

// Standard Base64 without line breaks, "=" padded; with urlSafe "+" -> "-", "/" -> "_" and no
// padding. The text form always succeeds.
boost::system::error_code Base64Encode(const std::string& text, std::string& encoded, bool urlSafe = false);
void Base64Encode(const uint8_t* bytes, std::size_t length, std::string& encoded, bool urlSafe = false);

// Ignores CR and LF; the padding may be left out, and where it is given it is the encoder's (one or
// two "=" ending a group of four); with urlSafe "-" and "_" are taken as well as "+" and "/". A
// text that is not what encoding some bytes gives (a character outside the alphabet, "=" within
// the text or too many, a text that ends within a byte such as "A", spare bits of the last
// character that are not zero) gives generic code 22 and an empty out value (the buffer form: an
// empty buffer).
[[nodiscard]] boost::system::error_code Base64Decode(const std::string& encoded, std::string& decoded,
                                                     bool urlSafe = false);
void Base64Decode(const std::string& encoded, AutoBuffer& decoded, bool urlSafe = false);

}  // namespace veyra::util::crypto
