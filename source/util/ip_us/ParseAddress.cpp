// Parsing of an address with an optional prefix length ("10/8", "2001:db8::/32", "10.1.2.3").
#include <cctype>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::util::IP {

using veyra::logging::eLogWarning;

namespace {

// IPv4 shorthand: "10" -> "10.0.0.0", "172.16" -> "172.16.0.0".
std::string PadIpv4(const std::string& text) {
    // The number of parts is the number of dots plus one, so "172.16" counts as 2 and gets ".0"
    // twice. Text with four or more parts comes back unchanged, and a malformed one such as "10."
    // is left for the address parser to refuse.
    std::size_t parts = 1;
    for (char c : text) parts += (c == '.') ? 1 : 0;
    std::string padded = text;
    for (; parts < 4; ++parts) padded += ".0";
    return padded;
}

enum class MaskParse { eOk, eNotNumber, eNegative };

// An unsigned 16-bit decimal number with an optional "+". A "-" sign is refused: a prefix length
// is never negative.
MaskParse ParseMask(const std::string& text, unsigned& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return MaskParse::eNotNumber;
    unsigned number = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return MaskParse::eNotNumber;
        number = number * 10 + static_cast<unsigned>(text[i] - '0');
        // Checking after each digit keeps number at 65535 or less before the next multiplication,
        // so a long run of digits cannot overflow.
        if (number > 0xFFFF) return MaskParse::eNotNumber;
    }
    // The sign matters only for a non-zero number: "-0" gives 0, "-8" gives eNegative. value is
    // written on success alone.
    if (negative && number != 0) return MaskParse::eNegative;
    value = number;
    return MaskParse::eOk;
}
}  // namespace

bool ParseIpAddressAndMask(const std::string& text, IpAddr_t& address, uint8_t& prefixLength) {
    std::string addressPart;
    std::string maskPart;
    const std::size_t slash = text.find('/');
    if (slash != std::string::npos) {
        addressPart = std::string(ascii::Trim(text.substr(0, slash)));
        maskPart = std::string(ascii::Trim(text.substr(slash + 1)));
        if (addressPart.empty()) {
            VEYRA_TRACE(eLogWarning, "Empty IP address");
            return false;
        }
        if (maskPart.empty()) {
            VEYRA_TRACE(eLogWarning, "Empty mask");
            return false;
        }
        if (addressPart.find(':') == std::string::npos) addressPart = PadIpv4(addressPart);
    } else {
        addressPart = text;
    }
    boost::system::error_code error;
    const auto parsed = boost::asio::ip::make_address(addressPart, error);
    if (error) {
        VEYRA_TRACE(eLogWarning, "Invalid IP address: %s", addressPart.c_str());
        return false;
    }
    const unsigned limit = parsed.is_v6() ? 128 : 32;
    unsigned value = limit;
    if (!maskPart.empty()) {
        switch (ParseMask(maskPart, value)) {
            case MaskParse::eOk:
                break;
            case MaskParse::eNotNumber:
                VEYRA_TRACE(eLogWarning, "Invalid netmask parse: %s", maskPart.c_str());
                return false;
            case MaskParse::eNegative:
                VEYRA_TRACE(eLogWarning, "Invalid netmask value: %s", maskPart.c_str());
                return false;
        }
    }
    // This must come before the narrowing cast: 264 would otherwise turn into the valid-looking
    // length 8.
    if (value > limit) {
        VEYRA_TRACE(eLogWarning, "Invalid netmask value: %s", maskPart.c_str());
        return false;
    }
    address = IpAddr_t(parsed);
    prefixLength = static_cast<uint8_t>(value);
    return true;
}

}  // namespace veyra::util::IP
