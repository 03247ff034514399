// The status application's service-control client against a fake agent written with pyzmq: the
// connection sequence, every notification type decoded (unknown types and malformed payloads among
// them), commands one at a time, the keep-alive, a missed reply, a refused or incomplete answer, and
// the agent's restart.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc_us/notification_client/ClientTestSupport.h"
#include "ipc_us/sci/SciTypes.h"
#include "support/TraceCapture.h"

namespace veyra {
namespace {

using namespace std::chrono_literals;
using test::FakeAgent;
using test::RecordingClientDelegate;
using test::RunDirectory;

// Encodes a string part for the fake agent's JSON control line. Only quotes and backslashes are
// escaped, so text with line breaks or other control characters must not be passed. {"cs":3}
// becomes {"s":"{\"cs\":3}"}.
std::string S(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return "{\"s\":\"" + escaped + "\"}";
}
// The key names the type the fake agent packs the number as. Choosing the wrong one on purpose,
// such as i16 for a command number, is how the tests produce a part of the wrong size.
std::string I32(int value) { return "{\"i32\":" + std::to_string(value) + "}"; }
std::string I16(int value) { return "{\"i16\":" + std::to_string(value) + "}"; }
std::string U8(int value) { return "{\"u8\":" + std::to_string(value) + "}"; }
// Joins parts that are already encoded, with a comma before each but the first: S("ALL") and
// I32(1) give [{"s":"ALL"},{"i32":1}], and no parts give [].
std::string Parts(const std::vector<std::string>& parts) {
    std::string json = "[";
    for (std::size_t i = 0; i < parts.size(); ++i) json += (i ? "," : "") + parts[i];
    return json + "]";
}
// The number as it travels in a command: four bytes in the machine's own order. The explicit
// length matters because most small values contain zero bytes, at which a plain C string would
// end.
std::string Int32Bytes(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// Runs the real connector against a fake agent that shares only the run directory with it. The
// delegate turns its calls into lines of text, so tests compare strings such as "Status:..." and
// use the number of calls so far as a mark for what came later.
class NotificationClientTest : public ::testing::Test {
protected:
    void StartClient(const std::string& user = "Tester") {
        m_client = std::make_unique<NotificationClientConnector>("example.test", &m_delegate,
                                                                 test::ClientOptions(m_run.Path(), user));
        boost::system::error_code error;
        // Success means that the client's thread runs, not that an agent was found; the connection
        // is reported later through the delegate.
        ASSERT_TRUE(m_client->Start("", error));
        ASSERT_FALSE(error);
    }
    // Starts agent and client and waits for the connection (and the subscription to settle).
    void Connect(const std::string& user = "Tester") {
        m_agent = std::make_unique<FakeAgent>(m_run.Path());
        ASSERT_TRUE(m_agent->Ready());
        StartClient(user);
        ASSERT_GE(m_delegate.WaitForCall("Connected:1", 10s), 0);
        std::string own = user;
        // The client subscribes to its user's name in lower case, so the topic waited for must be
        // lowered too. The cast to unsigned char is needed because tolower is undefined for
        // negative values other than EOF.
        for (char& c : own) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A ZeroMQ publisher drops messages nobody has subscribed to. Publishing right after
        // "Connected:1" could therefore lose the first notification without any error.
        ASSERT_TRUE(WaitForSubscriptions(own));
    }
    // Waits until the client's subscriptions (to "ALL" and to its own user's topic) reached the agent.
    bool WaitForSubscriptions(const std::string& own) {
        return m_agent->WaitForSubscription("ALL", 10s) && m_agent->WaitForSubscription(own, 10s);
    }
    // Publishes and waits until the delegate has seen count more calls (or the time ran out).
    std::vector<std::string> PublishAndCollect(const std::vector<std::string>& parts, std::size_t count = 1,
                                               std::chrono::milliseconds limit = 3s) {
        // Taken before publishing, so that a call which arrives at once is still counted as new.
        const std::size_t before = m_delegate.Count();
        m_agent->Publish(Parts(parts));
        const auto deadline = test::Clock::now() + limit;
        while (m_delegate.Count() < before + count && test::Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        // With a count of 0 the loop above ends immediately. This pause gives an unwanted call the
        // time to show up before the list is declared empty.
        if (count == 0) std::this_thread::sleep_for(300ms);
        auto calls = m_delegate.Calls();
        // Returns everything since the mark, also calls beyond count, so a surplus call makes the
        // caller's comparison fail.
        return std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end());
    }
    void TearDown() override {
        // The client goes first, so its thread is gone before the agent stops and no loss of
        // connection is reported during the clean-up. Tests that never made an agent leave the
        // pointer empty.
        m_client.reset();
        if (m_agent) m_agent->Stop();
    }

    RunDirectory m_run;
    RecordingClientDelegate m_delegate;
    std::unique_ptr<FakeAgent> m_agent;
    std::unique_ptr<NotificationClientConnector> m_client;
};

TEST_F(NotificationClientTest, ConnectsAsks1ThenLogsInWithUserAndDomainThenFollowsTheAgentsNotifications) {
    Connect();
    // The login may reach the agent's record just after the client reports its connection.
    auto commands = m_agent->Commands();
    // Reads the agent's record again after each pause until it holds two commands or ten seconds
    // are over.
    for (const auto deadline = test::Clock::now() + 10s; commands.size() < 2 && test::Clock::now() < deadline;
         commands = m_agent->Commands())
        std::this_thread::sleep_for(10ms);
    // Has to be fatal, because the next lines index the first two commands.
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0].parts, std::vector<std::string>{Int32Bytes(1)});
    // The login carries the name as it was given, "Tester"; only the subscription uses the
    // lower-case form. The domain is the connector's first argument.
    EXPECT_EQ(commands[1].parts, (std::vector<std::string>{Int32Bytes(2000), "Tester", "example.test"}));
    EXPECT_TRUE(m_client->IsConnected());
    EXPECT_EQ(m_client->ConnectionCount(), 1u);
    // Keyed to everyone and to the lower-cased user.
    EXPECT_EQ(PublishAndCollect({S("ALL"), I32(1), S("{\"cs\":3}")}), std::vector<std::string>{"Status:{\"cs\":3}"});
    // The topic only selects the receiver: it does not appear in the delegate's call.
    EXPECT_EQ(PublishAndCollect({S("tester"), I32(2), S("{\"p\":[]}")}),
              std::vector<std::string>{"Settings:{\"p\":[]}"});
}

TEST_F(NotificationClientTest, EveryNotificationTypeBecomesOneDelegateCallPartialRecordsIncluded) {
    Connect();
    // The payload is what follows the "ALL" key, command number first. An empty logged field means
    // that the log is not looked at for this case.
    struct Case {
        std::vector<std::string> payload;
        std::string call;  // empty: no delegate call
        std::string logged;
    };
    const std::vector<Case> cases = {
        {{I32(1), S("{\"cs\":5}")}, "Status:{\"cs\":5}", ""},
        {{I32(2)}, "Settings:", "Unable to pop status info: message: no more parts."},
        {{I32(4), S("1.2.3"), S("https://u"), U8(1)}, "Version:1.2.3,https://u,1", ""},
        {{I32(4), S("1.2.3"), S("https://u"), I32(1)},
         "Version:1.2.3,https://u,0",
         "Unable to pop arg 2 from latest version info: message: type mismatch."},
        {{I32(5), S("T"), S("M"), S("https://x"), I32(7)}, "Notify:T,M,https://x,7", ""},
        {{I32(5), S("T"), S("M")}, "Notify:T,M,,0", "Unable to pop arg 2 from user notififcation info"},
        {{I32(6), I32(3)}, "UpdaterError:3", ""},
        {{I32(6), U8(3)}, "UpdaterError:0", "Unable to pop err from updater error info: message: type mismatch."},
        {{I32(7), S("/dir")}, "LaunchInstaller:/dir", ""},
        {{I32(7)}, "LaunchInstaller:", "Unable to pop path from launch installer"},
        {{I32(8), U8(2)}, "EnableTrace:1", ""},
        {{I32(8)}, "EnableTrace:0", "Unable to pop enable flag"},
        {{I32(9), S("extra")}, "Crash", ""},
        {{I32(11), S("extra"), U8(1)}, "EmulateUpdateClick", ""},
        {{I32(12), U8(1)}, "Auth:1", ""},
        {{I32(12), S("")}, "Auth:0", "Unable to pop url"},
        {{I32(14), S("extra")}, "DevTools", ""},
        {{I32(15), S("/saml")}, "SamlLogout:/saml", ""},
        {{I32(15)}, "SamlLogout:", "Unable to pop path from saml session"},
        {{I32(16), S("/cookies")}, "DumpCookies:/cookies", ""},
        {{I32(16), I32(1)}, "DumpCookies:" + Int32Bytes(1), ""},
        {{I32(3)}, "", "Publish command was unknown (3)"},
        {{I32(10), U8(1)}, "", "Publish command was unknown (10)"},
        {{I32(13)}, "", "Publish command was unknown (13)"},
        {{I32(17)}, "", "Publish command was unknown (17)"},
        {{I32(0)}, "", "Publish command was unknown (0)"},
        {{I32(-4)}, "", "Publish command was unknown (-4)"},
        {{I16(1), S("{}")}, "", "Publish command was missing or was the wrong size: message: type mismatch."},
        {{}, "", "Publish command was missing or was the wrong size: message: no more parts."},
    };
    for (const auto& c : cases) {
        // Names the failing case by its expected call, or by its log line when no call is
        // expected.
        SCOPED_TRACE(c.call.empty() ? c.logged : c.call);
        // Made anew for each case and before publishing, so the count of exactly one below is
        // about this message.
        test::TraceCapture trace;
        std::vector<std::string> parts = {S("ALL")};
        parts.insert(parts.end(), c.payload.begin(), c.payload.end());
        // Zero expected calls selects the fixed pause in PublishAndCollect instead of the wait for
        // a call.
        const auto calls = PublishAndCollect(parts, c.call.empty() ? 0 : 1);
        if (c.call.empty()) {
            EXPECT_TRUE(calls.empty());
        } else {
            EXPECT_EQ(calls, std::vector<std::string>{c.call});
        }
        if (!c.logged.empty()) {
            // The line is written on the command thread after (or just before) the call.
            for (int i = 0; i < 100 && trace.Count(c.logged) == 0; ++i) std::this_thread::sleep_for(10ms);
            EXPECT_EQ(trace.Count(c.logged), 1u);
        }
    }
}

TEST_F(NotificationClientTest, OnlyMessagesKeyedAllOrExactlyTheUserReachTheDelegate) {
    Connect();
    // ZeroMQ subscriptions match by prefix, so "testers" passes the subscription to "tester" and
    // reaches the client, which has to compare the whole key itself. The same goes for "ALLx".
    EXPECT_TRUE(PublishAndCollect({S("testers"), I32(1), S("x")}, 0).empty());
    EXPECT_TRUE(PublishAndCollect({S("ALLx"), I32(1), S("x")}, 0).empty());
    // Topics are compared byte by byte, so the name in its original case is not the user's topic.
    EXPECT_TRUE(PublishAndCollect({S("Tester"), I32(1), S("x")}, 0).empty());
    // Shows that the connection was alive all along and that the silence before came from the
    // keys.
    EXPECT_EQ(PublishAndCollect({S("tester"), I32(1), S("y")}), std::vector<std::string>{"Status:y"});
}

TEST_F(NotificationClientTest, WithoutAUserNameOnlyMessagesToEveryoneArrive) {
    m_agent = std::make_unique<FakeAgent>(m_run.Path());
    // The lambda is called on the spot, so the options can be changed before the constructor gets
    // them.
    m_client = std::make_unique<NotificationClientConnector>("d", &m_delegate, [&] {
        auto options = test::ClientOptions(m_run.Path());
        // Reports an error and returns text as well: the error has to win, and the text must not
        // be used as a name.
        options.userName = [](boost::system::error_code& error) {
            error = boost::system::error_code(ENOENT, boost::system::generic_category());
            return std::string("ignored");
        };
        return options;
    }());
    EXPECT_EQ(m_client->UserName(), "");
    boost::system::error_code error;
    ASSERT_TRUE(m_client->Start("", error));
    ASSERT_GE(m_delegate.WaitForCall("Connected:1", 10s), 0);
    ASSERT_TRUE(WaitForSubscriptions(""));
    // An empty user name must not turn into a key that matches: a message keyed with the empty
    // string is dropped as well.
    EXPECT_TRUE(PublishAndCollect({S(""), I32(1), S("x")}, 0).empty());
    // In ZeroMQ an empty subscription lets every message through, so dropping other users'
    // messages cannot be left to the subscription here.
    EXPECT_TRUE(PublishAndCollect({S("someone"), I32(1), S("x")}, 0).empty());
    EXPECT_EQ(PublishAndCollect({S("ALL"), I32(1), S("z")}), std::vector<std::string>{"Status:z"});
    m_client->SendRequestForSettings();
    const auto sent = m_agent->WaitForCommands(sci::eRequestForSettings, 1, 5s);
    ASSERT_EQ(sent.size(), 1u);
    // The user part is sent empty rather than left out, so the number of parts stays the same.
    EXPECT_EQ(sent[0].parts, (std::vector<std::string>{Int32Bytes(2002), ""}));
}

TEST_F(NotificationClientTest, CommandsCarryTheirArgumentsInOrderOneAtATime) {
    Connect();
    // Holds back the answer to the first command for half a second, so the others have to queue
    // behind it.
    m_agent->Control("{\"op\":\"stall\",\"id\":2001,\"seconds\":0.5}");
    m_client->SendLogMessage(true, "line one");
    m_client->SendRequestForSettings();
    m_client->SendDisableAccelMode(true);
    m_client->SendReconnectTunnel();
    m_client->SendUpdaterDownloaded("https://h/u.tar", "/tmp/d/veyra-updater.dmg");
    m_client->SendDisableService(false, "a reason");
    m_client->SendDisableZTNA(true);
    m_client->SendLogMessage(false, "line two");
    std::vector<test::ReceivedCommand> ui;
    const auto deadline = test::Clock::now() + 10s;
    while (test::Clock::now() < deadline) {
        // Commands() returns the whole record each time, so the selection is built from scratch to
        // avoid duplicates.
        ui.clear();
        // Keeps the commands the test asked for. Numbers up to 2000 belong to the connection
        // sequence, and 2006 is the keep-alive, which the client may slip in by itself.
        for (const auto& command : m_agent->Commands())
            if (command.Id() > 2000 && command.Id() != 2006) ui.push_back(command);
        if (ui.size() >= 8) break;
        std::this_thread::sleep_for(20ms);
    }
    using V = std::vector<std::string>;
    // Flags travel as the words "true" and "false". The user comes last in most commands, but
    // first in 2005, and the log message 2001 carries none. Both 2001 commands are listed, so the
    // order across different kinds is checked too.
    const std::vector<V> expected = {
        {Int32Bytes(2001), "true", "line one"},
        {Int32Bytes(2002), "Tester"},
        {Int32Bytes(2003), "true", "Tester"},
        {Int32Bytes(2004), "Tester"},
        {Int32Bytes(2005), "Tester", "https://h/u.tar", "/tmp/d/veyra-updater.dmg"},
        {Int32Bytes(2008), "false", "a reason", "Tester"},
        {Int32Bytes(2012), "true", "Tester"},
        {Int32Bytes(2001), "false", "line two"},
    };
    // Fatal, because the loop below indexes both lists by the same number.
    ASSERT_EQ(ui.size(), expected.size());
    for (std::size_t i = 0; i < ui.size(); ++i) EXPECT_EQ(ui[i].parts, expected[i]);
    // The second waited for the (stalled) answer to the first.
    EXPECT_GE(ui[1].time - ui[0].time, 0.45);
    // A delay of half a second is a slow answer and not a missed one: it must not cost the request
    // socket.
    EXPECT_EQ(m_client->RequestResetCount(), 0u);
}

TEST_F(NotificationClientTest, KeepAliveEveryFourthPassWhileIdle) {
    Connect();
    // Three keep-alives give two gaps to measure. At no more than 5.5 seconds apiece they fit into
    // the 20 seconds allowed.
    const auto first = m_agent->WaitForCommands(sci::eIgnored2006, 3, 20s);
    ASSERT_EQ(first.size(), 3u);
    for (std::size_t i = 1; i < first.size(); ++i) {
        // The bounds are wide because the passes of the client's loop are not exactly equal in
        // length; they still exclude a keep-alive on every pass or every second one.
        const double gap = first[i].time - first[i - 1].time;
        EXPECT_GT(gap, 3.0);
        EXPECT_LT(gap, 5.5);
    }
    // The keep-alive is the bare number, without a user.
    EXPECT_EQ(first[0].parts, std::vector<std::string>{Int32Bytes(2006)});
}

TEST_F(NotificationClientTest, AMissedReplyMakesANewRequestSocketAtOnceAndTheNextCommandGetsThrough) {
    Connect();
    test::TraceCapture trace;
    // 3.5 seconds is longer than the client waits for a reply, unlike the half second in the
    // ordering test.
    m_agent->Control("{\"op\":\"stall\",\"id\":2004,\"seconds\":3.5}");
    m_client->SendReconnectTunnel();
    // Queued behind the command whose reply is missed, so it can only arrive through the new
    // socket.
    m_client->SendDisableZTNA(false);
    const auto after = m_agent->WaitForCommands(sci::eDisableZTNA, 1, 15s);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].parts, (std::vector<std::string>{Int32Bytes(2012), "false", "Tester"}));
    // Exactly one reset: the command after it must not be counted as missed too.
    EXPECT_EQ(m_client->RequestResetCount(), 1u);
    EXPECT_EQ(trace.Count("Never received confirmation for command"), 1u);
    // No request found the socket still waiting for its reply.
    EXPECT_EQ(trace.Count("Operation cannot be accomplished in current state"), 0u);
    // Long enough for the late reply to have been sent and for further passes to run. Neither may
    // disturb the connection, so the count below is still 1.
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(m_client->IsConnected());
    EXPECT_EQ(m_client->ConnectionCount(), 1u);
}

