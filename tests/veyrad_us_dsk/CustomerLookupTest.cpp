// The customer lookup of a token against the cloud emulator (HTTPS on 127.0.0.1, a CA made at test
// time), the customer argument's forms, and the device-tag edits.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/ConfigCoordinator.h"
#include "config/ConfigCoordinatorTesting.h"
#include "config/ConfigStore.h"
#include "fake/paths/FixedRootPathResolver.h"
#include "paths/PathResolver.h"
#include "tests/fixtures/CloudEmulator.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/http-courier_us_apl/TrustedRoots.h"
#include "util/obfuscation_us/Obfuscation.h"
#include "util/preferences_us/Preferences.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::config {
namespace {

using veyra::test::Answer;
using veyra::test::CloudEmulator;
using veyra::test::TempDir;
using veyra::test::TextAnswer;

// Registered with the emulator by each test that expects a lookup; the token itself travels in the
// query.
constexpr const char* kLookupRoute = "/tolk/rest/v1/customerLookup";

// Points process-wide settings (path resolver, trusted roots, lookup port) at temporary
// directories and a local server, so each test starts without stored identity and reaches no real
// host.
class CustomerLookupTest : public ::testing::Test {
protected:
    // The order matters: the resolver must be in place before the data directory is asked for, or
    // it would be created outside the temporary root, and the emulator must exist before its CA
    // file and port are read.
    void SetUp() override {
        platform::SetPathResolver(std::make_shared<platform::FixedRootPathResolver>(m_root.Path()));
        std::filesystem::create_directories(util::GetApplicationDataDirectory());
        m_cloud = std::make_unique<CloudEmulator>(m_cloudDir);
        util::UseTrustedRoots(m_cloud->CaFile());
        SetCustomerLookupPortForTest(m_cloud->Port());
    }
    // Undoes what outlives the fixture object, including the time limit that one test sets. The
    // coordinator instance is dropped so that a later test doesn't meet one made under this root.
    void TearDown() override {
        SetCustomerLookupPortForTest(0);
        SetCustomerLookupTimeLimitForTest(std::chrono::milliseconds(0));
        util::UseTrustedRoots("");
        ConfigCoordinator::ResetInstance();
        platform::SetPathResolver(nullptr);
    }
    // Gives distinct marks for a missing and an undecodable file, so a comparison with expected
    // JSON tells the two apart when it fails.
    std::string CustomerIdFile() {
        const std::string path = ConfigStore::CustomerIDFilePath();
        std::string text;
        if (!std::filesystem::exists(path)) return "<none>";
        return util::crypto::ReadObfuscatedFileContents(path, text) ? "<unreadable>" : text;
    }
    // "<absent>" keeps a missing key apart from one stored with empty text.
    std::string Pref(const std::string& key) {
        std::string value;
        auto prefs = util::Preferences::Create(util::kVeyraAppKey);
        return prefs->GetPref(util::kVeyraAppKey, key, value) ? value : "<absent>";
    }

    TempDir m_root;
    TempDir m_cloudDir;
    // Declared last and so destroyed first, while the directory it was given still exists.
    std::unique_ptr<CloudEmulator> m_cloud;
};

// The argument is split at the colon into host and token. The token holds characters with a
// meaning in a URL: left as they are, & would start another parameter and # would cut off the
// rest.
TEST_F(CustomerLookupTest, TokenIsLookedUpEscapedAndItsCustomerWritten) {
    m_cloud->SetRoute(kLookupRoute, boost::json::array{Answer(200, boost::json::object{{"customerId", 4321}})});
    // These calls return an error code, so a false result means success.
    ASSERT_FALSE(ConfigCoordinator::InitializeCustomerIDConfig("127.0.0.1:to k&x=1#y", "dave"));
    // The answer's number 4321 is written as text, beside the user given as second argument.
    EXPECT_EQ(CustomerIdFile(), R"({"customerId":"4321","tolkenv":"","assignedUser":"dave"})");
    EXPECT_EQ(Pref("tolkhost"), "127.0.0.1");
    EXPECT_EQ(ConfigStoreReader(true, 0).GetCustomerID(), 4321U);
    const auto requests = m_cloud->Requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].at("method").as_string(), "GET");
    EXPECT_EQ(requests[0].at("query").as_string(), "grdToken=to%20k%26x%3D1%23y");
}

