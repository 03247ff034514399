/*
 * Pins the byte-level behaviour of the ASCII text helpers against two references: the C library's
 * own classification and strcasecmp, and tables of worked cases. The single-character functions
 * are run over the 256 byte values first; comparison, ordering, case change and trimming are then
 * checked on whole strings. Text is handed over as string_view, so its length and not a NUL byte
 * marks the end, and several rows depend on that.
 */
#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <clocale>
#include <string>
#include <string_view>

#include "text/AsciiText.h"

namespace veyra::ascii {
namespace {

// Every byte is read as the C locale's <cctype> reads it, which is what the service's own copies
// did before they were folded here; the desktop programs now read them the same way.
TEST(AsciiTextTest, EveryByteIsCasedAndSpacedAsTheCLocaleDoes) {
    // Passing nullptr only asks for the current locale. The reference functions below depend on
    // it, so under another one their answers for bytes from 0x80 up could differ and the
    // comparison would mean nothing.
    ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    // The loop counts in int because tolower and its kin take an unsigned char value; a negative
    // char would be undefined there. Their result is cast back, so both sides carry the same sign:
    // 0xC9 is -55 on both where char is signed.
    for (int value = 0; value < 256; ++value) {
        const char c = static_cast<char>(value);
        EXPECT_EQ(Lower(c), static_cast<char>(std::tolower(value))) << value;
        EXPECT_EQ(Upper(c), static_cast<char>(std::toupper(value))) << value;
        EXPECT_EQ(IsSpace(c), std::isspace(value) != 0) << value;
    }
}

TEST(AsciiTextTest, ComparesTextWithoutRegardToCase) {
    struct Case {
        std::string_view text, other;
        // Each column asks about `text` with `other` as the part looked for: "Hosts" starts with
        // and contains "host" but does not end with it. An empty `other` is found everywhere.
        bool equals, startsWith, endsWith, contains;
    };
    const Case cases[] = {
        {"Content-Length", "content-length", true, true, true, true},
        {"HOST", "host", true, true, true, true},
        {"host", "hosts", false, false, false, false},
        {"Hosts", "host", false, true, false, true},
        {"X-Forwarded-For", "forwarded", false, false, false, true},
        {"/proxy/Veyra-Proxy.PAC", "/veyra-proxy.pac", false, false, true, true},
        {"", "", true, true, true, true},
        {"abc", "", false, true, true, true},
        {"[", "{", false, false, false, false},  // 0x5B and 0x7B are 0x20 apart but are no letters
        {"@", "`", false, false, false, false},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\xA9", false, false, false, false},  // bytes from 0x80 up stay apart
        {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true, true, true, true},
        {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.other));
        EXPECT_EQ(EqualsNoCase(c.text, c.other), c.equals);
        // Equality must hold both ways round; the other three questions are not symmetric and are
        // asked once.
        EXPECT_EQ(EqualsNoCase(c.other, c.text), c.equals);
        EXPECT_EQ(StartsWithNoCase(c.text, c.other), c.startsWith);
        EXPECT_EQ(EndsWithNoCase(c.text, c.other), c.endsWith);
        EXPECT_EQ(ContainsNoCase(c.text, c.other), c.contains);
    }
}

// Without NUL bytes the order is strcasecmp's; a NUL byte does not end the text.
TEST(AsciiTextTest, OrdersTextAsStrcasecmpOverTheWholeText) {
    // Bytes between 'Z' and 'a' show which way letters are folded: '_' (0x5F) sorts before 'z'
    // (0x7A) but would sort after 'Z' (0x5A). The pair 0x7F and 0x80 shows that bytes compare as
    // unsigned.
    const std::string_view words[] = {"",   "a",   "A",   "ab",  "aB",  "b",   "[",        "_",        "`",    "Z",
                                      "z{", "Eng", "eng", "Ops", "ops", "OPS", "\xC3\x89", "\xC3\xA9", "\x7F", "\x80"};
    for (const std::string_view a : words)
        for (const std::string_view b : words) {
            SCOPED_TRACE(std::string(a) + " / " + std::string(b));
            // strcasecmp needs terminated strings, hence the copies; no word in the list holds a
            // NUL byte, so none is cut short.
            const int order = ::strcasecmp(std::string(a).c_str(), std::string(b).c_str());
            EXPECT_EQ(LessNoCase(a, b), order < 0);
        }
    // strcasecmp would stop at the NUL and find these equal; here 'x' against 'y' decides.
    EXPECT_TRUE(LessNoCase(std::string_view("a\0x", 3), std::string_view("A\0y", 3)));
    EXPECT_FALSE(LessNoCase(std::string_view("A\0y", 3), std::string_view("a\0x", 3)));
    // A text that is a prefix of the other sorts first, even when the only extra byte is a NUL.
    EXPECT_TRUE(LessNoCase(std::string_view("a", 1), std::string_view("a\0", 2)));
}

TEST(AsciiTextTest, ChangesTheCaseOfLettersOnly) {
    // The last two bytes are a capital E with acute accent in UTF-8; they pass through unchanged
    // because neither is an ASCII letter.
    EXPECT_EQ(ToLower("Mixed-Case_09 \xC3\x89"), "mixed-case_09 \xC3\x89");
    EXPECT_EQ(ToUpper("Mixed-Case_09 \xC3\xA9"), "MIXED-CASE_09 \xC3\xA9");
    EXPECT_EQ(ToLower(""), "");
}

TEST(AsciiTextTest, TrimsTheGivenCharactersAtBothEndsOnly) {
    struct Case {
        std::string_view text, chars, trimmed;
    };
    // The same kind of text is trimmed with different sets: kBlank stops at "\r\n", and
    // kBlankAndLineEnds stops at '\v', keeping the space before it as well.
    const Case cases[] = {
        {"  value \t", kSpace, "value"},
        {"\r\n\v\f value with  inner space \r\n", kSpace, "value with  inner space"},
        {" \t\r\n", kSpace, ""},
        {"", kSpace, ""},
        {"x", kSpace, "x"},
        {" \r\nvalue\r\n ", kBlank, "\r\nvalue\r\n"},
        {"\t value \v", kBlankAndLineEnds, "value \v"},
        {"\xA0value\xA0", kSpace, "\xA0value\xA0"},  // no-break space of Latin-1 is no white space here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(Trim(c.text, c.chars), c.trimmed);
    }
    // Called without a set, Trim must take off the form feed too, so the default is wider than
    // space and tab.
    EXPECT_EQ(Trim(" \tdefault is white space\f"), "default is white space");
}

}  // namespace
}  // namespace veyra::ascii
