// The UI comm over a real service-control interface: what each command hands the orchestrator and
// what it answers, the bound of one user's waiting commands, and the notifications' keys and records.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/UiCommRequest.h"
#include "ipc_us/sci/SciTestClient.h"
#include "ipc_us/uicomm_dsk/UICommImpl_dsk.h"
#include "platform/fake/sessions/FakeLoggedOnUsers.h"
#include "support/TraceCapture.h"
#include "util/threading_us/ThreadPool.h"

namespace veyra {
namespace {

using test::Int32;

// Records each call as "slot: arguments"; can hold the pool's threads until released.
class RecordingDelegate final : public UICommDelegate {
public:
    void HandleNotifierLogin(const std::string& user, const std::string& domain, const UIRequestPeer& peer) override {
        Record("0:" + user + "," + domain, peer);
    }
    void HandleRequestForSettings(const std::string& user, const UIRequestPeer& peer) override {
        Record("1:" + user, peer);
    }
    void HandleReconnect(const std::string& user, const UIRequestPeer& peer) override { Record("2:" + user, peer); }
    void HandleUpdaterDownloaded_dsk(const std::string& url, const std::string& path, const std::string& user,
                                     const UIRequestPeer& peer) override {
        Record("3:" + url + "," + path + "," + user, peer);
    }
    void HandleLogMessage(const std::string& flag, const std::string& message) override {
        Record("4:" + flag + "," + message, UIRequestPeer{});
    }
    void HandleDisableService(const std::string& value, const std::string& reason, const std::string& user,
                              const UIRequestPeer& peer) override {
        Record("5:" + value + "," + reason + "," + user, peer);
    }
    void HandleDisableAccelMode(const std::string& value, const std::string& user, const UIRequestPeer& peer) override {
        Record("6:" + value + "," + user, peer);
    }
    void HandleDisableZTNA(const std::string& value, const std::string& user, const UIRequestPeer& peer) override {
        Record("7:" + value + "," + user, peer);
    }
    std::string GetDefaultUserName() override { return std::string(); }

    // The calls, once there are at least count of them (waits up to 3 s).
    std::vector<std::string> Calls(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(3), [&] { return m_calls.size() >= count; });
        return m_calls;
    }
    void Hold(bool hold) {
        std::lock_guard lock(m_mutex);
        m_hold = hold;
        m_changed.notify_all();
    }
    UIRequestPeer LastPeer() {
        std::lock_guard lock(m_mutex);
        return m_lastPeer;
    }

private:
    void Record(std::string call, const UIRequestPeer& peer) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_hold; });
        m_calls.push_back(std::move(call));
        m_lastPeer = peer;
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
    UIRequestPeer m_lastPeer;
    bool m_hold = false;
};

class UICommTest : public ::testing::Test {
protected:
    void SetUp() override {
        UICommOptions options;
        options.sci.directory = m_directory.Sub("run");
        options.boolSetting = [](const std::string&, bool) { return false; };
        m_ui = UICommImpl_dsk::Create(&m_delegate, m_pool, options);
        m_client = std::make_unique<test::SciClient>(m_ui->Interface().ReplyEndpoint());
    }
    void TearDown() override {
        m_delegate.Hold(false);
        m_pool->Stop();
        m_client.reset();
        m_ui.reset();
    }
    std::pair<int, int> Ask(const std::vector<std::string>& parts) {
        const auto reply = m_client->Ask(parts);
        if (!reply) return {-1, -1};
        return {reply->code, reply->type};
    }
    std::unique_ptr<test::SciSubscriber> Subscribe() {
        const auto reply = m_client->Ask({Int32(1)});
        EXPECT_TRUE(reply && reply->results.size() == 1);
        auto subscriber = std::make_unique<test::SciSubscriber>(reply ? reply->results.at(0) : std::string());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return subscriber;
    }

    test::ShortDirectory m_directory;
    RecordingDelegate m_delegate;
    std::shared_ptr<util::ThreadPool> m_pool = std::make_shared<util::ThreadPool>("UICommTest", 4);
    std::shared_ptr<UICommImpl_dsk> m_ui;
    std::unique_ptr<test::SciClient> m_client;
};

