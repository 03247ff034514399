#include "util/crypto_us/Encoding.h"

#include <array>

namespace veyra::util::crypto {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
    std::array<int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr std::array<int8_t, 256> kDecodeTable = MakeDecodeTable();

// Decodes into out; false on a character outside the standard alphabet.
bool DecodeBase64(const std::string& encoded, bool urlSafe, std::string& out) {
    std::string text;
    text.reserve(encoded.size());
    for (char c : encoded) {
        if (c != '\r' && c != '\n') text.push_back(c);
    }
    while (!text.empty() && text.back() == '=') text.pop_back();
    if (urlSafe) {
        for (char& c : text) {
            if (c == '_')
                c = '/';
            else if (c == '-')
                c = '+';
        }
    }
    out.clear();
    out.reserve(text.size() * 6 / 8);
    uint32_t bits = 0;
    int bitCount = 0;
    for (char c : text) {
        const int8_t value = kDecodeTable[static_cast<uint8_t>(c)];
        if (value < 0) {
            out.clear();
            return false;
        }
        bits = (bits << 6) | static_cast<uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out.push_back(static_cast<char>((bits >> bitCount) & 0xFF));
        }
    }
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
