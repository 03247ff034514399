// The rules of each UI command for a user who is not root (uid 65534, logged in): which argument
// must name the sender, and which policy value is asked, with which default, before it runs.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/UiCommRequest.h"
#include "ipc_us/sci/SciTestClient.h"
#include "ipc_us/uicomm_dsk/UICommImpl_dsk.h"
#include "platform/fake/sessions/FakeLoggedOnUsers.h"
#include "util/threading_us/ThreadPool.h"

namespace veyra {
namespace {

// Sends UI commands to a UICommImpl_dsk endpoint from a process of uid 65534 and checks both the
// reply and the policy questions each one caused. The delegate's handlers are empty, so an
// accepted command has no effect of its own here. For each row the test sets the policy's answer,
// sends the command through AskAsNobody, and then takes the questions that RecordingPolicy noted.
// The delegate and the policy are handed over by address, so both must outlive the UICommImpl_dsk
// object.
class CountingDelegate final : public UICommDelegate {
public:
    void HandleNotifierLogin(const std::string&, const std::string&, const UIRequestPeer&) override {}
    void HandleRequestForSettings(const std::string&, const UIRequestPeer&) override {}
    void HandleReconnect(const std::string&, const UIRequestPeer&) override {}
    void HandleUpdaterDownloaded_dsk(const std::string&, const std::string&, const std::string&,
                                     const UIRequestPeer&) override {}
    void HandleLogMessage(const std::string&, const std::string&) override {}
    void HandleDisableService(const std::string&, const std::string&, const std::string&,
                              const UIRequestPeer&) override {}
    void HandleDisableAccelMode(const std::string&, const std::string&, const UIRequestPeer&) override {}
    void HandleDisableZTNA(const std::string&, const std::string&, const UIRequestPeer&) override {}
    std::string GetDefaultUserName() override { return std::string(); }
};

// The policy: answers `allow` to every key and notes "key=default" of each question.
struct RecordingPolicy {
    // Guards both allow and asked, since the test sets and reads them while the policy may be
    // asked on another thread.
    std::mutex mutex;
    bool allow = false;
    std::vector<std::string> asked;

    // The default is noted but has no part in the answer: Ask("allowUserDisable", false) notes
    // "allowUserDisable=false" and returns allow.
    bool Ask(const std::string& key, bool defaultValue) {
        std::lock_guard lock(mutex);
        asked.push_back(key + "=" + (defaultValue ? "true" : "false"));
        return allow;
    }
    std::vector<std::string> Take() {
        std::lock_guard lock(mutex);
        // Leaves an empty list behind, so the next row sees its own questions alone.
        return std::exchange(asked, {});
    }
};

// The reply code and type to one request sent from a process of uid 65534 (its reason is left aside).
std::pair<int, int> AskAsNobody(const std::string& endpoint, const std::vector<std::string>& arguments) {
    int code = -1, type = -1;
    // If only the first number can be read, code is already set, so both go back to -1. That pair
    // equals neither expected reply, and a missing or malformed answer fails its row.
    if (std::sscanf(test::AskUiCommAs(65534, endpoint, arguments).c_str(), "%d %d", &code, &type) != 2)
        code = type = -1;
    return {code, type};
}

TEST(UICommandRulesTest, EachCommandNamesItsSenderAndAsksThePolicyItsRowSays) {
    const passwd* nobody = ::getpwuid(65534);
    if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "[needs root] and an account of uid 65534";
    // Copied at once, because getpwuid returns storage that a later lookup may overwrite.
    const std::string me = nobody->pw_name;
    // The directory is opened to 0755 so that the process of uid 65534 can pass through it to the
    // endpoint below.
    test::ShortDirectory directory;
    ::chmod(directory.Path().c_str(), 0755);
    auto sessions = std::make_shared<platform::fake::FakeLoggedOnUsers>();
    sessions->Set({me});
    RecordingPolicy policy;
    CountingDelegate delegate;
    auto pool = std::make_shared<util::ThreadPool>("UICommandRulesTest", 2);
    UICommOptions options;
    options.sci.directory = directory.Sub("run");
    options.boolSetting = [&policy](const std::string& key, bool defaultValue) {
        return policy.Ask(key, defaultValue);
    };
    options.sessions = sessions;
    auto ui = UICommImpl_dsk::Create(&delegate, pool, options);
    const std::string endpoint = ui->Interface().ReplyEndpoint();

    struct Case {
        std::vector<std::string> arguments;
        bool allow;
        std::pair<int, int> reply;
        std::vector<std::string> asked;
    };
    const std::pair<int, int> ok{0, 0}, refused{6, 1};
    // Turning something off ("true" in 2003, 2008 and 2012) asks the policy, while "false" asks
    // nothing and is accepted even with allow false. The rows naming root have allow true and
    // expect no question, which shows that the sender is checked before the policy. In two of them
    // the sender's own name stands in another position, so a check of the wrong argument would let
    // them through.
    const std::vector<Case> cases = {
        {{"2003", "true", me}, false, refused, {"allowUserDisable=false"}},
        {{"2003", "true", me}, true, ok, {"allowUserDisable=false"}},
        {{"2003", "false", me}, false, ok, {}},
        {{"2008", "true", "why", me}, false, refused, {"allowUserDisable=false"}},
        {{"2008", "false", "", me}, false, ok, {}},
        {{"2012", "true", me}, false, refused, {"allowUserDisableZTNA=true"}},
        {{"2012", "true", me}, true, ok, {"allowUserDisableZTNA=true"}},
        {{"2012", "false", me}, false, ok, {}},
        {{"2004", me}, false, refused, {"allowUsersToReconnect=true"}},
        {{"2004", me}, true, ok, {"allowUsersToReconnect=true"}},
        {{"2000", me, "corp"}, false, ok, {}},
        {{"2002", me}, false, ok, {}},
        {{"2005", me, "https://u.test/x.dmg", "/tmp/x.dmg"}, false, ok, {}},
        {{"2001", "true", "a line"}, false, ok, {}},
        // The user the command is for: the first argument of 2000 and 2005, the last of the others.
        {{"2000", "root", "corp"}, true, refused, {}},
        {{"2005", "root", "https://u.test/x.dmg", me}, true, refused, {}},
        {{"2002", "root"}, true, refused, {}},
        {{"2003", "true", "root"}, true, refused, {}},
        {{"2004", "root"}, true, refused, {}},
        {{"2008", "true", me, "root"}, true, refused, {}},
        {{"2012", "false", "root"}, true, refused, {}},
        {{"2006"}, false, ok, {}},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& argument : c.arguments) name += argument + " ";
        SCOPED_TRACE(name);
        {
            // The answer must be in place before the command is sent, because the policy is asked
            // while the command is handled.
            std::lock_guard lock(policy.mutex);
            policy.allow = c.allow;
        }
        EXPECT_EQ(AskAsNobody(endpoint, c.arguments), c.reply);
        // Taken after the reply has come, and also when the reply was wrong, so that no question
        // is left over for the next row.
        EXPECT_EQ(policy.Take(), c.asked);
    }
    // The pool is stopped before the object that was given it is released; the delegate and the
    // policy, declared earlier, are still alive at both steps.
    pool->Stop();
    ui.reset();
}

}  // namespace
}  // namespace veyra