// Run as root: the sender may act for any user and is not held to the users' policy (all refused
// here by the injected policy).
TEST_F(UICommTest, EachCommandReachesItsDelegateSlotWithItsTexts) {
    struct Case {
        std::vector<std::string> parts;
        std::string call;
    };
    const std::vector<Case> cases = {
        {{Int32(2000), "Alice", "corp"}, "0:Alice,corp"},
        {{Int32(2001), "true", "text"}, "4:true,(user root, uid 0) text"},
        {{Int32(2002), "alice"}, "1:alice"},
        {{Int32(2003), "true", "alice"}, "6:true,alice"},
        {{Int32(2004), "alice"}, "2:alice"},
        {{Int32(2005), "alice", "https://u.test/x.dmg", "/tmp/x.dmg"}, "3:https://u.test/x.dmg,/tmp/x.dmg,alice"},
        {{Int32(2008), "true", "why", "alice", "ignored extra part"}, "5:true,why,alice"},
        {{Int32(2012), "true", "alice"}, "7:true,alice"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(Ask(c.parts), std::make_pair(0, 0));
        expected.push_back(c.call);
        // One at a time: tasks of successive commands may run in any order.
        EXPECT_EQ(m_delegate.Calls(expected.size()), expected);
    }
    EXPECT_TRUE(m_delegate.LastPeer().agent);
    EXPECT_EQ(m_delegate.LastPeer().uid, 0u);
}

TEST_F(UICommTest, MissingArgumentsAreAnsweredWithSixAndNothingRuns) {
    test::TraceCapture trace;
    const std::vector<std::vector<std::string>> cases = {
        {Int32(2000), "alice"},         {Int32(2001), "true"}, {Int32(2002)},
        {Int32(2003), "true"},          {Int32(2004)},         {Int32(2005), "alice", "url"},
        {Int32(2008), "true", "alice"}, {Int32(2012), "true"},
    };
    for (const auto& parts : cases) EXPECT_EQ(Ask(parts), std::make_pair(6, 1));
    EXPECT_EQ(Ask({Int32(2006)}), std::make_pair(0, 0));
    EXPECT_EQ(Ask({Int32(2007)}), std::make_pair(2, 0));
    EXPECT_TRUE(m_delegate.Calls(1).empty());
    EXPECT_EQ(trace.Count("Invalid arguments to disable service error: message: no more parts."), 1u);
}

TEST_F(UICommTest, OneUsersWaitingCommandsAreBounded) {
    m_delegate.Hold(true);
    std::vector<std::pair<int, int>> replies;
    for (int i = 0; i < 12; ++i) replies.push_back(Ask({Int32(2002), "alice"}));
    // 8 wait; those beyond are answered "try again" without running.
    EXPECT_EQ(std::count(replies.begin(), replies.end(), std::make_pair(0, 0)), 8);
    EXPECT_EQ(std::count(replies.begin(), replies.end(), std::make_pair(11, 0)), 4);
    m_delegate.Hold(false);
    EXPECT_EQ(m_delegate.Calls(8).size(), 8u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Ask({Int32(2002), "alice"}), std::make_pair(0, 0)) << "the count falls as commands run";
}

TEST_F(UICommTest, ACommandThatOutlivesTheComponentIsAnsweredFive) {
    test::TraceCapture trace;
    // The handler holds only a weak reference: with the component gone, the interface (kept here)
    // still answers.
    const auto sci = m_ui->SharedInterface();
    m_ui.reset();
    EXPECT_EQ(Ask({Int32(2002), "alice"}), std::make_pair(5, 1));
    EXPECT_EQ(trace.Count("Unable to acquire pointer to notification connector"), 1u);
    EXPECT_TRUE(m_delegate.Calls(1).empty());
}

TEST_F(UICommTest, NotificationsCarryTheirKeyTypeAndRecord) {
    auto subscriber = Subscribe();
    m_ui->SendStatusJSON(R"({"cs":3})", "Alice");
    m_ui->SendStatusJSON(R"({"cs":4})", "non-interactive-user");
    m_ui->SendSettingsUsedByUIJSON("", "alice");
    m_ui->SendEnableTrace(true);
    m_ui->NotifyUser("Title", "Text", "", "");
    m_ui->SendLatestVersionInfo("4.2", "https://u.test", true, "");
    m_ui->SendAuthRequired(false, "bob");
    const std::vector<std::vector<std::string>> expected = {
        {"alice", Int32(1), R"({"cs":3})"},
        {"ALL", Int32(8), std::string(1, '\1')},
        {"ALL", Int32(5), "Title", "Text", "", Int32(0)},
        {"ALL", Int32(4), "4.2", "https://u.test", std::string(1, '\1')},
        {"bob", Int32(12), std::string(1, '\0')},
    };
    for (const auto& parts : expected) EXPECT_EQ(subscriber->Next(), parts);
    subscriber->SetTimeout(300);
    EXPECT_TRUE(subscriber->Next().empty());
}

// The providers' states and stop (command 2020). The test runs as root, who may always stop them; a
// user's stop is checked against "UNE" by the running service's test.
TEST_F(UICommTest, ProviderControlTellsStatesAndStops) {
    class Providers final : public ProviderControl {
    public:
        ProviderStates States() override { return {eProviderConnected, eProviderDisconnecting}; }
        void Stop(const UIRequestPeer& peer) override {
            ++stops;
            root = peer.agent;
        }
        std::atomic<int> stops{0};
        std::atomic<bool> root{false};
    };
    // Without providers the command does not exist.
    EXPECT_EQ(Ask({Int32(2020), "status", "alice"}), std::make_pair(2, 0));

    auto providers = std::make_shared<Providers>();
    m_client.reset();
    m_ui.reset();
    UICommOptions options;
    options.sci.directory = m_directory.Sub("run2");
    options.stringSetting = [](const std::string&) { return std::string("TRUE"); };
    options.providers = providers;
    m_ui = UICommImpl_dsk::Create(&m_delegate, m_pool, options);
    m_client = std::make_unique<test::SciClient>(m_ui->Interface().ReplyEndpoint());

    const auto status = m_client->Ask({Int32(2020), "status", "alice"});
    ASSERT_TRUE(status);
    EXPECT_EQ(std::make_pair(int(status->code), int(status->type)), std::make_pair(0, 0));
    EXPECT_EQ(status->results, (std::vector<std::string>{Int32(eProviderConnected), Int32(eProviderDisconnecting)}));
    EXPECT_EQ(Ask({Int32(2020), "restart", "alice"}), std::make_pair(6, 1));
    EXPECT_EQ(Ask({Int32(2020), "stop"}), std::make_pair(6, 1)) << "without the user argument";
    EXPECT_EQ(providers->stops.load(), 0);
    EXPECT_EQ(Ask({Int32(2020), "stop", "alice"}), std::make_pair(0, 0));
    EXPECT_EQ(providers->stops.load(), 1);
    EXPECT_TRUE(providers->root.load());
}

}  // namespace
}  // namespace veyra

