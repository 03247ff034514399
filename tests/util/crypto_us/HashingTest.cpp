// Digests, PBKDF2, HMAC-SHA1 and the TLS 1.0 PRF, cross-checked against the openssl command-line
// tool and python3's hmac module on the same inputs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/TraceCapture.h"
#include "tests/util/crypto_us/RunCommand.h"
#include "util/crypto_us/Crypto.h"

namespace veyra::util::crypto {
namespace {

using test::FromHex;
using test::NormalizeHex;
using test::RunCommand;
using test::ToHex;

// Compares digests, derived keys and MACs with those of a separate program given the same input,
// and with well-known fixed values where these exist. Generated inputs come from a seeded
// generator, so a failure repeats on the next run. File tests work in a temporary directory that
// goes away with its object, and most failure tests put a marker in the output and capture the
// trace, to see whether the output was touched and how often a message was logged. The random
// functions have no reference to match and are checked by their properties instead.
std::string FirstToken(const std::string& text) { return text.substr(0, text.find_first_of(" \n")); }

std::string PseudoRandomBytes(std::size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        // A linear congruential step; unsigned arithmetic wraps modulo 2^32 by definition. The
        // byte is taken from bits 16 to 23 because the lowest bits of such a generator repeat
        // after very short periods.
        seed = seed * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// Owns one directory for the length of a test. The destructor removes it with its contents, so
// paths returned by Write are good just as long as the object lives.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so this must be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/veyra-crypto-XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::string Write(const std::string& name, const std::string& bytes) const {
        const std::string path = m_path + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before openssl or the code under test opens it.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

TEST(Pbkdf2Test, MatchesOpensslKdf) {
    struct Case {
        std::string password, salt;
        uint32_t rounds;
        int keyLength;
    };
    // SHA-256 yields 32 bytes per PBKDF2 block, so 64 needs two blocks while 16 and 1 cut the
    // first one short. The first two rows differ only in the number of rounds.
    const Case cases[] = {{"password", "salt", 1, 32},
                          {"password", "salt", 4096, 32},
                          {"1234567", "some salt text", 1000, 16},
                          {"a longer password with blanks", "s", 10, 64},
                          {"p", "salt", 2, 1}};
    for (const auto& c : cases) {
        std::string key;
        ASSERT_FALSE(PBKDF2(c.password, c.salt, c.rounds, c.keyLength, key));
        ASSERT_EQ(key.size(), static_cast<std::size_t>(c.keyLength));
        const auto tool = RunCommand({"openssl", "kdf", "-keylen", std::to_string(c.keyLength), "-kdfopt",
                                      "digest:SHA256", "-kdfopt", "pass:" + c.password, "-kdfopt", "salt:" + c.salt,
                                      "-kdfopt", "iter:" + std::to_string(c.rounds), "PBKDF2"});
        ASSERT_EQ(tool.status, 0);
        // The tool has its own hex layout, so its output is normalised before the comparison.
        EXPECT_EQ(ToHex(key.data(), key.size()), NormalizeHex(tool.out)) << c.password << " " << c.rounds;
    }
}

TEST(Pbkdf2Test, FailureLeavesKeyAndTraces) {
    test::TraceCapture trace;
    std::string key = "unchanged";
    // PBKDF2 needs at least one round, which makes zero a simple way to force a failure.
    const auto error = PBKDF2("password", "salt", 0, 32, key);
    EXPECT_TRUE(error);
    EXPECT_EQ(error.category(), boost::system::system_category());
    EXPECT_LT(error.value(), 0);
    // The key is written on success only, so a caller never picks up a partial one.
    EXPECT_EQ(key, "unchanged");
    EXPECT_EQ(trace.Count("Failure during execution of PBKDF2 algorithm"), 1u);
}

TEST(DigestTest, KnownStringDigests) {
    std::string digest;
    // An empty string is valid input and has a digest of its own; it is not treated as an error.
    ASSERT_FALSE(GetSHA256ForString("", digest));
    EXPECT_EQ(digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    ASSERT_FALSE(GetSHA256ForString("abc", digest));
    EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DigestTest, BuffersAndFilesMatchOpensslDgst) {
    TempDir dir;
    // Sizes around the 4096-byte read block.
    for (std::size_t size : {0u, 1u, 55u, 4095u, 4096u, 4097u, 12289u}) {
        // The size also serves as seed, so the files differ in content as well as length. 55 is
        // the longest message that fits one 64-byte hash block with its padding (55 + 1 + 8), and
        // 12289 is three read blocks and one byte.
        const std::string bytes = PseudoRandomBytes(size, static_cast<unsigned>(size));
        const std::string path = dir.Write("f" + std::to_string(size), bytes);
        // With -r the tool prints the digest first and the file name after it, which is why the
        // first token is enough.
        const auto sha = RunCommand({"openssl", "dgst", "-sha256", "-r", path});
        const auto md5 = RunCommand({"openssl", "dgst", "-md5", "-r", path});
        ASSERT_EQ(sha.status, 0);
        ASSERT_EQ(md5.status, 0);
        std::string digest;
        ASSERT_FALSE(GetSHA256ForFile(path, digest));
        EXPECT_EQ(digest, FirstToken(sha.out)) << size;
        ASSERT_FALSE(GetMD5ForFile(path, digest));
        EXPECT_EQ(digest, FirstToken(md5.out)) << size;
        ASSERT_FALSE(GetSHA256ForBuffer(std::vector<uint8_t>(bytes.begin(), bytes.end()), digest));
        EXPECT_EQ(digest, FirstToken(sha.out)) << size;
    }
}

TEST(DigestTest, FileErrors) {
    TempDir dir;
    struct Case {
        std::string path;
        boost::system::errc::errc_t expected;
        const char* line;
    };
    // The two cases must stay distinct: an empty path is a bad argument, a path to nothing is a
    // missing file, and each has its own message.
    const Case cases[] = {
        {"", boost::system::errc::invalid_argument, "Error: Empty string provided for file path"},
        {dir.Path() + "/missing", boost::system::errc::no_such_file_or_directory, "Error: File doesn't exist: "},
    };
    for (const auto& c : cases) {
        test::TraceCapture trace;
        std::string digest = "unchanged";
        auto error = GetMD5ForFile(c.path, digest);
        EXPECT_EQ(error, boost::system::errc::make_error_code(c.expected));
        error = GetSHA256ForFile(c.path, digest);
        EXPECT_EQ(error, boost::system::errc::make_error_code(c.expected));
        EXPECT_EQ(digest, "unchanged");
        // Two, because the MD5 and the SHA-256 call each log the message once.
        EXPECT_EQ(trace.Count(c.line), 2u);
    }
    {
        test::TraceCapture trace;
        std::string digest = "unchanged";
        // A directory exists, so it gets past the check for a missing file and fails at the next
        // step, with io_error.
        EXPECT_EQ(GetSHA256ForFile(dir.Path(), digest),
                  boost::system::errc::make_error_code(boost::system::errc::io_error));
        EXPECT_EQ(digest, "unchanged");
        EXPECT_EQ(trace.Count("Failed to open file: "), 1u);
    }
    // Root may read files whatever their permission bits say, so as root the call would succeed
    // and the expectation would be wrong.
    if (geteuid() != 0) {
        const std::string path = dir.Write("unreadable", "x");
        // The directory can still be cleaned up afterwards, since deleting a file needs rights on
        // its directory and not on the file.
        std::filesystem::permissions(path, std::filesystem::perms::none);
        test::TraceCapture trace;
        std::string digest;
        EXPECT_EQ(GetMD5ForFile(path, digest), boost::system::errc::make_error_code(boost::system::errc::io_error));
        EXPECT_EQ(trace.Count("Failed to open file: "), 1u);
    }
}

TEST(DigestTest, EmptyFileLogsStreamState) {
    TempDir dir;
    const std::string path = dir.Write("empty", "");
    test::TraceCapture trace;
    std::string digest;
    ASSERT_FALSE(GetMD5ForFile(path, digest));
    EXPECT_EQ(digest, "d41d8cd98f00b204e9800998ecf8427e");
    // A read that meets the end at once sets failbit but not badbit. That is logged, yet the call
    // succeeds and returns the MD5 of no bytes.
    EXPECT_EQ(trace.Count("fileStream fail badbit is not set"), 1u);
}

TEST(DigestTest, RunningDigestFinishes) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(context, EVP_sha256(), nullptr), 1);
    // The message is fed in two pieces; the result must equal the digest of "abc" in one piece.
    ASSERT_EQ(EVP_DigestUpdate(context, "ab", 2), 1);
    ASSERT_EQ(EVP_DigestUpdate(context, "c", 1), 1);
    std::string digest = "old";
    ASSERT_FALSE(GetSHA256String(context, digest));
    EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A finished context has to be initialised again before further use, and may then switch to
    // another algorithm.
    ASSERT_EQ(EVP_DigestInit_ex(context, EVP_md5(), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(context, "abc", 3), 1);
    ASSERT_FALSE(GetMD5String(context, digest));
    EXPECT_EQ(digest, "900150983cd24fb0d6963f7d28e17f72");
    // GetSHA256String and GetMD5String finish the digest but leave the context to the caller, who
    // reuses it above and frees it here.
    EVP_MD_CTX_free(context);
    test::TraceCapture trace;
    EXPECT_EQ(GetSHA256String(nullptr, digest),
              boost::system::errc::make_error_code(boost::system::errc::protocol_error));
    // Here a failure empties the output, unlike the file functions, which leave it unchanged.
    EXPECT_TRUE(digest.empty());
    EXPECT_EQ(trace.Count("CC_SHA256_Final failed"), 1u);
}

TEST(HmacSha1Test, MatchesOpensslMacAndCutsToWantedLength) {
    struct Case {
        std::string key, data;
    };
    // The 80-byte key is longer than SHA-1's 64-byte block, so HMAC hashes it first; the shorter
    // keys are filled up with zeros instead. The last row covers an empty message.
    const Case cases[] = {{std::string(20, '\x0b'), "Hi There"},
                          {"Jefe", "what do ya want for nothing?"},
                          {std::string(80, '\xaa'), PseudoRandomBytes(1432, 7)},
                          {"k", ""}};
    for (const auto& c : cases) {
        // The key is passed as hex because it can hold bytes that are not text; the message goes
        // through standard input.
        const auto tool = RunCommand(
            {"openssl", "mac", "-digest", "SHA1", "-macopt", "hexkey:" + ToHex(c.key.data(), c.key.size()), "HMAC"},
            c.data);
        ASSERT_EQ(tool.status, 0);
        const std::string expected = NormalizeHex(tool.out);
        ASSERT_EQ(expected.size(), 40u);
        const AutoBuffer key(c.key.data(), static_cast<uint32_t>(c.key.size()));
        // A SHA-1 MAC has 20 bytes. Asking for 12 gives its first 12, that is 24 hex digits, and
        // asking for 40 gives 20 without an error.
        for (uint32_t wanted : {20u, 12u, 40u, 1u}) {
            AutoBuffer mac;
            EXPECT_FALSE(HmacSha1(key, reinterpret_cast<const uint8_t*>(c.data.data()),
                                  static_cast<uint32_t>(c.data.size()), wanted, mac));
            const std::size_t length = std::min<std::size_t>(wanted, 20);
            ASSERT_EQ(mac.Size(), length);
            EXPECT_EQ(ToHex(mac.Data(), mac.Size()), expected.substr(0, 2 * length));
        }
    }
    AutoBuffer mac;
    const AutoBuffer key(std::string(20, '\x0b').data(), 20);
    ASSERT_FALSE(HmacSha1(key, reinterpret_cast<const uint8_t*>("Hi There"), 8, 20, mac));
    EXPECT_EQ(ToHex(mac.Data(), mac.Size()), "b617318655057264e28bc0b6fb378c8ef146be00");  // RFC 2202 case 1
}

// P_hash and the PRF computed by python3's hmac module, an implementation of its own.
std::string PythonPrf(const std::string& secretHex, const std::string& seedHex, std::size_t length,
                      const std::string& mode) {
    // Each output block is HMAC(key, a + seed), where a starts as HMAC(key, seed) and is hashed
    // again for the next block. For the full PRF each half takes (len + 1) // 2 bytes: a 5-byte
    // secret gives bytes 0 to 2 to MD5 and 2 to 4 to SHA-1, and the two streams are XORed.
    static const char* script = R"(
import hmac, sys
secret = bytes.fromhex(sys.argv[1]); seed = bytes.fromhex(sys.argv[2]); n = int(sys.argv[3]); mode = sys.argv[4]
def p_hash(name, key, seed, n):
    out = b''; a = hmac.new(key, seed, name).digest()
    while len(out) < n:
        out += hmac.new(key, a + seed, name).digest(); a = hmac.new(key, a, name).digest()
    return out[:n]
if mode == 'md5' or mode == 'sha1':
    print(p_hash(mode, secret, seed, n).hex())
else:
    half = (len(secret) + 1) // 2
    a = p_hash('md5', secret[:half], seed, n); b = p_hash('sha1', secret[len(secret) - half:], seed, n)
    print(bytes(x ^ y for x, y in zip(a, b)).hex())
)";
    // Secret and seed travel as hex, since a command-line argument cannot contain a zero byte. Any
    // mode other than "md5" and "sha1" selects the full PRF.
    const auto result =
        RunCommand({"/usr/bin/python3", "-c", script, secretHex, seedHex, std::to_string(length), mode});
    // ASSERT_EQ returns without a value and does not compile in a function that returns a string,
    // so a failed script is recorded here and the caller goes on to compare.
    EXPECT_EQ(result.status, 0);
    return NormalizeHex(result.out);
}

TEST(TlsPrfTest, PHashMatchesIndependentHmac) {
    const std::string secret = PseudoRandomBytes(24, 3);
    const std::string seed = "key expansion" + PseudoRandomBytes(64, 4);
    const AutoBuffer secretBuffer(secret.data(), static_cast<uint32_t>(secret.size()));
    const AutoBuffer seedBuffer(seed.data(), static_cast<uint32_t>(seed.size()));
    // 16 and 20 are one whole MD5 and SHA-1 block, and 21 needs one byte of a second SHA-1 block.
    // 104 takes seven MD5 blocks or six SHA-1 blocks, with the last one cut.
    for (uint32_t length : {1u, 16u, 20u, 21u, 104u}) {
        for (int kind : {eTlsHashMD5, eTlsHashSHA1}) {
            // The size of the output buffer is the request: it tells TlsPHash how many bytes to
            // produce, so it must be set before the call.
            AutoBuffer out(length);
            ASSERT_FALSE(TlsPHash(kind, secretBuffer, seedBuffer, out));
            EXPECT_EQ(ToHex(out.Data(), out.Size()),
                      PythonPrf(ToHex(secret.data(), secret.size()), ToHex(seed.data(), seed.size()), length,
                                kind == eTlsHashMD5 ? "md5" : "sha1"))
                << kind << " " << length;
        }
    }
}

TEST(TlsPrfTest, PrfMatchesOpensslKdfAndIndependentHmac) {
    const std::string seed = "master secret" + PseudoRandomBytes(64, 9);
    const AutoBuffer seedBuffer(seed.data(), static_cast<uint32_t>(seed.size()));
    // 48 bytes as the tunnel uses; 5 bytes shares the middle byte between both halves.
    for (std::size_t secretLength : {48u, 5u, 1u}) {
        // With a single byte, both halves of the secret are that same byte.
        const std::string secret = PseudoRandomBytes(secretLength, static_cast<unsigned>(secretLength));
        AutoBuffer out(104);
        ASSERT_FALSE(
            Tls1PRF(seedBuffer, reinterpret_cast<const uint8_t*>(secret.data()), static_cast<int>(secret.size()), out));
        const std::string ours = ToHex(out.Data(), out.Size());
        // MD5-SHA1 makes the tool use the TLS 1.0 form of the PRF, which combines both hashes.
        const auto tool = RunCommand({"openssl", "kdf", "-keylen", "104", "-kdfopt", "digest:MD5-SHA1", "-kdfopt",
                                      "hexsecret:" + ToHex(secret.data(), secret.size()), "-kdfopt",
                                      "hexseed:" + ToHex(seed.data(), seed.size()), "TLS1-PRF"});
        ASSERT_EQ(tool.status, 0);
        EXPECT_EQ(ours, NormalizeHex(tool.out)) << secretLength;
        EXPECT_EQ(ours, PythonPrf(ToHex(secret.data(), secret.size()), ToHex(seed.data(), seed.size()), 104, "prf"))
            << secretLength;
    }
}

TEST(TlsPrfTest, EmptySecretStillFollowsTheConstruction) {
    const std::string seed = "label";
    const AutoBuffer seedBuffer(seed.data(), 5);
    AutoBuffer out(30);
    // A null pointer is allowed with length 0. Both halves are then empty HMAC keys, and the
    // output is still a full 30 bytes.
    ASSERT_FALSE(Tls1PRF(seedBuffer, nullptr, 0, out));
    EXPECT_EQ(ToHex(out.Data(), out.Size()), PythonPrf("", ToHex(seed.data(), seed.size()), 30, "prf"));
}

TEST(RandomTest, RandomByteCoversTheWholeRange) {
    bool seen[256] = {};
    int distinct = 0;
    // The loop ends once every value has appeared. A fair generator misses a given value in 100000
    // draws with a chance of about e^-391, so the limit exists to stop a faulty one.
    for (int i = 0; i < 100000 && distinct < 256; ++i) {
        const uint8_t value = RandomByte();
        if (!seen[value]) {
            seen[value] = true;
            ++distinct;
        }
    }
    EXPECT_EQ(distinct, 256);
}

TEST(RandomTest, RandomBytesFillsAndSecureZeroClears) {
    uint8_t a[64] = {};
    uint8_t b[64] = {};
    ASSERT_FALSE(RandomBytes(a, sizeof a));
    ASSERT_FALSE(RandomBytes(b, sizeof b));
    // Two fair 64-byte draws are equal with a chance of 2^-512, so a match means the buffers were
    // not filled independently.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    SecureZero(a, 32);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(a[i], 0);
    EXPECT_EQ(std::memcmp(a + 32, a + 32, 32), 0);
    // A null pointer, even with a length, and a length of zero must both be harmless; these calls
    // pass by returning.
    SecureZero(nullptr, 10);
    SecureZero(b, 0);
    // A request for no bytes counts as success.
    EXPECT_FALSE(RandomBytes(b, 0));
}

}  // namespace
}  // namespace veyra::util::crypto