TEST_F(CustomerLookupTest, OnlyTheTokenBeforeTheFirstDashIsSent) {
    // Sent as raw text because a JSON object value can't hold the same member twice. The ids are
    // strings here, which the lookup accepts as it does numbers.
    m_cloud->SetRoute(kLookupRoute, boost::json::array{TextAnswer(200, R"({"customerId":"77","customerId":"88"})")});
    uint32_t id = 0;
    ASSERT_FALSE(ConfigCoordinator::GetCustomerIDForToken("127.0.0.1", "abc-def-ghi", id));
    EXPECT_EQ(id, 88U);  // the last member counts
    EXPECT_EQ(m_cloud->Requests().back().at("query").as_string(), "grdToken=abc");
}

// Pairs one emulator answer with the exact error the caller must get.
struct FailureCase {
    const char* name;
    boost::json::object answer;
    boost::system::error_code error;
};

// A lookup that yields no usable customer must leave no identity file, host preference or store
// behind. The cases share one root, so anything written by one would also show in those after it.
TEST_F(CustomerLookupTest, FailedLookupsWriteNothing) {
    // Stands for a body that arrived but has no usable customerId. Zero has its own error, and an
    // empty body or a server error counts as not found.
    const auto generic22 = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    const std::vector<FailureCase> cases = {
        {"unknown token", Answer(404, boost::json::object{{"code", 404}}),
         util::MakeErrorCode(static_cast<util::ApplicationError>(53))},
        {"no customerId", Answer(200, boost::json::object{{"customer", 5}}), generic22},
        {"customerId 0", Answer(200, boost::json::object{{"customerId", 0}}), util::MakeErrorCode(util::eCustIdZero)},
        {"customerId text", Answer(200, boost::json::object{{"customerId", "12ab"}}), generic22},
        {"no JSON", TextAnswer(200, "customerId=5"), generic22},
        {"JSON array", TextAnswer(200, "[5]"), generic22},
        {"empty answer", TextAnswer(200, ""), util::MakeErrorCode(util::eNotFound)},
        {"server error", TextAnswer(500, "oops"), util::MakeErrorCode(util::eNotFound)},
    };
    for (const auto& c : cases) {
        m_cloud->SetRoute(kLookupRoute, boost::json::array{c.answer});
        EXPECT_EQ(ConfigCoordinator::InitializeCustomerIDConfig("127.0.0.1:sometoken", ""), c.error) << c.name;
        EXPECT_EQ(CustomerIdFile(), "<none>") << c.name;
        EXPECT_EQ(Pref("tolkhost"), "<absent>") << c.name;
        EXPECT_FALSE(ConfigStoreReader::ConfigStoreExists()) << c.name;
    }
    // An answer later than the time limit.
    SetCustomerLookupTimeLimitForTest(std::chrono::milliseconds(300));
    auto slow = Answer(200, boost::json::object{{"customerId", 5}});
    // The answer is valid apart from its delay, far beyond the 300 ms limit, so only lateness can
    // make the lookup fail.
    slow["delay"] = 2;
    m_cloud->SetRoute(kLookupRoute, boost::json::array{slow});
    EXPECT_EQ(ConfigCoordinator::InitializeCustomerIDConfig("127.0.0.1:sometoken", ""),
              util::MakeErrorCode(util::eNotFound));
    EXPECT_EQ(CustomerIdFile(), "<none>");
    // An empty token is not looked up.
    uint32_t id = 0;
    // Only the part before the first dash counts, and in "-x" that part is empty.
    EXPECT_EQ(ConfigCoordinator::GetCustomerIDForToken("127.0.0.1", "-x", id),
              util::MakeErrorCode(util::eInvalidParameter));
}