namespace veyra {
namespace {

// Requests come from another local user (uid 65534), from a process of its own; a reply reads as its
// code, error type and the reason it gives ("6 1 no login session"; "0 0").
constexpr uid_t kNobody = 65534;

TEST(UICommSessionTest, WhatActsOnTheWholeMachineComesFromRootOrAUserWithALoginSession) {
    const passwd* nobody = ::getpwuid(65534);
    if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and uid 65534";
    const std::string name = nobody->pw_name;
    test::ShortDirectory directory;
    ::chmod(directory.Path().c_str(), 0755);
    auto sessions = std::make_shared<platform::fake::FakeLoggedOnUsers>();
    RecordingDelegate delegate;
    auto pool = std::make_shared<util::ThreadPool>("UICommSessionTest", 2);
    UICommOptions options;
    options.sci.directory = directory.Sub("run");
    auto allowed = std::make_shared<std::atomic<bool>>(true);  // the policy allows it all
    options.boolSetting = [allowed](const std::string&, bool) { return allowed->load(); };
    options.sessions = sessions;
    auto ui = UICommImpl_dsk::Create(&delegate, pool, options);
    const std::string endpoint = ui->Interface().ReplyEndpoint();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool wholeMachine;
    };
    const std::vector<Case> cases = {
        {"reconnect", {"2004", name}, true},           {"ZTNA off", {"2012", "true", name}, true},
        {"ZTNA on", {"2012", "false", name}, true},    {"disable", {"2008", "true", "why", name}, true},
        {"enable", {"2008", "false", "", name}, true}, {"own settings", {"2002", name}, false},
    };
    for (const bool loggedIn : {false, true}) {
        sessions->Set(loggedIn ? std::set<std::string>{name} : std::set<std::string>{"someone-else"});
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (loggedIn ? ", logged in" : ", no login session"));
            // A refusal says why, for the status application to tell its user.
            EXPECT_EQ(test::AskUiCommAs(kNobody, endpoint, c.arguments),
                      c.wholeMachine && !loggedIn ? "6 1 no login session" : "0 0");
        }
    }
    // Only the accepted ones ran: the settings request without a session, everything with one.
    EXPECT_EQ(delegate.Calls(7).size(), 7u);
    // The other reasons: the policy, and a request for another user.
    allowed->store(false);
    EXPECT_EQ(test::AskUiCommAs(kNobody, endpoint, {"2012", "true", name}), "6 1 not allowed by policy");
    EXPECT_EQ(test::AskUiCommAs(kNobody, endpoint, {"2002", "root"}), "6 1 for another user");
    EXPECT_EQ(delegate.Calls(7).size(), 7u);
    pool->Stop();
    ui.reset();
}

}  // namespace
}  // namespace veyra
