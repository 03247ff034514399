/*
 * Checks when ExecutableBypassChecker lets a program on disk bypass, given a list whose entries
 * hold a path, an optional signer and an optional SHA-256. The fixture puts a small file in a
 * temporary folder, and most tests load a list with ProcessAppBypassList and then ask
 * ShouldAppBeBypassed. Callbacks for the signer and the hash count their calls, and some tests
 * change the file's owner, mode or content between questions to show which verdicts are made
 * afresh. The last test sets process-wide signing services and a trace sink and has to clear them
 * before it ends.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake/syslog/RecordingSystemLog.h"
#include "linux/codesign/CmsCodeSigning.h"
#include "linux/codesign/PemDirectoryStore.h"
#include "logging/TraceLog.h"
#include "util/codesign_us/CodeSigningChecks.h"
#include "util/crypto_us/Hashing.h"
#include "veyra_us/bypass-component/ExecutableBypassChecker.h"

namespace veyra {
namespace {

// SHA-256 of "hello\n".
constexpr const char* kHelloSha = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

class ExecutableBypassCheckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for the ownership checks";
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array and not a
        // literal. It creates the folder with mode 0700, so no other user can write there.
        char pattern[] = "/tmp/veyra-exec-bypass-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_app = m_dir + "/app";
        Write(m_app, "hello\n");
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when m_dir is still empty and there is nothing
        // to remove.
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    }
    static void Write(const std::string& path, const std::string& text) {
        // The stream is a temporary, so the file is written out and closed by the end of this
        // statement. The chmod that follows sets 0755 whatever the umask is.
        std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
        ::chmod(path.c_str(), 0755);
    }

    // Builds a checker whose signer check accepts "Good Signer" for whatever path it is given, and
    // whose hash is the real SHA-256 of the file. The counters let a test tell a cached verdict
    // from a fresh one. The callbacks capture this, so the checker must not outlive the fixture.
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
    // An entry is path, signer and hash. With the last two left out, the verdict rests on who owns
    // the file and its folder and who may write to them.
    checker.ProcessAppBypassList({{m_app, std::nullopt, std::nullopt}});
    EXPECT_TRUE(checker.ShouldAppBeBypassed(m_app));
    EXPECT_TRUE(checker.ShouldAppBeBypassed(m_dir + "/./app"));  // the same path, normalised
    EXPECT_TRUE(checker.ShouldAppBeBypassed(m_dir + "//app"));
    EXPECT_FALSE(checker.ShouldAppBeBypassed(m_dir + "/other"));
    // This path normalises to the folder itself, which is not listed.
    EXPECT_FALSE(checker.ShouldAppBeBypassed(m_dir + "/app/.."));
    EXPECT_FALSE(checker.ShouldAppBeBypassed(m_dir + "/.app"));
    // An entry listed under a path not normal yet matches the kernel's (normal) path.
    ExecutableBypassChecker listedOddly = MakeChecker();
    listedOddly.ProcessAppBypassList({{m_dir + "/./x/../app", std::nullopt, std::nullopt}});
    EXPECT_TRUE(listedOddly.ShouldAppBeBypassed(m_app));
    // Neither list asks for a hash, so all the decisions so far were made without hashing the
    // file.
    EXPECT_EQ(m_hashes, 0);

    // Each case breaks one condition, expects a refusal, then restores it and expects the bypass
    // again. One checker serves all cases without reloading its list, so a path-only verdict has
    // to follow the present state of the file and not an earlier answer.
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
    // Two entries name the same file, and one that passes is enough. The first fails on its
    // signer; the second needs both signer and hash, which makes two signer checks and one hash in
    // all. The hash is given in upper case, so the comparison must ignore case.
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
    // The rename gives the path another inode. Writing into the old file would have kept it.
    std::filesystem::rename(replacement, m_app);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // utimensat can set the access and modification times but not the change time, which moves to
    // the present as a side effect.
    ASSERT_EQ(::utimensat(AT_FDCWD, m_app.c_str(), times, 0), 0);
    EXPECT_FALSE(checker.ShouldAppBeBypassed(m_app));
    // The new identity costs one more hash, and the digest of "HELLO\n" is not the listed one.
    EXPECT_EQ(m_hashes, 2);
}

TEST_F(ExecutableBypassCheckerTest, HashMismatchUnsignedFileAndHashFailureGiveNoBypass) {
    ExecutableBypassChecker checker = MakeChecker();
    // The value has the length of a SHA-256 in hexadecimal, so it is well formed and merely
    // differs from the digest of the file.
    checker.ProcessAppBypassList({{m_app, std::nullopt, std::string(64, '0')}});
    EXPECT_FALSE(checker.ShouldAppBeBypassed(m_app));
    checker.ProcessAppBypassList({{m_app, "Someone", std::nullopt}});
    EXPECT_FALSE(checker.ShouldAppBeBypassed(m_app));

    // The hash callback reports EIO and leaves the digest unset. The entry below carries the right
    // SHA-256 of the file, so the refusal comes from the error alone.
    ExecutableBypassChecker failing([](const std::string&, const std::string&) { return true; },
                                    [](const std::string&, std::string&) {
                                        return boost::system::error_code(EIO, boost::system::generic_category());
                                    });
    failing.ProcessAppBypassList({{m_app, std::nullopt, kHelloSha}});
    EXPECT_FALSE(failing.ShouldAppBeBypassed(m_app));
}

TEST_F(ExecutableBypassCheckerTest, WildcardEntriesArePromotedOnlyWhenTheyPass) {
    ExecutableBypassChecker checker = MakeChecker();
    // The same pattern is listed twice: the first entry fails on its signer and the second passes
    // on its hash. A failed wildcard entry must neither end the search nor be kept as the answer
    // for the path.
    checker.ProcessAppBypassList({{m_dir + "/*", "Bad Signer", std::nullopt}, {m_dir + "/*", std::nullopt, kHelloSha}});
    EXPECT_TRUE(checker.ShouldAppBeBypassed(m_app));
    EXPECT_FALSE(checker.ShouldAppBeBypassed("/usr/bin/not-listed-anywhere"));
    // Each call replaces the whole list, and an empty one must also drop the path that was
    // promoted from the wildcard.
    checker.ProcessAppBypassList({});
    EXPECT_FALSE(checker.ShouldAppBeBypassed(m_app));
}

TEST_F(ExecutableBypassCheckerTest, HashingDoesNotHoldUpOtherDecisions) {
    // Two promises make the overlap certain without sleeps: the hash callback reports through
    // hashing that it is running, then waits on released until the test lets it go.
    std::promise<void> hashing;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ExecutableBypassChecker checker([](const std::string&, const std::string&) { return true; },
                                    [&](const std::string& path, std::string& digest) {
                                        // A second set_value on the same promise throws, so the
                                        // test also relies on the file being hashed once.
                                        hashing.set_value();
                                        released.wait();
                                        return util::crypto::GetSHA256ForFile(path, digest);
                                    });
    const std::string other = m_dir + "/other";
    Write(other, "x");
    // The entry for the other program asks for no hash, so deciding on it does not enter the
    // blocking callback.
    checker.ProcessAppBypassList({{m_app, std::nullopt, kHelloSha}, {other, std::nullopt, std::nullopt}});
    // The async policy is needed: a deferred task would start only in slow.get(), and the wait on
    // the next line would never end.
    auto slow = std::async(std::launch::async, [&] { return checker.ShouldAppBeBypassed(m_app); });
    hashing.get_future().wait();
    // While the first check hashes, a decision for another program and a policy update go through.
    EXPECT_TRUE(checker.ShouldAppBeBypassed(other));
    checker.ProcessAppBypassList({{m_app, std::nullopt, kHelloSha}, {other, std::nullopt, std::nullopt}});
    // The release comes after the two calls above. If hashing held a lock that they need, they
    // would wait for this line and the test would hang.
    release.set_value();
    // The update made during the hashing lists the same entry again, so the check that was under
    // way still ends in a bypass.
    EXPECT_TRUE(slow.get());
}

}  // namespace
}  // namespace veyra

namespace veyra {
namespace {

// A detached CMS signature made at test time by a code-signing certificate under a root that the
// agent's trust anchors hold.
TEST_F(ExecutableBypassCheckerTest, SignerEntriesCheckDetachedSignaturesAgainstTheTrustAnchors) {
    // Keys and certificates live under m_dir, so TearDown removes them. The anchors subfolder gets
    // the root certificate and is the one handed to the signing service.
    const std::string pki = m_dir + "/pki";
    std::filesystem::create_directories(pki + "/anchors");
    // A failed ASSERT in a lambda leaves only the lambda, so the test is marked as failed but its
    // next steps still run.
    const auto run = [&](const std::string& command) {
        ASSERT_EQ(std::system(("cd " + pki + " && " + command + " >/dev/null 2>&1").c_str()), 0) << command;
    };
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Test Root' "
        "-keyout root.key -out root.pem");
    // The common name set here is the signer name that the list entries below ask for.
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=Good Signer' "
        "-keyout dev.key -out dev.csr");
    // The extension file must exist before the next command reads it. It marks the certificate as
    // one for code signing.
    std::ofstream(pki + "/dev.ext") << "extendedKeyUsage=codeSigning\nkeyUsage=digitalSignature\n";
    run("openssl x509 -req -days 2 -in dev.csr -CA root.pem -CAkey root.key -CAcreateserial -extfile dev.ext "
        "-out dev.pem");
    run("cp root.pem anchors/root.pem");
    // Without -nodetach the signature does not contain the file's content, so app.sig stands
    // beside the program. With -binary the bytes are signed as they are, with no change of line
    // ends.
    run("openssl cms -sign -binary -in " + m_app +
        " -signer dev.pem -inkey dev.key -certfile root.pem "
        "-outform DER -out " +
        m_app + ".sig");
    util::crypto::SetCodeSigningServices(
        std::make_shared<platform::CmsCodeSigning>(pki + "/anchors"),
        std::make_shared<platform::PemDirectoryStore>(std::map<std::string, std::string>{}));
    const std::string unsignedApp = m_dir + "/unsigned";
    // Same bytes as the signed program but no .sig file beside it, so the refusal comes from the
    // absent signature and not from the content.
    Write(unsignedApp, "hello\n");

    platform::RecordingSystemLog log;
    // The sink is a local object passed by address, so it has to be taken out again before log
    // goes out of scope.
    logging::SetTraceSink(&log);
    logging::TraceEnabled() = true;
    ExecutableBypassChecker checker;  // the agent's own code-signature and hash services
    checker.ProcessAppBypassList({{m_app, "Good Signer", std::nullopt}, {unsignedApp, "Good Signer", std::nullopt}});
    EXPECT_TRUE(checker.ShouldAppBeBypassed(m_app));
    EXPECT_FALSE(checker.ShouldAppBeBypassed(unsignedApp));
    // File and signature are unchanged here, so the refusal comes from the name alone.
    checker.ProcessAppBypassList({{m_app, "Other Signer", std::nullopt}});
    EXPECT_FALSE(checker.ShouldAppBeBypassed(m_app));

    // Replaced after signing: the signature no longer covers the bytes.
    checker.ProcessAppBypassList({{m_app, "Good Signer", std::nullopt}});
    // app.sig stays where it is and still belongs to the old content.
    const std::string replacement = m_app + ".new";
    Write(replacement, "HELLO\n");
    std::filesystem::rename(replacement, m_app);
    EXPECT_FALSE(checker.ShouldAppBeBypassed(m_app));
    // The services were built on the anchors folder that TearDown deletes, and they are
    // process-wide, so they must not stay behind for other tests.
    util::crypto::SetCodeSigningServices(nullptr, nullptr);
    if (HasFailure())
        for (const auto& line : log.Lines()) fprintf(stderr, "%s\n", line.c_str());
    logging::TraceEnabled() = false;
    logging::SetTraceSink(nullptr);
}

}  // namespace
}  // namespace veyra
