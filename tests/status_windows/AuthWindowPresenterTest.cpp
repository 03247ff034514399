/*
 * Drives an AuthWindowPresenter with a recording window and in-memory hooks, so no real window,
 * browser, timer or bus takes part. A test changes status or settings on the fixture, calls the
 * presenter, then compares the window's calls, opened addresses, posted notifications and log
 * lines. Delayed work lands in a queue that runs when the test drains it, so the states before and
 * after a delay are checked without waiting. The presenter reads status and settings back through
 * the hooks, so they must be set before the call that should see them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "status_us/ModelEventBus.h"
#include "status_windows/AuthWindowPresenter.h"

namespace veyra::status {
namespace {

using namespace std::chrono_literals;

// The sign-in window as the presenter sees it: every call recorded.
struct FakeWindow : SignInControl {
    // Show and Close keep `visible` current; the tests set `minimized` and `mayOpen` by hand to
    // pose a situation.
    bool visible = false, minimized = false, mayOpen = true;
    std::vector<std::string> calls;
    std::string loginUrl;
    bool IsVisible() override { return visible; }
    bool IsMinimized() override { return minimized; }
    void SetLoginUrl(const std::string& url) override {
        loginUrl = url;
        calls.push_back("login");
    }
    void DoAuth() override { calls.push_back("auth"); }
    void StopLoading() override { calls.push_back("stop"); }
    void Show() override {
        visible = true;
        calls.push_back("show");
    }
    void Close() override {
        visible = false;
        calls.push_back("close");
    }
    bool MayOpen() override { return mayOpen; }
    void NoteStatus(int64_t) override {}
    void EnableDeveloperTools() override { calls.push_back("devtools"); }
    // The completion callback is unnamed and never run, so tests see the request with its path and
    // QA flag, not what would follow it.
    void DeleteAllCookies(const std::string& path, bool qa, std::function<void()>) override {
        calls.push_back("delete " + path + (qa ? " qa" : ""));
    }
    void DumpCookies(const std::string& path, bool qa, std::function<void()>) override {
        calls.push_back("dump " + path + (qa ? " qa" : ""));
    }
};

// The hooks capture `this`, so a fixture must stay where it was built: a moved one would leave the
// presenter working on the old object.
struct Fixture {
    int64_t status = 3;
    SettingsUsedByUI settings;
    std::vector<std::string> opened, posted, log;
    // Each delay is stored beside its work, so a test can check the wait asked for without
    // spending it.
    std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> later;
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    // Declared last and so destroyed first, while the members its hooks refer to still exist.
    std::unique_ptr<AuthWindowPresenter> presenter;

    explicit Fixture(bool withWindow = true, std::string authUrl = "http://pod.test/api/v1/check_auth") {
        AuthWindowHooks hooks;
        // Reads the member at call time, so a status changed after scheduling is what the delayed
        // work finds.
        hooks.connectionStatus = [this] { return status; };
        hooks.settings = [this] { return settings; };
        hooks.authUrl = std::move(authUrl);
        hooks.openInBrowser = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        hooks.schedule = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            later.emplace_back(delay, std::move(work));
        };
        hooks.post = [this](const std::string& name) { posted.push_back(name); };
        hooks.samlSessionPath = [] { return std::string("/tmp/saml"); };
        hooks.dumpCookiesPath = [] { return std::string("/tmp/dump"); };
        hooks.qaEnabled = [] { return true; };
        hooks.log = [this](int level, const char* operation, const std::string& text) {
            log.push_back(std::to_string(level) + " " + operation + " " + text);
        };
        // Without a window the presenter gets null, while the fixture's own FakeWindow still
        // exists, unused.
        presenter = std::make_unique<AuthWindowPresenter>(std::move(hooks), withWindow ? window : nullptr);
    }
    // The status document changed to `next` (the program reads it, then calls the presenter).
    void Status(int64_t next) {
        // The new status is stored before the presenter is told, so the connectionStatus hook
        // already agrees with `next` during StatusChanged.
        const int64_t previous = status;
        status = next;
        presenter->StatusChanged(previous, next);
    }
    // Runs what is due; returns the delays of what ran.
    std::vector<std::chrono::milliseconds> RunLater() {
        std::vector<std::chrono::milliseconds> delays;
        // An entry is moved out and removed before it runs, because work may queue more through
        // the schedule hook. Such additions run in the same drain, and a 3000 ms entry runs at
        // once.
        while (!later.empty()) {
            auto [delay, work] = std::move(later.front());
            later.pop_front();
            delays.push_back(delay);
            work();
        }
        return delays;
    }
};

TEST(AuthWindowPresenter, SystemBrowserOpensTheLandingPageOncePerAuthenticatingPeriod) {
    Fixture f;
    f.settings.samlUseSystemBrowser = true;
    f.Status(16);
    ASSERT_EQ(f.opened, std::vector<std::string>{"http://pod.test/api/v1/check_auth?landing=true"});
    // Neither an explicit request nor a repeated 16 may open a second page while the period lasts.
    f.presenter->AuthRequired();
    f.Status(16);
    EXPECT_EQ(f.opened.size(), 1u) << "once per period";
    // Leaving 16 ends the period and re-arms the opening, so the next 16 gives the second address.
    f.Status(3);
    f.Status(16);
    EXPECT_EQ(f.opened.size(), 2u) << "a new period opens it again";
    // A lone "stop" is accepted because leaving the authenticating status may stop a load even
    // when the browser did the sign-in.
    EXPECT_TRUE(f.window->calls.empty() || f.window->calls == std::vector<std::string>{"stop"})
        << "the window is not used";
}

TEST(AuthWindowPresenter, AnUnparsableLandingAddressIsLoggedAndNotRetriedInThePeriod) {
    Fixture f(true, "not an address");
    f.settings.samlUseSystemBrowser = true;
    f.Status(16);
    // A second request in the same period: a retry would log the message again and make the count
    // below 2.
    f.presenter->AuthRequired();
    EXPECT_TRUE(f.opened.empty());
    EXPECT_EQ(std::count(f.log.begin(), f.log.end(), "3 showAuthWindow() Landing page url is not set"), 1);
}

TEST(AuthWindowPresenter, WindowIsShownThreeSecondsLaterOnlyWhileStillAuthenticating) {
    Fixture f;
    // Set before the status changes, so the window gets its address ("login") before it starts
    // ("auth"). Fixture g below leaves it empty and records "auth" alone.
    f.settings.autoSamlLoginUrl = "https://idp.test/login";
    f.Status(16);
    EXPECT_EQ(f.window->calls, (std::vector<std::string>{"login", "auth"}));
    ASSERT_EQ(f.later.size(), 1u);
    EXPECT_EQ(f.later.front().first, 3000ms);
    f.RunLater();
    EXPECT_TRUE(f.window->visible);

    Fixture g;
    g.Status(16);
    // Assigned directly, without StatusChanged, so only a fresh look at the status inside the
    // delayed work can keep the window hidden.
    g.status = 3;  // connected within the three seconds
    g.RunLater();
    EXPECT_FALSE(g.window->visible);
    EXPECT_EQ(g.window->calls, std::vector<std::string>{"auth"});
}

TEST(AuthWindowPresenter, LeavingAuthenticatingStopsTheLoadPostsTheUpdateThenCloses) {
    Fixture f;
    f.Status(16);
    // Brings the window up through the delayed show; the records are then cleared so that the
    // checks see just the effects of leaving.
    f.RunLater();
    f.window->calls.clear();
    f.posted.clear();
    f.Status(3);
    EXPECT_EQ(f.window->calls, std::vector<std::string>{"stop"});
    // The post hook merely records names, so nothing closes until the test plays the observer and
    // calls TryToClose itself.
    EXPECT_EQ(f.posted, (std::vector<std::string>{kVeyraUpdateMessages, kVeyraTryToCloseAuthWindow}));
    f.presenter->TryToClose();  // the program's observer of the close notification
    EXPECT_TRUE(f.window->visible) << "closed after the current event, not at once";
    // The close was queued with a zero delay, which is why the window was still visible on the
    // line before.
    EXPECT_EQ(f.RunLater(), std::vector<std::chrono::milliseconds>{0ms});
    EXPECT_FALSE(f.window->visible);
}

TEST(AuthWindowPresenter, RepeatedStatusesAndRequestsDoNotStartAnotherSignIn) {
    struct Case {
        const char* what;
        bool visible, minimized, mayOpen;
        int64_t status;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"visible window", true, false, true, 16, {}},
        {"minimized window", true, true, true, 16, {}},
        {"failed sign-in held back", false, false, false, 16, {}},
        {"not authenticating", false, false, true, 11, {}},
        {"hidden window while authenticating", false, false, true, 16, {"auth"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        // Set directly, so AuthRequired alone decides, with no status change having started a
        // sign-in first.
        f.status = c.status;
        f.window->visible = c.visible;
        f.window->minimized = c.minimized;
        f.window->mayOpen = c.mayOpen;
        f.presenter->AuthRequired();
        EXPECT_EQ(f.window->calls, c.calls) << c.what;
        // Status 11 is the one case refused because of the status, and its log line must name the
        // number found.
        if (c.status != 16) {
            EXPECT_EQ(f.log, std::vector<std::string>{"4 showAuthWindow() Not showing window since connection status "
                                                      "is not authenticating (11)"});
        }
    }
    Fixture f;
    f.Status(16);
    f.RunLater();
    f.window->calls.clear();
    // Previous and next are both 16, which counts as no change: no new load, and the open window
    // stays.
    f.Status(16);  // the same status again
    EXPECT_TRUE(f.window->calls.empty());
    EXPECT_TRUE(f.window->visible);
}

TEST(AuthWindowPresenter, ANewLoginAddressResetsTheWindowAndIsLoggedWithoutItsPath) {
    Fixture f;
    f.settings.autoSamlLoginUrl = "https://user:pw@idp.test/login?token=secret";
    // The argument is the address before the change; empty against the new one counts as a change.
    f.presenter->SettingsChanged("");
    EXPECT_EQ(f.window->loginUrl, "https://user:pw@idp.test/login?token=secret");
    ASSERT_EQ(f.log.size(), 1u);
    // The window received the full address, but the log line keeps only scheme and host: user,
    // password, path and query are gone.
    EXPECT_EQ(f.log[0], "5 handleSettingsChanged(notification:) autoSamlLoginUrl changed: https://idp.test/...");
    f.window->calls.clear();
    f.presenter->SettingsChanged(f.settings.autoSamlLoginUrl);  // unchanged
    const std::string previous = f.settings.autoSamlLoginUrl;
    // An emptied address differs from the previous one, yet it neither reaches the window nor adds
    // a log line.
    f.settings.autoSamlLoginUrl.clear();
    f.presenter->SettingsChanged(previous);  // emptied
    EXPECT_TRUE(f.window->calls.empty());
    EXPECT_EQ(f.log.size(), 1u);
}

TEST(AuthWindowPresenter, AgentRequestsReachTheWindowOrLogItsAbsence) {
    Fixture f;
    f.presenter->EnableDeveloperTools();
    f.presenter->SamlLogout();
    f.presenter->DumpCookies();
    EXPECT_EQ(f.window->calls, (std::vector<std::string>{"devtools", "delete /tmp/saml qa", "dump /tmp/dump qa"}));

    Fixture none(false);
    // Set directly, so the later Status(3) counts as leaving the authenticating status.
    none.status = 16;
    none.presenter->AuthRequired();
    none.presenter->SamlLogout();
    none.Status(3);
    // The logout request is logged before the missing window is noticed, hence two lines for one
    // call; Status(3) adds none.
    EXPECT_EQ(none.log, (std::vector<std::string>{"3 showAuthWindow() authWindowController is nil",
                                                  "6 handleSamlLogout(notification:) Received SAML logout request",
                                                  "3 handleSamlLogout(notification:) authWindowController is nil"}));
    // With a window, leaving also posts the close notification; without one, just the message
    // update goes out.
    EXPECT_EQ(none.posted, std::vector<std::string>{kVeyraUpdateMessages});
}

}  // namespace
}  // namespace veyra::status
