#pragma once
// Case and white space of protocol text: header names, host names, URL schemes, keywords, hex
// digits, words read from files and command lines. Only the letters A-Z and a-z change case and
// only the six characters of the C locale's isspace (" \t\n\v\f\r") count as space, whatever
// locale the process runs in: the desktop programs set the user's locale (where a Turkish one
// maps 'I' apart from 'i', and a single-byte one takes 0xA0 for a space), and they must read
// these texts as the service does. Bytes from 0x80 up are left as they are; text that is
// lower-cased by the Unicode rules goes through util::ToLowerCase (sysinfo_us) instead.
//
// Header only, so that both the foundation and the Linux implementations under platform/ use it.

#include <cstddef>
#include <string>
#include <string_view>

namespace veyra::ascii {

// What the C locale's isspace counts: space, tab, line feed, vertical tab, form feed, return.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";
// Space and tab only: the optional white space around an HTTP header's value.
inline constexpr std::string_view kBlank = " \t";
// Space, tab and the two line ends.
inline constexpr std::string_view kBlankAndLineEnds = " \t\r\n";

constexpr bool IsSpace(char c) noexcept { return c != '\0' && kSpace.find(c) != std::string_view::npos; }

constexpr char Lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char Upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ToLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = Lower(c);
    return out;
}

inline std::string ToUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = Upper(c);
    return out;
}

constexpr bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// Orders as strcasecmp does in the C locale (letters folded to lower case, bytes compared as
// unsigned), over the whole views: a NUL byte ends neither.
constexpr bool LessNoCase(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        const auto x = static_cast<unsigned char>(Lower(a[i]));
        const auto y = static_cast<unsigned char>(Lower(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

constexpr bool StartsWithNoCase(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

constexpr bool EndsWithNoCase(std::string_view text, std::string_view suffix) noexcept {
    return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// Whether `word` occurs anywhere in `text`; an empty word always does.
constexpr bool ContainsNoCase(std::string_view text, std::string_view word) noexcept {
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
        if (EqualsNoCase(text.substr(i, word.size()), word)) return true;
    return false;
}

// `text` without the characters of `chars` at either end (white space unless told otherwise).
constexpr std::string_view Trim(std::string_view text, std::string_view chars = kSpace) noexcept {
    const std::size_t first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

}  // namespace veyra::ascii
