// Hexadecimal, Base64 and AES-256-ECB, cross-checked against the openssl command-line tool.
#include <gtest/gtest.h>

#include "support/TraceCapture.h"
#include "tests/util/crypto_us/RunCommand.h"
#include "util/crypto_us/Crypto.h"

namespace veyra::util::crypto {
namespace {

using test::NormalizeHex;
using test::RunCommand;
using test::ToHex;

// Puts the encoders, the decoders and the cipher through tables of edge cases, then through byte
// strings of growing length whose results are compared with openssl given the same bytes on
// standard input. The tables fix the rules for padding, line breaks and bad input; the tool
// comparisons guard against an encoder and decoder that agree with each other but not with the
// standard. Calls return an error that converts to false on success, and the result comes back
// through an output argument. Those arguments start with old contents in the table and failure
// tests, to show whether they are replaced, emptied or kept.
std::string Bytes(std::initializer_list<int> values) {
    std::string text;
    for (int v : values) text.push_back(static_cast<char>(v));
    return text;
}

TEST(HexTest, LowerCasePairsInOrder) {
    const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    // Values below 0x10 keep their leading zero, so each byte gives exactly two digits.
    EXPECT_EQ(BytesToHex(bytes, 4), "000fa5ff");
    EXPECT_EQ(BytesToHex(bytes, 0), "");
}

TEST(Base64Test, EncodeCases) {
    struct Case {
        std::string input;
        bool urlSafe;
        std::string expected;
    };
    // The bytes FB FF split into the six-bit groups 62, 63 and 60, the last filled up with two
    // zero bits. That gives "+/8=" in the standard alphabet and "-_8" in the URL-safe one, which
    // also drops the padding.
    const Case cases[] = {{"abc", false, "YWJj"},
                          {"ab", false, "YWI="},
                          {"ab", true, "YWI"},
                          {Bytes({0xFB, 0xFF}), false, "+/8="},
                          {Bytes({0xFB, 0xFF}), true, "-_8"},
                          {"a", false, "YQ=="},
                          {"a", true, "YQ"},
                          {"", false, ""}};
    for (const auto& c : cases) {
        std::string encoded = "old";
        EXPECT_FALSE(Base64Encode(c.input, encoded, c.urlSafe));
        EXPECT_EQ(encoded, c.expected) << c.input;
    }
}

TEST(Base64Test, DecodeCases) {
    struct Case {
        std::string input;
        bool urlSafe;
        bool ok;
        std::string expected;
    };
    // Padding may be left out, but if present it must be complete. URL-safe mode takes both
    // alphabets, while standard mode refuses "-" and "_". CR and LF are skipped, unlike blanks and
    // tabs. In "YR==" the R is 17, binary 010001: two bits complete the "a" and the remaining 0001
    // is not zero, so the text is refused, whereas Q is 010000 and passes.
    const Case cases[] = {// What the encoders give, with and without padding, and line breaks.
                          {"YWI", false, true, "ab"},
                          {"YWI=", false, true, "ab"},
                          {"YQ", false, true, "a"},
                          {"YQ==", false, true, "a"},
                          {"YWJj", false, true, "abc"},
                          {"YWJjYQ==", false, true, "abca"},
                          {"-_8", true, true, Bytes({0xFB, 0xFF})},
                          {"-_8=", true, true, Bytes({0xFB, 0xFF})},
                          {"+/8", true, true, Bytes({0xFB, 0xFF})},
                          {"+/8=", false, true, Bytes({0xFB, 0xFF})},
                          {"YW\r\nJj", false, true, "abc"},
                          {"YWJj\r\nYQ==\r\n", false, true, "abca"},
                          {"", false, true, ""},
                          // A text that ends within a byte.
                          {"A", false, false, ""},
                          {"YWJjY", false, false, ""},
                          {"A", true, false, ""},
                          // Padding where the encoder puts none, too much or too little.
                          {"AB=", false, false, ""},
                          {"A===", false, false, ""},
                          {"YQ=", false, false, ""},
                          {"YQ===", false, false, ""},
                          {"YWI==", false, false, ""},
                          {"YWJj=", false, false, ""},
                          {"YWJj==", true, false, ""},
                          {"=", false, false, ""},
                          {"====", false, false, ""},
                          {"YW=Jj", false, false, ""},
                          {"YW=J", false, false, ""},
                          {"YQ==YQ==", false, false, ""},
                          // Spare bits of the last character that are not zero.
                          {"YR==", false, false, ""},
                          {"YR", false, false, ""},
                          {"YWJ=", false, false, ""},
                          {"-_9", true, false, ""},
                          // Characters outside the alphabet, at either end too.
                          {"YW Jj", false, false, ""},
                          {" YWJj", false, false, ""},
                          {"YWJj ", false, false, ""},
                          {"YW\tJj", false, false, ""},
                          {"YWJj*", false, false, ""},
                          {"YWJj-", false, false, ""},
                          {"-_8", false, false, ""},
                          {std::string("YWJj\0", 5), false, false, ""},
                          {"YWJj\xC3\xA9", false, false, ""}};
    for (const auto& c : cases) {
        std::string decoded = "old";
        const auto error = Base64Decode(c.input, decoded, c.urlSafe);
        if (c.ok) {
            EXPECT_FALSE(error) << c.input;
        } else {
            EXPECT_EQ(error, boost::system::errc::make_error_code(boost::system::errc::invalid_argument)) << c.input;
        }
        // Failing cases expect an empty string, so a refused text must clear "old" and leave no
        // partly decoded bytes behind.
        EXPECT_EQ(decoded, c.expected) << c.input;
        // The AutoBuffer overload has to give the same bytes and also replace what the buffer
        // held.
        AutoBuffer buffer("xyz", 3);
        Base64Decode(c.input, buffer, c.urlSafe);
        EXPECT_EQ(buffer.ToString(buffer.Size(), true), c.expected) << c.input;
    }
}

TEST(Base64Test, MatchesOpensslBase64BothWays) {
    std::string data;
    // The data grows by one byte each round, so the lengths run through every remainder modulo 3,
    // and with it each form of padding, several times.
    for (int length = 0; length <= 12; ++length) {
        // With -A the tool writes a single line, which leaves at most a newline at the end to
        // strip.
        const auto tool = RunCommand({"openssl", "enc", "-base64", "-A"}, data);
        ASSERT_EQ(tool.status, 0);
        std::string expected = tool.out;
        while (!expected.empty() && expected.back() == '\n') expected.pop_back();
        std::string encoded;
        ASSERT_FALSE(Base64Encode(data, encoded));
        EXPECT_EQ(encoded, expected) << length;
        std::string decoded;
        ASSERT_FALSE(Base64Decode(expected, decoded));
        EXPECT_EQ(decoded, data);
        std::string urlSafe;
        // This overload takes a pointer and a length; its output must contain neither padding nor
        // the two characters that are special in URLs.
        Base64Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), urlSafe, true);
        EXPECT_EQ(urlSafe.find_first_of("+/="), std::string::npos);
        ASSERT_FALSE(Base64Decode(urlSafe, decoded, true));
        EXPECT_EQ(decoded, data);
        data.push_back(static_cast<char>(length * 37 + 250));
    }
}

