// Version texts of the QAA answer.

#include <string>
#include <vector>

#include "text/AsciiText.h"
#include "veyra_us/qaa-comm_dsk/QaaComm_dsk.h"

namespace veyra {

namespace {

// Empty parts are kept: "7." gives "7" and "", and an empty text gives one empty part, so the
// result always has at least one.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

// The number made of the leading decimal digits (0 without any); saturates instead of overflowing.
unsigned long long LeadingNumber(const std::string& text) {
    unsigned long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        // The bound leaves room for one more digit: up to 1844674407370955160, ten times the value
        // plus 9 still fits into 64 bits.
        if (value > (~0ULL - 9) / 10) return ~0ULL;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

}  // namespace

bool QaaComm_dsk::IsNewerVersion(const std::string& a, const std::string& b) {
    const std::vector<std::string> left = Split(std::string(ascii::Trim(a)));
    const std::vector<std::string> right = Split(std::string(ascii::Trim(b)));
    const std::size_t common = left.size() < right.size() ? left.size() : right.size();
    // The first differing part decides, compared as a number: 1.10 is newer than 1.9 because 10 >
    // 9, where a text comparison would say the opposite. Text after the digits is ignored, so
    // "3rc" equals "3".
    for (std::size_t i = 0; i < common; ++i) {
        const unsigned long long l = LeadingNumber(left[i]);
        const unsigned long long r = LeadingNumber(right[i]);
        if (l != r) return l > r;
    }
    return a.size() > b.size();
}

std::string QaaComm_dsk::DisplayVersion(const std::string& version) {
    // "5.1.3.2048" becomes "5.1.3 Build 2048"; a version without a dot stays as it is.
    const std::size_t dot = version.rfind('.');
    if (dot == std::string::npos) return version;
    return version.substr(0, dot) + " Build " + version.substr(dot + 1);
}

}  // namespace veyra
