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
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/UiCommRequest.h"
#include "ipc_us/sci/SciTestClient.h"
#include "ipc_us/uicomm_dsk/UICommImpl_dsk.h"
#include "logging/LogText.h"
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
    // The calls, once one of them ends with the text (waits up to the deadline).
    std::vector<std::string> CallsUntil(const std::string& ending, std::chrono::seconds deadline) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, deadline, [&] {
            for (const auto& call : m_calls)
                if (call.size() >= ending.size() &&
                    call.compare(call.size() - ending.size(), ending.size(), ending) == 0)
                    return true;
            return false;
        });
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
    // A command's place is given back just after it has run.
    std::pair<int, int> reply;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         (reply = Ask({Int32(2002), "alice"})) == std::make_pair(11, 0) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(reply, std::make_pair(0, 0)) << "the count falls as commands run";
}

// A log line refused because its sender has too many commands waiting is not charged to the budget
// and is said among the sender's dropped lines: of the lines sent, each is written or counted, and the
// burst the budget lets through is written whole.
TEST_F(UICommTest, LogLinesRefusedAsBusyAreCountedAndTheBurstIsWrittenWhole) {
    // One thread, so that the lines run in the order they were taken; the rate's clock stands still.
    m_client.reset();
    m_ui.reset();
    m_pool->Stop();
    m_pool = std::make_shared<util::ThreadPool>("UICommLogTest", 1);
    std::atomic<int> refills{0};
    UICommOptions options;
    options.sci.directory = m_directory.Sub("log");
    options.boolSetting = [](const std::string&, bool) { return false; };
    options.logLimits.steadyClock = [&refills] {
        return std::chrono::steady_clock::time_point{} + std::chrono::seconds(2) * refills.load();
    };
    m_ui = UICommImpl_dsk::Create(&m_delegate, m_pool, options);
    m_client = std::make_unique<test::SciClient>(m_ui->Interface().ReplyEndpoint());
    const std::size_t burst = options.logLimits.burstLines;

    // A request whose reply is lost to the load may or may not have been taken.
    int sent = 0;
    int unknown = 0;
    const auto send = [&](const std::string& text) {
        ++sent;
        const auto reply = Ask({Int32(2001), "true", text});
        unknown += reply == std::make_pair(-1, -1) ? 1 : 0;
        return reply;
    };
    // While the pool is held, 8 lines wait and the others are refused "try again".
    m_delegate.Hold(true);
    int busy = 0;
    for (int i = 0; i < 12; ++i) busy += send("held " + std::to_string(i)) == std::make_pair(11, 0) ? 1 : 0;
    EXPECT_EQ(busy, 4);
    m_delegate.Hold(false);
    // Lines until the budget says it drops them (all it let through are then written or waiting),
    // then, a token later, the line that says how many were dropped.
    const auto seen = [&](const std::string& text) {
        for (const auto& call : m_delegate.Calls(0))
            if (call.find(text) != std::string::npos) return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; !seen("log lines of this user beyond") && std::chrono::steady_clock::now() < deadline; ++i)
        if (send("more " + std::to_string(i)) == std::make_pair(11, 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the pool is behind
    ++refills;
    while (send("last") == std::make_pair(11, 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto calls = m_delegate.CallsUntil(") last", std::chrono::seconds(60));
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls.back(), "4:true,(user root, uid 0) last");

    std::size_t written = 0;
    long said = 0;
    const std::string dropped = " log lines of this user were dropped";
    const std::string sender = "4:true,(user root, uid 0) ";
    for (const auto& call : calls) {
        ASSERT_EQ(call.rfind(sender, 0), 0u) << call;
        const std::string text = call.substr(sender.size());
        if (text.rfind("held ", 0) == 0 || text.rfind("more ", 0) == 0 || text == "last")
            ++written;
        else if (text.size() > dropped.size() &&
                 text.compare(text.size() - dropped.size(), dropped.size(), dropped) == 0)
            said += std::stol(text);
        else
            EXPECT_EQ(text.find("log lines of this user beyond"), 0u) << text;
    }
    EXPECT_EQ(written, burst + 1) << "the lines the budget let through";
    const long accounted = static_cast<long>(written) + said;
    EXPECT_LE(accounted, sent);
    EXPECT_GE(accounted, sent - unknown) << "each line written or counted";
}

// The day's bytes of an account are those its lines take in the log, as written: the sender's mark,
// and the escapes of control bytes, quotes and backslashes (a control byte takes four), cut as the
// log cuts a line. Whatever the text, what reaches the log stays within the bound.
TEST_F(UICommTest, AnAccountsBytesOfTheDayAreThoseTheLogWrites) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"plain text", std::string(100, 'x')},
        {"control bytes", std::string(128, '\x01')},
        {"quotes and backslashes", std::string(64, '"') + std::string(64, '\\')},
        {"longer than the log keeps", std::string(400, '\x02')},
    };
    constexpr std::size_t kBytesPerDay = 8192;
    // A delegate per case, each outliving the pool's tasks.
    std::list<RecordingDelegate> delegates;
    struct StopPool {
        std::shared_ptr<util::ThreadPool>& pool;
        ~StopPool() { pool->Stop(); }
    } stopPool{m_pool};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_client.reset();
        m_ui.reset();
        RecordingDelegate& delegate = delegates.emplace_back();
        UICommOptions options;
        options.sci.directory = m_directory.Sub("bytes" + std::to_string(delegates.size()));
        options.boolSetting = [](const std::string&, bool) { return false; };
        options.logLimits.burstLines = 100'000;
        options.logLimits.linesPerMinute = 0;
        options.logLimits.linesPerDay = 100'000;
        options.logLimits.bytesPerDay = kBytesPerDay;
        m_ui = UICommImpl_dsk::Create(&delegate, m_pool, options);
        m_client = std::make_unique<test::SciClient>(m_ui->Interface().ReplyEndpoint());
        const auto announced = [&] {
            for (const auto& call : delegate.Calls(0))
                if (call.find("log lines of this user beyond") != std::string::npos) return true;
            return false;
        };
        // Lines until the budget says it drops them (a line refused as busy is sent again).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int sent = 0;
        while (!announced() && std::chrono::steady_clock::now() < deadline && sent < 1000) {
            if (Ask({Int32(2001), "true", c.text}) == std::make_pair(11, 0))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            else
                ++sent;
        }
        ASSERT_TRUE(announced());
        const std::string mark = "4:true,";
        const std::string line = "(user root, uid 0) " + c.text;
        const std::size_t each = logging::EscapeForLog(line).size();
        std::size_t written = 0;
        int lines = 0;
        const auto count = [&] {
            written = 0;
            lines = 0;
            for (const auto& call : delegate.Calls(0)) {
                if (call != mark + line) continue;
                written += logging::EscapeForLog(call.substr(mark.size())).size();
                ++lines;
            }
        };
        // The pool's threads write the lines the budget took in any order, the announcement among
        // them: the lines taken before it may still be on their way.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (count(); written + each <= kBytesPerDay && std::chrono::steady_clock::now() < until; count())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_GT(lines, 0);
        EXPECT_LE(written, kBytesPerDay) << lines << " lines of " << each << " bytes";
        EXPECT_GT(written + each, kBytesPerDay) << "the bound is used, not a fraction of it";
    }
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
    if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "[needs root] and an account of uid 65534";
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
