// Version texts of the QAA answer.

#include <cctype>
#include <string>
#include <vector>

#include "veyra_us/qaa-comm_dsk/QaaComm_dsk.h"

namespace veyra {

namespace {

std::string Trim(const std::string& text) {
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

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
        if (value > (~0ULL - 9) / 10) return ~0ULL;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

}  // namespace

bool QaaComm_dsk::IsNewerVersion(const std::string& a, const std::string& b) {
    const std::vector<std::string> left = Split(Trim(a));
    const std::vector<std::string> right = Split(Trim(b));
    const std::size_t common = left.size() < right.size() ? left.size() : right.size();
    for (std::size_t i = 0; i < common; ++i) {
        const unsigned long long l = LeadingNumber(left[i]);
        const unsigned long long r = LeadingNumber(right[i]);
        if (l != r) return l > r;
    }
    return a.size() > b.size();
}

std::string QaaComm_dsk::DisplayVersion(const std::string& version) {
    const std::size_t dot = version.rfind('.');
    if (dot == std::string::npos) return version;
    return version.substr(0, dot) + " Build " + version.substr(dot + 1);
}

}  // namespace veyra