// Writes each byte as two lowercase digits, the form openssl takes for -K: byte 0xAF gives "af".
// Reading through unsigned char matters, as a negative char would index before the digit table.
std::string Hex(const std::string& bytes) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// Enciphers a token with the openssl tool under the key derived for the customer id, so the
// deciphering is checked against a separate program.
TEST_F(CustomerLookupTest, EnrollmentTokenOfTheArgumentIsDecipheredIntoTheStore) {
    std::string key;
    ASSERT_FALSE(ConfigCoordinator::DecryptionKeyFromCustId(4242, key));
    const std::string cipherFile = m_cloudDir / "cipher.txt";
    // The argument carries the cipher text as one word after the dot, hence the URL alphabet, no
    // line wrapping and no padding signs.
    ASSERT_EQ(veyra::test::RunCommand({"/bin/sh", "-c",
                                       "printf 'enroll-7' | openssl enc -aes-256-ecb -K " + Hex(key) +
                                           " | basenc --base64url -w0 | tr -d ="},
                                      "", cipherFile),
              0);
    const std::string cipher = veyra::test::ReadFileText(cipherFile);
    // A pipeline reports only its last command's status, so a failed openssl shows up as empty
    // output here.
    ASSERT_FALSE(cipher.empty());
    // Environment, id and token in one argument. With the id given directly, no lookup route is
    // needed.
    ASSERT_FALSE(ConfigCoordinator::InitializeCustomerIDConfig("qa1:4242." + cipher, ""));
    EXPECT_EQ(CustomerIdFile(), R"({"customerId":"4242","tolkenv":"qa1"})");
    EXPECT_EQ(Pref("tolkenv"), "qa1");
    EXPECT_EQ(ConfigStoreReader(true, 0).GetEnrollmentToken(), "enroll-7");
    // A token that does not decipher leaves the identity set and the store without a token.
    std::filesystem::remove(ConfigStore::CustomerIDFilePath());
    // Clears what the first argument stored, so an empty token below can't be confused with
    // leftovers of the first run.
    auto prefs = util::Preferences::Create(util::kVeyraAppKey);
    prefs->RemovePref(util::kVeyraAppKey, "droplet");
    prefs->RemovePref(util::kVeyraAppKey, "tolkenv");
    (void)prefs->Commit(util::kVeyraAppKey);
    // The key depends on the customer id, so the text made for 4242 doesn't decipher for 4243. The
    // call must succeed all the same.
    ASSERT_FALSE(ConfigCoordinator::InitializeCustomerIDConfig("4243." + cipher, ""));
    EXPECT_EQ(CustomerIdFile(), R"({"customerId":"4243","tolkenv":""})");
    EXPECT_EQ(ConfigStoreReader(true, 0).GetEnrollmentToken(), "");
}

struct ConvertCase {
    std::string argument;
    uint32_t id;
    std::string tolkenv, tolkhost, token;
};

// Needs no fixture, because this step only splits the argument. The prefix counts as environment
// or host by its form, one that is neither is dropped, and the token comes back undeciphered with
// its case kept. "-1" wraps to 2^32 - 1.
TEST(CustomerArgumentTest, IdsEnvironmentsHostsAndEnrollmentTokens) {
    const std::vector<ConvertCase> cases = {
        {"12345", 12345, "", "", ""},
        {"qa1:12345.EnRoll/Tok", 12345, "qa1", "", "EnRoll/Tok"},
        {"lookup.example.test:678", 678, "", "lookup.example.test", ""},
        {"lookup.example.test:679.tok", 679, "", "lookup.example.test", "tok"},
        {"nonsense:680", 680, "", "", ""},
        {"-1", 4294967295U, "", "", ""},
    };
    for (const auto& c : cases) {
        std::string env, host, token;
        uint32_t id = 0;
        ASSERT_FALSE(ConfigCoordinator::ConvertToCustomerId(c.argument, env, host, id, token)) << c.argument;
        EXPECT_EQ(id, c.id) << c.argument;
        EXPECT_EQ(env, c.tolkenv) << c.argument;
        EXPECT_EQ(host, c.tolkhost) << c.argument;
        EXPECT_EQ(token, c.token) << c.argument;
    }
    // Zero is refused in each form, with or without a prefix.
    for (const std::string zero : {"0", "qa1:0", "lookup.example.test:0"}) {
        std::string env, host, token;
        uint32_t id = 7;
        EXPECT_EQ(ConfigCoordinator::ConvertToCustomerId(zero, env, host, id, token),
                  util::MakeErrorCode(util::eCustIdZero))
            << zero;
    }
}

}  // namespace
}  // namespace veyra::config
