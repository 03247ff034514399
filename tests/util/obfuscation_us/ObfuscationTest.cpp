#include <gtest/gtest.h>

#include <cstdio>

#include "support/TestSupport.h"
#include "support/TraceCapture.h"
#include "util/crypto_us/CryptoStatus.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/obfuscation_us/Obfuscation.h"

namespace veyra::util::crypto {
namespace {

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

std::string Padded(const std::string& text, std::size_t size, char filler) {
    std::string padded = text.substr(0, std::min(size, text.size()));
    padded.resize(size, filler);
    return padded;
}

// Base64 of AES-256-CBC of plain under the padded key and vector, computed by the openssl tool.
std::string OpensslObfuscate(const test::TempDir& dir, const std::string& key, const std::string& iv,
                             const std::string& plain) {
    const std::string in = dir.Write("plain.bin", plain);
    const std::string out = dir.File("cipher.b64");
    const int status =
        test::RunProgram({"openssl", "enc", "-aes-256-cbc", "-K", Hex(Padded(key, 32, kObfuscationKeyFiller)), "-iv",
                          Hex(Padded(iv, 16, kObfuscationIvFiller)), "-a", "-A", "-in", in, "-out", out});
    EXPECT_EQ(status, 0);
    std::string text = test::ReadFile(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

class ObfuscationTest : public ::testing::Test {
protected:
    test::TempDir m_dir;
    test::TraceCapture m_trace;
};

TEST_F(ObfuscationTest, MatchesOpensslAndRoundTrips) {
    const std::string keys[] = {"k", "564D0E1B-8E2E-4A6F-9E47-2C1D5B3F7A90", std::string(32, 'Z')};
    const std::string ivs[] = {"BCH", "cid.lic", "a-very-long-preference-key"};
    const std::string plains[] = {"",
                                  "a",
                                  std::string(15, 'x'),
                                  std::string(16, 'y'),
                                  std::string(17, 'z'),
                                  "Grüße \xe2\x82\xac \xf0\x9f\x98\x80",
                                  std::string(1000, 'q')};
    for (const auto& key : keys) {
        for (const auto& iv : ivs) {
            for (const auto& plain : plains) {
                std::string obfuscated;
                ASSERT_FALSE(ObfuscateString(key, iv, plain, obfuscated));
                EXPECT_EQ(obfuscated, OpensslObfuscate(m_dir, key, iv, plain)) << key << "/" << iv << "/" << plain;
                const std::size_t cipherLength = (plain.size() / 16 + 1) * 16;
                EXPECT_EQ(obfuscated.size(), 4 * ((cipherLength + 2) / 3));
                std::string back = "junk";
                EXPECT_FALSE(UnobfuscateString(key, iv, obfuscated, back));
                EXPECT_EQ(back, plain);
            }
        }
    }
}

TEST_F(ObfuscationTest, EmptyTextIsOneBlock) {
    std::string obfuscated;
    ASSERT_FALSE(ObfuscateString("any", "iv", "", obfuscated));
    EXPECT_EQ(obfuscated.size(), 24u);
}

TEST_F(ObfuscationTest, KeyAndVectorAreCutAndFilled) {
    const std::string key40 = "0123456789012345678901234567890123456789";
    std::string a, b;
    ASSERT_FALSE(ObfuscateString(key40, "iv", "text", a));
    ASSERT_FALSE(ObfuscateString(key40.substr(0, 32), "iv", "text", b));
    EXPECT_EQ(a, b);
    ASSERT_FALSE(ObfuscateString("short", "iv", "text", a));
    ASSERT_FALSE(ObfuscateString("short" + std::string(27, kObfuscationKeyFiller), "iv", "text", b));
    EXPECT_EQ(a, b);
    ASSERT_FALSE(ObfuscateString("k", "0123456789abcdefXYZ", "text", a));
    ASSERT_FALSE(ObfuscateString("k", "0123456789abcdef", "text", b));
    EXPECT_EQ(a, b);
    ASSERT_FALSE(ObfuscateString("k", "iv", "text", a));
    ASSERT_FALSE(ObfuscateString("k", "iv" + std::string(14, kObfuscationIvFiller), "text", b));
    EXPECT_EQ(a, b);
    ASSERT_FALSE(ObfuscateString("k", "iw", "text", b));
    EXPECT_NE(a, b);
}

TEST_F(ObfuscationTest, PlainTextMustBeUtf8) {
    std::string out = "kept";
    const auto ec = ObfuscateString("k", "iv", "bad\xff", out);
    EXPECT_EQ(ec, MakeErrorCode(eInvalidParameter));
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(m_trace.Count("Value for obfuscation is not valid utf8"), 1u);
}

TEST_F(ObfuscationTest, AnotherVectorChangesOnlyTheFirstBlock) {
    const std::string plain = "xxxxxxxxxxxxxxxxyyyyyyyyyyyyyyyyzzzz";
    std::string obfuscated;
    ASSERT_FALSE(ObfuscateString("key", "aaaa", plain, obfuscated));
    std::string back;
    ASSERT_FALSE(UnobfuscateString("key", "aaab", obfuscated, back));
    std::string expected = plain;
    expected[3] = static_cast<char>(expected[3] ^ ('a' ^ 'b'));
    EXPECT_EQ(back, expected);
}

TEST_F(ObfuscationTest, FailuresLeaveTheOutValueAlone) {
    std::string obfuscated;
    ASSERT_FALSE(ObfuscateString("right", "iv", "a secret token", obfuscated));
    std::string out = "kept";
    auto ec = UnobfuscateString("right", "iv", "not base64!", out);
    EXPECT_EQ(ec, boost::system::error_code(EINVAL, boost::system::generic_category()));
    EXPECT_EQ(out, "kept");
    ec = UnobfuscateString("right", "iv", "", out);
    EXPECT_EQ(ec, MakeCryptoError(eCryptoAlignmentError));
    EXPECT_EQ(out, "kept");
    ec = UnobfuscateString("right", "iv", obfuscated.substr(0, 8), out);  // not whole blocks
    EXPECT_EQ(ec.category(), boost::system::system_category());
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(m_trace.Count("CCCrypt failed to unobfuscate data"), 2u);
    // Another key: the padding check fails, or rarely the bytes are not UTF-8; never the text.
    ec = UnobfuscateString("wrong", "iv", obfuscated, out);
    EXPECT_TRUE(ec);
    EXPECT_NE(out, "a secret token");
    // Line breaks inside the text are ignored.
    std::string wrapped = obfuscated.substr(0, 10) + "\r\n" + obfuscated.substr(10) + "\n";
    EXPECT_FALSE(UnobfuscateString("right", "iv", wrapped, out));
    EXPECT_EQ(out, "a secret token");
}

TEST_F(ObfuscationTest, DecryptedBytesThatAreNotUtf8) {
    const std::string obfuscated = OpensslObfuscate(m_dir, "k", "iv", "ok\xff\xfe");
    std::string out;
    EXPECT_EQ(UnobfuscateString("k", "iv", obfuscated, out), MakeErrorCode(eCipherNotCreated));
    EXPECT_EQ(out, "ok\xff\xfe");
    EXPECT_EQ(m_trace.Count("CCCrypt decryption did not produce utf8 characters"), 1u);
}

}  // namespace
}  // namespace veyra::util::crypto