TEST_F(NotificationClientTest, RefusedOrIncompleteAnswerTo1LeavesTheClientUnconnectedAndTrying) {
    m_agent = std::make_unique<FakeAgent>(m_run.Path());
    // Set before the client starts, so that even its first question is refused.
    m_agent->Control("{\"op\":\"refuse\",\"id\":1,\"code\":24}");
    test::TraceCapture trace;
    StartClient();
    // A second question shows that the client keeps asking after a refusal.
    ASSERT_GE(m_agent->WaitForCommands(1, 2, 10s).size(), 2u);
    EXPECT_FALSE(m_client->IsConnected());
    EXPECT_GE(trace.Count("Publish conn info failed with error: 24, type: 0"), 1u);
    // The login must wait for a successful answer to 1, so none may have been sent by now.
    EXPECT_TRUE(m_agent->WaitForCommands(2000, 1, 100ms).empty());

    // Code 0 lifts the refusal. Only then does the next control line matter: the answer now
    // succeeds but lacks the publish endpoint, which is a different failure with its own log line.
    m_agent->Control("{\"op\":\"refuse\",\"id\":1,\"code\":0}");
    m_agent->Control("{\"op\":\"no_endpoint\"}");
    // Polls for at most 100 times 50 ms, five seconds, since the changed answer is seen only when
    // the client next asks.
    for (int i = 0; i < 100 && trace.Count("Unable to pop pub conn info: message: no more parts.") == 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_GE(trace.Count("Unable to pop pub conn info: message: no more parts."), 1u);
    EXPECT_FALSE(m_client->IsConnected());
}

TEST_F(NotificationClientTest, LoginAnsweredWithAnErrorStillConnects) {
    m_agent = std::make_unique<FakeAgent>(m_run.Path());
    // Only the answer to 1 decides about the connection; an error in reply to the login leaves it
    // standing.
    m_agent->Control("{\"op\":\"refuse\",\"id\":2000,\"code\":6}");
    StartClient();
    EXPECT_GE(m_delegate.WaitForCall("Connected:1", 10s), 0);
    EXPECT_TRUE(m_client->IsConnected());
}

TEST_F(NotificationClientTest, WithoutAnAgentTheDelegateHearsLostOnEveryFourthPassThenConnectsWhenItComes) {
    // Started before the client so that the lines of its first failed attempts are caught.
    test::TraceCapture trace;
    StartClient();
    EXPECT_GE(m_delegate.WaitForCall("Connected:0", 8s), 0);
    // Nobody has written the connection file yet, which is how the client notices that there is no
    // agent.
    EXPECT_GE(trace.Count("Unable to open SCI conn info file: " + m_run.Path() + "/scicmd"), 1u);
    EXPECT_GE(trace.Count("Lost connection to service, attempting reset.  Error = "), 1u);
    // The client is not restarted or told: it has to find the new connection file by itself.
    m_agent = std::make_unique<FakeAgent>(m_run.Path());
    EXPECT_GE(m_delegate.WaitForCall("Connected:1", 5s), 0);
}

TEST_F(NotificationClientTest, ReconnectsAfterTheAgentRestartsAndMeasuresHowLongItTook) {
    Connect();
    m_agent->Stop();
    const auto stopped = test::Clock::now();
    const std::size_t mark = m_delegate.Count();
    // Waiting for the loss before the new agent is made sets this apart from the test below, where
    // the agent is back before the client need have noticed.
    ASSERT_GE(m_delegate.WaitForCall("Connected:0", 10s, mark), 0);
    m_agent = std::make_unique<FakeAgent>(m_run.Path());
    const auto restarted = test::Clock::now();
    ASSERT_GE(m_delegate.WaitForCall("Connected:1", 15s, mark), 0);
    const auto reconnected = test::Clock::now();
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::printf("agent away %lld ms; reconnected %lld ms after the agent was back\n",
                static_cast<long long>(ms(restarted - stopped)), static_cast<long long>(ms(reconnected - restarted)));
    // The next pass (at most a poll time-out and a keep-alive) finds the new agent.
    EXPECT_LT(reconnected - restarted, 6s);
    // The count adds up over the client's life: one for the first agent and one for the second.
    EXPECT_EQ(m_client->ConnectionCount(), 2u);
    // The new publisher knows no subscriptions until the client has sent them again.
    ASSERT_TRUE(WaitForSubscriptions("tester"));
    EXPECT_EQ(PublishAndCollect({S("ALL"), I32(1), S("again")}), std::vector<std::string>{"Status:again"});
}

// An agent that is back at once, after a stop or killed with its files left behind: the request
// socket would reconnect by itself to the same path, but the new agent has to be asked for its
// publish endpoint and hear the login. Within seconds the client has done both and gets the new
// agent's notifications.
TEST_F(NotificationClientTest, FollowsAnAgentThatIsBackAtOnceStoppedOrKilled) {
    Connect();
    // The last round stops an agent that itself replaced a killed one, so recovery from a kill is
    // shown to leave the client able to follow again.
    for (const bool killed : {false, true, false}) {
        SCOPED_TRACE(killed ? "killed" : "stopped");
        // Taken before the agent goes, so the "Connected:1" awaited below cannot be the one from
        // the earlier connection.
        const std::size_t mark = m_delegate.Count();
        if (killed)
            m_agent->Kill();
        else
            m_agent->Stop();
        // The new agent is constructed before the assignment destroys the old object, so the old
        // one has to be stopped or killed by this point.
        m_agent = std::make_unique<FakeAgent>(m_run.Path());
        ASSERT_TRUE(m_agent->Ready());
        const auto back = test::Clock::now();
        // The record belongs to the new agent alone, so one question here proves that the client
        // asked again instead of just carrying on over the old socket.
        EXPECT_EQ(m_agent->WaitForCommands(sci::ePublishConnInfo, 1, 5s).size(), 1u);
        EXPECT_EQ(m_agent->WaitForCommands(sci::eNotifierLogin, 1, 5s).size(), 1u);
        ASSERT_TRUE(WaitForSubscriptions("tester"));
        ASSERT_GE(m_delegate.WaitForCall("Connected:1", 5s, mark), 0);
        const auto followed = test::Clock::now();
        std::printf(
            "followed the agent %lld ms after it was back\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(followed - back).count()));
        EXPECT_LT(followed - back, 5s);
        // The new agent's notifications arrive. (After a kill, a late disconnect of the dead agent's
        // socket may still cost one more reset and login, which the loop's next pass makes at once:
        // only the notifications are compared.)
        std::vector<std::string> notices;
        // Drops connection reports from the collected calls and keeps the notifications.
        for (const auto& call : PublishAndCollect({S("tester"), I32(1), S("new agent")}))
            if (call.rfind("Status:", 0) == 0) notices.push_back(call);
        EXPECT_EQ(notices, std::vector<std::string>{"Status:new agent"});
        // Connected, also when that late reset came just now (the next pass connects again at once).
        for (const auto deadline = test::Clock::now() + 10s; !m_client->IsConnected() && test::Clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(m_client->IsConnected());
    }
}

// The agent's refusal of one of the user's actions (code 6, error type 1) reaches the delegate with
// the agent's reason; a refusal of anything else, or a code of another kind, does not.
TEST_F(NotificationClientTest, ARefusedActionOfTheUserReachesTheDelegateWithTheReason) {
    m_agent = std::make_unique<FakeAgent>(m_run.Path());
    ASSERT_TRUE(m_agent->Ready());
    // Five refusals set up before the client starts: with a reason for two user actions, without
    // one for 2008, with error type 0 for 2003, and for 2002, which is no action of the user. Only
    // the first three kinds may reach the delegate.
    m_agent->Control(R"({"op":"refuse","id":2012,"code":6,"type":1,"reason":"no login session"})");
    m_agent->Control(R"({"op":"refuse","id":2004,"code":6,"type":1,"reason":"not allowed by policy"})");
    m_agent->Control(R"({"op":"refuse","id":2008,"code":6,"type":1})");
    m_agent->Control(R"({"op":"refuse","id":2003,"code":6,"type":0})");
    m_agent->Control(R"({"op":"refuse","id":2002,"code":6,"type":1,"reason":"for another user"})");
    StartClient();
    ASSERT_GE(m_delegate.WaitForCall("Connected:1", 10s), 0);
    const std::size_t mark = m_delegate.Count();
    m_client->SendDisableZTNA(true);
    m_client->SendReconnectTunnel();
    m_client->SendDisableService(false, "");
    m_client->SendDisableAccelMode(true);
    m_client->SendRequestForSettings();
    // Closes the sequence. Commands are answered one at a time and in order, so once this refusal
    // has arrived the ones before it are settled, and a call that is missing then will not come
    // later.
    m_client->SendDisableZTNA(false);
    ASSERT_EQ(m_agent->WaitForCommands(sci::eDisableZTNA, 2, 10s).size(), 2u);
    ASSERT_GE(m_delegate.WaitForCall("Refused:2012,0,no login session", 5s, mark), 0);
    std::vector<std::string> refused;
    for (const auto& call : m_delegate.Calls())
        if (call.rfind("Refused:", 0) == 0) refused.push_back(call);
    // The middle field is the flag the command carried: 1 for the first 2012 and 0 for the second.
    // 2004 has no flag and gives 0. A refusal without a reason gives an empty last field.
    EXPECT_EQ(refused,
              (std::vector<std::string>{"Refused:2012,1,no login session", "Refused:2004,0,not allowed by policy",
                                        "Refused:2008,0,", "Refused:2012,0,no login session"}));
}

}  // namespace
}  // namespace veyra
