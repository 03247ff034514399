#include "veyra_us/bypass-component/ExecutableBypassChecker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <vector>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "util/crypto_us/Hashing.h"

namespace veyra {
namespace {

// SHA-256 of "hello\n".
constexpr const char* kHelloSha = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

class ExecutableBypassCheckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the ownership checks need root";
        char pattern[] = "/tmp/veyra-exec-bypass-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_app = m_dir + "/app";
        Write(m_app, "hello\n");
    }
    void TearDown() override {
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    }
    static void Write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
        ::chmod(path.c_str(), 0755);
    }

    ExecutableBypassChecker MakeChecker() {
        return ExecutableBypassChecker(
            [this](const std::string&, const std::string& signer) {
                ++m_signerChecks;
                return signer == "Good Signer";
            },
            [this](const std::string& path, std::string& digest) {
                ++m_hashes;
                return util::crypto::GetSHA256ForFile(path, digest);
            });
    }

    std::string m_dir;
    std::string m_app;
    std::atomic<int> m_signerChecks{0};
    std::atomic<int> m_hashes{0};
};

TEST_F(ExecutableBypassCheckerTest, APathOnlyEntryNeedsAFileOthersCannotReplace) {
    ExecutableBypassChecker checker = MakeChecker();
    checker.ProcessAppBypassList({{m_app, std::nullopt, std::nullopt}});
    EXPECT_TRUE(checker.ShouldAppBeBypassed(m_app));
    EXPECT_TRUE(checker.ShouldAppBeBypassed(m_dir + "/./app"));  // the same path, normalised
    EXPECT_TRUE(checker.ShouldAppBeBypassed(m_dir + "//app"));
    EXPECT_FALSE(checker.ShouldAppBeBypassed(m_dir + "/other"));
    EXPECT_EQ(m_hashes, 0);

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> undo;
    };
    const std::vector<Case> cases = {
        {"file writable by others", [&] { ::chmod(m_app.c_str(), 0757); }, [&] { ::chmod(m_app.c_str(), 0755); }},
        {"file writable by its group", [&] { ::chmod(m_app.c_str(), 0775); }, [&] { ::chmod(m_app.c_str(), 0755); }},
        {"file owned by a user", [&] { ASSERT_EQ(::chown(m_app.c_str(), 1000, 1000), 0); },
         [&] { ASSERT_EQ(::chown(m_app.c_str(), 0, 0), 0); }},
        {"folder writable by others", [&] { ::chmod(m_dir.c_str(), 0777); }, [&] { ::chmod(m_dir.c_str(), 0700); }},
        {"folder owned by a user", [&] { ASSERT_EQ(::chown(m_dir.c_str(), 1000, 1000), 0); },
         [&] { ASSERT_EQ(::chown(m_dir.c_str(), 0, 0), 0); }},
        {"file missing", [&] { std::filesystem::rename(m_app, m_app + ".x"); },
         [&] { std::filesystem::rename(m_app + ".x", m_app); }},
    };
    for (const Case& c : cases) {
        c.arrange();
        EXPECT_FALSE(checker.ShouldAppBeBypassed(m_app)) << c.what;
        c.undo();
        EXPECT_TRUE(checker.ShouldAppBeBypassed(m_app)) << c.what;
    }
}

TEST_F(ExecutableBypassCheckerTest, HashAndSignerVerdictsAreCachedPerFileIdentity) {
    ExecutableBypassChecker checker = MakeChecker();
    std::string upper = kHelloSha;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    checker.ProcessAppBypassList({{m_app, "Bad Signer", std::nullopt}, {m_app, "Good Signer", upper}});
    EXPECT_TRUE(checker.ShouldAppBeBypassed(m_app));
    EXPECT_EQ(m_hashes, 1);
    EXPECT_EQ(m_signerChecks, 2);
    EXPECT_TRUE(checker.ShouldAppBeBypassed(m_app));
    EXPECT_EQ(m_hashes, 1);  // served from the cache
    EXPECT_EQ(m_signerChecks, 2);

    // Replaced by a file of the same size whose times are set back to the old ones: the identity
    // (inode, change time) still differs, so the old verdict is not kept.
    struct stat before {};
    ASSERT_EQ(::stat(m_app.c_str(), &before), 0);
    const std::string replacement = m_app + ".new";
    Write(replacement, "HELLO\n");
    std::filesystem::rename(replacement, m_app);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, m_app.c_str(), times, 0), 0);
    EXPECT_FALSE(checker.ShouldAppBeBypassed(m_app));
    EXPECT_EQ(m_hashes, 2);
}

TEST_F(ExecutableBypassCheckerTest, HashMismatchUnsignedFileAndHashFailureGiveNoBypass) {
    ExecutableBypassChecker checker = MakeChecker();
    checker.ProcessAppBypassList({{m_app, std::nullopt, std::string(64, '0')}});
    EXPECT_FALSE(checker.ShouldAppBeBypassed(m_app));
    checker.ProcessAppBypassList({{m_app, "Someone", std::nullopt}});
    EXPECT_FALSE(checker.ShouldAppBeBypassed(m_app));

    ExecutableBypassChecker failing([](const std::string&, const std::string&) { return true; },
                                    [](const std::string&, std::string&) {
                                        return boost::system::error_code(EIO, boost::system::generic_category());
                                    });
    failing.ProcessAppBypassList({{m_app, std::nullopt, kHelloSha}});
    EXPECT_FALSE(failing.ShouldAppBeBypassed(m_app));
}

TEST_F(ExecutableBypassCheckerTest, WildcardEntriesArePromotedOnlyWhenTheyPass) {
    ExecutableBypassChecker checker = MakeChecker();
    checker.ProcessAppBypassList({{m_dir + "/*", "Bad Signer", std::nullopt}, {m_dir + "/*", std::nullopt, kHelloSha}});
    EXPECT_TRUE(checker.ShouldAppBeBypassed(m_app));
    EXPECT_FALSE(checker.ShouldAppBeBypassed("/usr/bin/not-listed-anywhere"));
    checker.ProcessAppBypassList({});
    EXPECT_FALSE(checker.ShouldAppBeBypassed(m_app));
}

TEST_F(ExecutableBypassCheckerTest, HashingDoesNotHoldUpOtherDecisions) {
    std::promise<void> hashing;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ExecutableBypassChecker checker(
        [](const std::string&, const std::string&) { return true; },
        [&](const std::string& path, std::string& digest) {
            hashing.set_value();
            released.wait();
            return util::crypto::GetSHA256ForFile(path, digest);
        });
    const std::string other = m_dir + "/other";
    Write(other, "x");
    checker.ProcessAppBypassList({{m_app, std::nullopt, kHelloSha}, {other, std::nullopt, std::nullopt}});
    auto slow = std::async(std::launch::async, [&] { return checker.ShouldAppBeBypassed(m_app); });
    hashing.get_future().wait();
    // While the first check hashes, a decision for another program and a policy update go through.
    EXPECT_TRUE(checker.ShouldAppBeBypassed(other));
    checker.ProcessAppBypassList({{m_app, std::nullopt, kHelloSha}, {other, std::nullopt, std::nullopt}});
    release.set_value();
    EXPECT_TRUE(slow.get());
}

}  // namespace
}  // namespace veyra
