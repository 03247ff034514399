#include "util/crypto_us/Encoding.h"

#include <openssl/evp.h>

#include <limits>

namespace veyra::util::crypto {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The text as OpenSSL's block decoder takes it: CR and LF dropped, with urlSafe "-" and "_" taken
// as "+" and "/", and the padding an unpadded text leaves out added. False on more than two "=" at
// the end (what is left is malformed anyway, and the count is taken off the decoder's length).
bool NormalizeBase64(const std::string& encoded, bool urlSafe, std::string& text, std::size_t& padding) {
    text.clear();
    text.reserve(encoded.size() + 3);
    for (char c : encoded) {
        if (c == '\r' || c == '\n') continue;
        if (urlSafe && c == '-') c = '+';
        if (urlSafe && c == '_') c = '/';
        text.push_back(c);
    }
    const std::size_t last = text.find_last_not_of('=');
    padding = last == std::string::npos ? text.size() : text.size() - last - 1;
    if (padding == 0 && text.size() % 4 != 0) {
        padding = 4 - text.size() % 4;
        text.append(padding, '=');
    }
    return padding <= 2;
}

// Decodes into out; false, and out empty, on a text that is not Base64. EVP_DecodeBlock passes over
// whitespace and "-" at either end and reads "=" anywhere as zero bits, and no decoder refuses bits
// beyond the data in the last character: a text is taken only when it is what encoding its bytes
// gives, so that a character outside the alphabet, "=" within the text, a wrong count of "=", a
// text that ends within a byte ("A") and spare bits that are not zero are all refused.
bool DecodeBase64(const std::string& encoded, bool urlSafe, std::string& out) {
    out.clear();
    std::string text;
    std::size_t padding = 0;
    if (!NormalizeBase64(encoded, urlSafe, text, padding)) return false;
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 2)) return false;
    std::string bytes(text.size() / 4 * 3, '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0 || static_cast<std::size_t>(length) < padding) return false;
    bytes.resize(static_cast<std::size_t>(length) - padding);
    std::string again((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int encodedLength =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(again.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    again.resize(static_cast<std::size_t>(encodedLength));
    if (again != text) return false;
    out = std::move(bytes);
    return true;
}
}  // namespace

std::string BytesToHex(const uint8_t* bytes, std::size_t length) {
    std::string text;
    if (bytes == nullptr) return text;
    text.resize(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text[2 * i] = kHexDigits[bytes[i] >> 4];
        text[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
    }
    return text;
}

void Base64Encode(const uint8_t* bytes, std::size_t length, std::string& encoded, bool urlSafe) {
    encoded.clear();
    if (bytes == nullptr || length == 0) return;
    encoded.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        encoded.push_back(kBase64Alphabet[(group >> 18) & 63]);
        encoded.push_back(kBase64Alphabet[(group >> 12) & 63]);
        encoded.push_back(kBase64Alphabet[(group >> 6) & 63]);
        encoded.push_back(kBase64Alphabet[group & 63]);
    }
    const std::size_t rest = length - i;
    if (rest > 0) {
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
        encoded.push_back(kBase64Alphabet[(group >> 18) & 63]);
        encoded.push_back(kBase64Alphabet[(group >> 12) & 63]);
        if (rest == 2) encoded.push_back(kBase64Alphabet[(group >> 6) & 63]);
        if (!urlSafe) encoded.append(3 - rest, '=');
    }
    if (urlSafe) {
        for (char& c : encoded) {
            if (c == '/')
                c = '_';
            else if (c == '+')
                c = '-';
        }
    }
}

boost::system::error_code Base64Encode(const std::string& text, std::string& encoded, bool urlSafe) {
    Base64Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), encoded, urlSafe);
    return {};
}

boost::system::error_code Base64Decode(const std::string& encoded, std::string& decoded, bool urlSafe) {
    if (!DecodeBase64(encoded, urlSafe, decoded)) {
        return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    }
    return {};
}

void Base64Decode(const std::string& encoded, AutoBuffer& decoded, bool urlSafe) {
    std::string text;
    if (!DecodeBase64(encoded, urlSafe, text)) {
        decoded.Clear();
        return;
    }
    decoded.reset(text.data(), static_cast<uint32_t>(text.size()));
}

}  // namespace veyra::util::crypto