// AES-256 takes a 32-byte key. Both AES tests use this one, and the first hands it to openssl as
// hex.
const uint8_t kKey256[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                             0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                             0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

TEST(AesEcbTest, MatchesOpensslEncAndRoundTrips) {
    // The lengths sit on and around the 16-byte block, where the padding changes.
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 100u}) {
        std::string plain;
        for (std::size_t i = 0; i < length; ++i) plain.push_back(static_cast<char>(i * 7));
        const auto tool = RunCommand({"openssl", "enc", "-aes-256-ecb", "-K", ToHex(kKey256, 32)}, plain);
        ASSERT_EQ(tool.status, 0);
        // Padding always adds 1 to 16 bytes, so a full block gains another one: 0 bytes become 16,
        // 16 become 32 and 100 become 112.
        ASSERT_EQ(tool.out.size(), (length / 16 + 1) * 16);
        AutoBuffer cipher;
        ASSERT_FALSE(PerformAesECB(AutoBuffer(plain.data(), static_cast<uint32_t>(plain.size())), kKey256, nullptr,
                                   false, cipher));
        EXPECT_EQ(cipher.ToString(cipher.Size(), true), tool.out) << length;
        AutoBuffer back;
        // The flag before the output selects the direction: false encrypts, true decrypts.
        ASSERT_FALSE(PerformAesECB(cipher, kKey256, nullptr, true, back));
        EXPECT_EQ(back.ToString(back.Size(), true), plain);
    }
}

TEST(AesEcbTest, DecryptFailuresLeaveOutputAndTrace) {
    // Seventeen bytes are one block and a stray byte, which no ECB encryption with padding can
    // produce.
    const AutoBuffer ragged("0123456789abcdefX", 17);
    uint8_t wrongKey[32];
    std::memcpy(wrongKey, kKey256, 32);
    // ECB carries no integrity check, so a wrong key shows up just through bad padding, and a
    // wrong key can yield valid padding by chance. Key and text are constants, so the outcome is
    // the same on each run; after changing either, check that this case still fails.
    wrongKey[0] ^= 1;
    AutoBuffer good;
    ASSERT_FALSE(PerformAesECB(AutoBuffer("secret text", 11), kKey256, nullptr, false, good));
    struct Case {
        const AutoBuffer* input;
        const uint8_t* key;
    };
    const Case cases[] = {{&ragged, kKey256}, {&good, wrongKey}, {&good, nullptr}};
    for (const auto& c : cases) {
        test::TraceCapture trace;
        AutoBuffer out("keep", 4);
        const auto error = PerformAesECB(*c.input, c.key, nullptr, true, out);
        EXPECT_TRUE(error);
        EXPECT_EQ(error.category(), boost::system::system_category());
        EXPECT_LT(error.value(), 0);
        // Unlike Base64Decode, a failed decryption leaves the caller's buffer as it was, so output
        // may be handed over only once the last block has passed.
        EXPECT_EQ(out.ToString(), "keep");
        // The capture is made anew for each case, so the count covers this one call.
        EXPECT_EQ(trace.Count("Failed to decrypt AES_ECB data: "), 1u);
    }
}

}  // namespace
}  // namespace veyra::util::crypto
