/*
 * Checks the sign-in decisions that can be tested without a window: when the login script runs,
 * when a failed sign-in may open again, which script file is accepted, and what the prompts, the
 * browser address and the cookie dump contain. The counter and the gate keep state, so each
 * expectation on them depends on the calls made before it. The other functions get fixed input,
 * and the file tests work in a temporary directory of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "status_windows/SignInLogic.h"
#include "support/TestSupport.h"

namespace veyra::status {
namespace {

using Action = AutoLoginCounter::Action;

// Seven matching loads are counted here, five injections and two past the limit, which is why
// Attempts() gives 7. The empty and the foreign address add nothing.
TEST(AutoLogin, FiveLoginPageLoadsGetTheScriptUntilANewAddress) {
    AutoLoginCounter counter;
    EXPECT_EQ(counter.PageFinished("https://idp.test/login"), Action::eNone);  // no login address yet
    counter.SetLoginUrl("https://idp.test/login");
    EXPECT_EQ(counter.PageFinished(""), Action::eNone);
    EXPECT_EQ(counter.PageFinished("https://other.test/login"), Action::eNone);
    // The query changes with each load, so a match cannot depend on the whole address.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(counter.PageFinished("https://idp.test/login?step=" + std::to_string(i)), Action::eInject);
    EXPECT_EQ(counter.PageFinished("https://idp.test/login"), Action::eLimitReached);
    counter.SetLoginUrl("https://idp.test/login");  // the same address: no reset
    EXPECT_EQ(counter.PageFinished("https://idp.test/login"), Action::eLimitReached);
    // Clearing the address leaves the count alone; it starts again with the different address set
    // below.
    counter.SetLoginUrl("");
    EXPECT_EQ(counter.Attempts(), 7);
    counter.SetLoginUrl("https://idp2.test/");
    EXPECT_EQ(counter.PageFinished("https://idp2.test/sso"), Action::eInject);
}

TEST(SignInReopen, AFailureWaitsForAStatusChangeOrTheUser) {
    SignInReopenGate gate;
    EXPECT_TRUE(gate.MayOpen());
    // The gate holds on to the status of the failure, here 16, and a later status has to differ
    // from it to open the gate.
    gate.SignInFailed(16);
    EXPECT_FALSE(gate.MayOpen());
    gate.StatusChanged(16);  // the same status again: still held
    EXPECT_FALSE(gate.MayOpen());
    gate.StatusChanged(11);
    EXPECT_TRUE(gate.MayOpen());
    gate.SignInFailed(16);
    gate.UserAsked();
    EXPECT_TRUE(gate.MayOpen());
}

TEST(TrustedScript, OnlyARootOwnedFileNoOneElseMayWrite) {
    test::TempDir dir;
    const std::string script = dir.Write("saml.js", "document.forms[0].submit();");
    ::chmod(script.c_str(), 0644);
    // Expecting the test's own user as owner lets this run without root, and owner + 1 gives a
    // mismatch without a chown.
    const uid_t owner = ::geteuid();
    EXPECT_EQ(LoadTrustedScript(script, owner), "document.forms[0].submit();");
    EXPECT_FALSE(LoadTrustedScript(script, owner + 1));  // owned by someone else
    ::chmod(script.c_str(), 0646);
    // 0646 lets others write and 0664 below lets the group write; either bit is enough for a
    // refusal although the owner matches.
    EXPECT_FALSE(LoadTrustedScript(script, owner));
    ::chmod(script.c_str(), 0664);
    EXPECT_FALSE(LoadTrustedScript(script, owner));
    ::chmod(script.c_str(), 0600);
    // The mode is back to 0600 by now, so the refusal comes from the link and not from write bits
    // on its target.
    std::filesystem::create_symlink(script, dir / "link.js");
    EXPECT_FALSE(LoadTrustedScript(dir / "link.js", owner));
    EXPECT_FALSE(LoadTrustedScript(dir / "missing.js", owner));
    EXPECT_FALSE(LoadTrustedScript(dir.Path().string(), owner));  // a directory
}

TEST(ChallengeTexts, PromptNamesTheHostAndTheRetryReason) {
    auto prompt = MakeCredentialPrompt("intranet.corp.test", 0, false);
    EXPECT_EQ(prompt.message, "Authentication is required");
    EXPECT_EQ(prompt.host, "intranet.corp.test");
    EXPECT_EQ(prompt.informative, "");
    EXPECT_EQ(MakeCredentialPrompt("h", 1, false).informative, "Username or password were not valid, please try again");
    // The blank flag wins over the retry count: 2 alone would not select this text.
    EXPECT_EQ(MakeCredentialPrompt("h", 2, true).informative, "Username or password was blank");
    EXPECT_EQ(MakeCredentialPrompt("", 0, false).host, "<unknown>");
    EXPECT_EQ(CertPickerMessage("idp.test"), "The website \"idp.test\" requires a client certificate.");
    EXPECT_EQ(CertPickerMessage(""), "The website \"<unknown>\" requires a client certificate.");
}

TEST(SystemBrowser, SignInAddressGetsTheLandingQuery) {
    EXPECT_EQ(SystemBrowserSignInUrl("http://pod.example.test/api/v1/check_auth"),
              "http://pod.example.test/api/v1/check_auth?landing=true");
    // An existing query and fragment are replaced, not extended.
    EXPECT_EQ(SystemBrowserSignInUrl("http://pod.example.test/api/v1/check_auth?x=1#f"),
              "http://pod.example.test/api/v1/check_auth?landing=true");
    EXPECT_EQ(SystemBrowserSignInUrl("not a url"), "");
    EXPECT_EQ(SystemBrowserSignInUrl("http://"), "");
}

TEST(CookieDump, FiveTabSeparatedFieldsWrittenPrivatelyNeverThroughALink) {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    const auto expiry = std::chrono::system_clock::from_time_t(1765990800);  // 2025-12-17 17:00:00 UTC
    // One cookie for each form of the last field: the session mark, the cookie's own expiry, and
    // the time passed as now when it has neither. Hours are on a twelve-hour clock, so 17:00 is
    // written as 05:00:00.
    std::vector<DumpedCookie> cookies{{"idp.test", "sid", "abc", "/", true, std::nullopt},
                                      {".corp.test", "pref", "x=1", "/app", false, expiry},
                                      {"a.test", "n", "v", "/", false, std::nullopt}};
    const auto now = std::chrono::system_clock::from_time_t(1765962000);  // 09:00:00 UTC
    EXPECT_EQ(CookieDumpText(cookies, now),
              "idp.test\tsid\tabc\t/\t[session]\n.corp.test\tpref\tx=1\t/app\t2025-12-17 05:00:00\n"
              "a.test\tn\tv\t/\t2025-12-17 09:00:00\n");
    EXPECT_EQ(CookieDumpText({}, now), "");

    test::TempDir dir;
    const std::string victim = dir.Write("victim", "keep me");
    const std::string path = dir / "cookies.txt";
    std::filesystem::create_symlink(victim, path);
    // The result is true on failure, so a false one means that the dump was written.
    ASSERT_FALSE(WriteCookieDump(path, cookies));
    // With the link replaced by a regular file, the stat below reads the dump's own mode and not
    // the victim's.
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream victimFile(victim);
    std::stringstream kept;
    kept << victimFile.rdbuf();
    EXPECT_EQ(kept.str(), "keep me");
    std::ifstream dump(path);
    std::stringstream written;
    written << dump.rdbuf();
    // No time is passed to the writer, so just the first nine characters, the domain and its tab,
    // are compared.
    EXPECT_EQ(written.str().substr(0, 9), "idp.test\t");
    ASSERT_FALSE(WriteCookieDump(path, {}));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    // The two entries are the victim and the dump; a leftover temporary file would raise the
    // count.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator{}), 2);
    EXPECT_TRUE(WriteCookieDump((dir.Path() / "missing" / "c.txt").string(), cookies));
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace veyra::status
