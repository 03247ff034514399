// The uninstall-token check against derivations made by python's hashlib and by openssl, and the
// protection of the stored hash and salt.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PurgeTestSupport.h"
#include "config/UninstallTokenAndPrivacy.h"
#include "paths/PathResolver.h"
#include "purge_us/UninstallTokenCheck.h"
#include "text/AsciiText.h"
#include "util/preferences_us/Preferences.h"

namespace veyra::config {
namespace {

std::string PrefsFile() { return platform::DataDirectory() + "/" + util::kVeyraAppKey; }

class UninstallTokenCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::UnderTestRoot()) GTEST_SKIP() << "runs only with VEYRA_ROOT set (ctest sets it)";
        // The preferences keep one unrelated value, so that removing the token's leaves a file to write.
        auto prefs = util::Preferences::Create(util::kVeyraAppKey);
        ASSERT_TRUE(prefs);
        ASSERT_TRUE(prefs->SetPref(util::kVeyraAppKey, "tolkhost", "tolk.example.test"));
        ASSERT_TRUE(prefs->Commit(util::kVeyraAppKey));
        ASSERT_TRUE(DeleteUninstallToken());
    }
    void TearDown() override {
        if (test::UnderTestRoot()) (void)DeleteUninstallToken();
    }
};

TEST(UninstallTokenReferenceTest, ReferenceDerivationsAgree) {
    const std::string python = test::PythonPbkdf2("Tok3n-of-the-admin", "s4lt/+=");
    ASSERT_EQ(python.size(), 64u);
    EXPECT_EQ(ascii::ToUpper(python), test::OpensslPbkdf2("Tok3n-of-the-admin", "s4lt/+="));
}

TEST_F(UninstallTokenCheckTest, TokensAgainstStoredHash) {
    const std::string token = "Tok3n-of-the-admin";
    const std::string salt = "NaCl-8f3a";
    const std::string lower = test::PythonPbkdf2(token, salt);
    ASSERT_EQ(lower.size(), 64u);
    const std::string upper = test::OpensslPbkdf2(token, salt);
    ASSERT_EQ(upper.size(), 64u);
    const struct {
        const char* name;
        std::string storedHash;
        std::string storedSalt;
        std::string typed;
        bool matches;
    } cases[] = {
        {"right token, hash in lower case", lower, salt, token, true},
        {"right token, hash in upper case", upper, salt, token, true},
        {"letter case of the token differs", lower, salt, "tok3n-of-the-admin", false},
        {"one character changed", lower, salt, "Tok3n-of-the-admin!", false},
        {"one character changed in place", lower, salt, "Tok3n-of-the-admim", false},
        {"blank after the token", lower, salt, token + " ", false},
        {"stored hash with a trailing blank", lower + " ", salt, token, false},
        {"stored hash with a leading blank", " " + lower, salt, token, false},
        {"stored hash one digit short", lower.substr(1), salt, token, false},
        {"empty salt", lower, "", token, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(SetUninstallToken(c.storedHash, c.storedSalt)) << c.name;
        EXPECT_EQ(ValidateUninstallToken(c.typed), c.matches) << c.name;
    }
}

TEST_F(UninstallTokenCheckTest, NothingStoredNeverMatches) {
    EXPECT_FALSE(ValidateUninstallToken(""));
    EXPECT_FALSE(ValidateUninstallToken("anything"));
    // A hash without its salt.
    auto prefs = util::Preferences::Create(util::kVeyraAppKey);
    ASSERT_TRUE(prefs);
    ASSERT_TRUE(prefs->SetPref(util::kVeyraAppKey, "wdvut", test::PythonPbkdf2("t", "s")));
    ASSERT_TRUE(prefs->Commit(util::kVeyraAppKey));
    EXPECT_FALSE(ValidateUninstallToken("t"));
}

// The hash and salt are root's alone: no other user can read them to guess the token offline, nor
// get a check done for them.
TEST_F(UninstallTokenCheckTest, StoredValuesAreRootOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root]";
    const std::string token = "Tok3n-of-the-admin";
    ASSERT_TRUE(SetUninstallToken(test::PythonPbkdf2(token, "salt"), "salt"));
    struct stat info {};
    ASSERT_EQ(::stat(PrefsFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string path = PrefsFile();
    // The test root's own folders are opened to everyone, so that only the file's mode protects it.
    const std::string root = platform::GetPathResolver()->Root();
    ASSERT_FALSE(root.empty());
    for (std::string dir = platform::DataDirectory(); dir.size() > root.size(); dir = dir.substr(0, dir.rfind('/')))
        ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(test::RunAsUser(test::kNobody,
                              [&] {
                                  const int fd = ::open(path.c_str(), O_RDONLY);
                                  return fd < 0 && errno == EACCES ? 0 : 1;
                              }),
              0);
    EXPECT_EQ(test::RunAsUser(test::kNobody, [&] { return ValidateUninstallToken(token) ? 1 : 0; }), 0);
    EXPECT_TRUE(ValidateUninstallToken(token));
}

}  // namespace
}  // namespace veyra::config
