// Answer processing, the monitor's triggers on a fake clock, and the desktop checks.
#include <fstream>

#include "tests/veyra_us/tolk-comm/TolkFixture.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/tolk-comm_dsk/TolkDesktopChecks.h"

namespace veyra {
namespace {

namespace js = boost::json;

// Checks how a TolkComm client turns answers into stored configuration, a result code, log lines
// and states. Some tests pass JSON straight to ProcessTolkResponse on a client that was never
// started; others start the monitor and let it ask an emulator with scripted replies. The monitor
// waits on a fake clock, so these tests note the wait count, trigger a check, and take the next
// wait as the sign that the monitor has dealt with it. Time that matters to the monitor moves only
// when the clock is advanced. The hosts file scan is also tested on its own.
class TolkAnswerTest : public TolkFixture {
protected:
    // Creates the client without Startup, so no monitor runs and answers are processed on the
    // test's own thread.
    std::shared_ptr<TolkComm> Client() {
        m_tolk = TolkComm::Create(Environment());
        return m_tolk;
    }
};

TEST_F(TolkAnswerTest, UninstallTokenOnlyFromTheMainAnswer) {
    auto tolk = Client();
    // The second argument marks an answer with additional properties; a token in such an answer is
    // accepted but not stored.
    EXPECT_TRUE(tolk->ProcessTolkResponse(R"({"uninstallToken": ["h1", "s1"], "opMode": "PASSIVE"})", true));
    EXPECT_TRUE(m_config->uninstall.empty());
    // The main answers here carry a connect list because, with none held from before, an answer
    // without one is refused.
    EXPECT_TRUE(tolk->ProcessTolkResponse(
        R"({"uninstallToken": ["h1", "s1"], "connectList": [{"name":"a","IP":"192.0.2.1"}]})", false));
    EXPECT_EQ(m_config->uninstall, (std::vector<std::string>{"h1", "s1"}));
    // A token needs exactly two items. A wrong count is logged and leaves the stored pair as it
    // was.
    tolk->ProcessTolkResponse(R"({"uninstallToken": ["only-one"], "connectList": [{"name":"a","IP":"192.0.2.1"}]})",
                              false);
    EXPECT_EQ(m_sink.LinesContaining("vector for Uninstall Token has 1 items, it should have 2").size(), 1u);
    EXPECT_EQ(m_config->uninstall.size(), 2u);
    // An empty first item removes the stored token even though the second is filled.
    tolk->ProcessTolkResponse(R"({"uninstallToken": ["", "s2"], "connectList": [{"name":"a","IP":"192.0.2.1"}]})",
                              false);
    EXPECT_TRUE(m_config->uninstall.empty());
    tolk->ProcessTolkResponse(R"({"uninstallToken": [], "connectList": [{"name":"a","IP":"192.0.2.1"}]})", false);
    // The two deletions are the empty first item and the empty list; the one-item answer did not
    // delete.
    EXPECT_EQ(m_config->uninstallDeletes, 2);
    // Searched with their quotation marks, as they would stand in logged JSON, since texts as
    // short as h1 could turn up in a log line by chance.
    for (const char* secret : {"h1", "s1", "s2"})
        for (const auto& line : m_sink.Lines())
            EXPECT_EQ(line.find(std::string("\"") + secret + "\""), std::string::npos) << line;
}

TEST_F(TolkAnswerTest, PropertiesPortsTokensAndPassive) {
    auto tolk = Client();
    // 70000 does not fit a 16-bit port, so it is logged and dropped while 80 from the same list is
    // kept.
    ASSERT_TRUE(tolk->ProcessTolkResponse(R"({"opMode": "ACTIVE", "forwardPorts": [80, 70000], "bt": "bt-new",
        "et": "et-new", "siteID": 7, "geo": {"city": "Utrecht"}, "runSpeedtest": {"delayInSeconds": 5, "token": "st"},
        "connectList": [{"name":"a","IP":"192.0.2.1"}]})",
                                          false));
    EXPECT_EQ(tolk->GetTolkResult(), eTolkResultSuccess);
    EXPECT_EQ(m_config->forwardPorts, (std::vector<uint16_t>{80}));
    EXPECT_EQ(m_sink.LinesContaining("Received invalid port to forward:70000").size(), 1u);
    EXPECT_EQ(m_config->bearerToken, "bt-new");
    // The enrollment token is converted before it is stored, which the added prefix makes visible.
    EXPECT_EQ(m_config->settings.at("enrollmentToken"), "plain-et-new");
    // The number 7 is kept as text among the cloud properties. The two tokens have their own
    // places and must not appear there as well.
    EXPECT_EQ(m_config->cloud.at("siteID"), "7");
    EXPECT_EQ(m_config->cloud.count("bt"), 0u);
    EXPECT_EQ(m_config->cloud.count("et"), 0u);
    ASSERT_TRUE(m_config->geo);
    EXPECT_EQ(m_config->geo->city, "Utrecht");
    ASSERT_TRUE(m_config->speedtest);
    EXPECT_EQ(m_config->speedtest->value, 5u);
    EXPECT_FALSE(m_sink.LinesContaining("om:ACTIVE").empty());
    // The speed-test token is looked for with its quotation marks because the bare letters occur
    // inside many ordinary words.
    for (const char* secret : {"bt-new", "et-new", "\"st\""})
        EXPECT_TRUE(m_sink.LinesContaining(secret).empty()) << secret;

    // Passive: the stored list stays, the result says passive; lower case is not passive.
    tolk->HandleConsoleUserNotification({1000, "alice", ""});
    ASSERT_TRUE(
        tolk->ProcessTolkResponse(R"({"opMode": "PASSIVE", "connectList": [{"name":"b","IP":"192.0.2.2"}]})", false));
    EXPECT_EQ(tolk->GetTolkResult(), eTolkResultPassive);
    // Still the entry of the first answer: the list with b came in a passive answer and was not
    // taken over.
    EXPECT_EQ(m_config->current.at(0).name, "a");
    EXPECT_EQ(m_peers->Count("auth connector logon"), 1);
    ASSERT_TRUE(
        tolk->ProcessTolkResponse(R"({"opMode": "passive", "connectList": [{"name":"b","IP":"192.0.2.2"}]})", false));
    EXPECT_EQ(tolk->GetTolkResult(), eTolkResultSuccess);

    // Additional properties merge and leave the result alone.
    tolk->SetTolkResult(eTolkResultFailed);
    ASSERT_TRUE(tolk->ProcessTolkResponse(R"({"extra": "x"})", true));
    EXPECT_EQ(m_config->cloud.at("extra"), "x");
    // Kept from the last main answer, which shows that additional properties are added to the
    // stored ones and do not replace the whole set.
    EXPECT_EQ(m_config->cloud.at("opMode"), "passive");
    EXPECT_EQ(tolk->GetTolkResult(), eTolkResultFailed);
    EXPECT_FALSE(tolk->ProcessTolkResponse("not json", false));
}

TEST_F(TolkAnswerTest, DisabledAgents) {
    auto tolk = Client();
    const auto soon = std::chrono::system_clock::now() + std::chrono::hours(1);
    // Cut to whole seconds, since the text sent has no fraction; the time read back is compared in
    // the same unit.
    const std::time_t t = std::chrono::system_clock::to_time_t(soon);
    std::tm utc{};
    // Broken down as UTC because the text ends in Z; local time would shift the end by the zone's
    // offset.
    gmtime_r(&t, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // Accepted without a connect list: a disabled agent's answer is not followed as far as the
    // list.
    ASSERT_TRUE(tolk->ProcessTolkResponse(std::string(R"({"disabledAgents": {"MACHINE-1": ")") + when + "\"}}", false));
    EXPECT_EQ(tolk->GetTolkResult(), eTolkResultSuccess);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(tolk->GetDisabledUntil()), t);
    EXPECT_FALSE(tolk->GetDisabledUntilText().empty());
    EXPECT_TRUE(m_config->current.empty());  // stopped early
    // An end in the past does not disable. It also clears the hour set by the answer before,
    // leaving the default time point that stands for not disabled.
    ASSERT_TRUE(tolk->ProcessTolkResponse(R"({"disabledAgents": {"machine-1": "2001-01-01T00:00:00Z"},
        "connectList": [{"name":"a","IP":"192.0.2.1"}]})",
                                          false));
    EXPECT_EQ(tolk->GetDisabledUntil(), std::chrono::system_clock::time_point{});
}

TEST_F(TolkAnswerTest, AnswerWithoutListFallsBackOrReportsNoList) {
    auto tolk = Client();
    // Nothing is held from an earlier answer yet, so there is no list to fall back on and the
    // answer is refused.
    EXPECT_FALSE(tolk->ProcessTolkResponse(R"({"opMode": "ACTIVE"})", false));
    EXPECT_EQ(tolk->GetTolkResult(), eTolkResultNoConnectList);
    EXPECT_TRUE(tolk->ProcessTolkResponse(R"({"connectList": [{"name":"a","IP":"192.0.2.1"}]})", false));
    // Now the previous list in memory stands in.
    EXPECT_TRUE(tolk->ProcessTolkResponse(R"({"connectList": []})", false));
    EXPECT_EQ(m_config->current.at(0).name, "a");
}

TEST_F(TolkFixture, MonitorWaitFollowsTheRequestTimeout) {
    // The wait is the request timeout, kept within 3 to 10 seconds, plus one: 0 gives 3 + 1 = 4, 9
    // gives 10, and 100 gives 10 + 1 = 11.
    for (auto [setting, wait] :
         std::vector<std::pair<uint32_t, int>>{{0, 4}, {3, 4}, {4, 5}, {9, 10}, {10, 11}, {100, 11}})
        EXPECT_EQ(TolkComm::MonitorWait(setting), std::chrono::seconds(wait)) << setting;
    // 0 is raised to 1 and 25 is cut to 10.
    EXPECT_EQ(TolkComm::FailureLimit(0), 1u);
    EXPECT_EQ(TolkComm::FailureLimit(25), 10u);
    // Set before the start so that the monitor's first wait already follows it: 9 + 1 = 10
    // seconds.
    m_config->Set("tolkRequestTimeout", "9");
    Start();
    EXPECT_EQ(m_clock->LastWait(), std::chrono::seconds(10));
}

TEST_F(TolkFixture, ConsoleUserGate) {
    m_emulator->SetRoute("v1", js::array{test::Answer(200, Body("dp-1", "192.0.2.1"))});
    m_tolk = TolkComm::Create(Environment());
    m_tolk->Startup();
    // The monitor has reached its first wait, so the request below meets a running monitor and not
    // one still starting.
    ASSERT_TRUE(m_clock->WaitForWaits(1));
    // Nobody at the console: the pass is skipped, whatever triggered it.
    m_tolk->RequestTolkCheck();
    // The second wait begins after the pass is over, so its result can be read without a race.
    ASSERT_TRUE(m_clock->WaitForWaits(2));
    EXPECT_EQ(m_tolk->GetTolkResult(), eTolkResultNoConsoleUser);
    EXPECT_TRUE(HasState(1, "No user logged on at physical console"));
    // The return value tells whether the console user changed: an empty user after none is no
    // change, alice is one, and alice again is not.
    EXPECT_FALSE(m_tolk->HandleConsoleUserNotification({}));
    EXPECT_TRUE(m_tolk->HandleConsoleUserNotification({1000, "alice", ""}));
    EXPECT_FALSE(m_tolk->HandleConsoleUserNotification({1000, "alice", ""}));
    ASSERT_EQ(Lookup(), eTolkResultSuccess);
    EXPECT_TRUE(DiagnosticHas("User alice has logged in - continuing Tolk"));
    // One request in all, so the pass skipped earlier never reached the emulator.
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(TolkFixture, AssignedUserOrManyUsersOpenTheGate) {
    m_emulator->SetRoute("v1", js::array{test::Answer(200, Body("dp-1", "192.0.2.1"))});
    // With this setting the gate is open although no console user has been announced.
    m_config->Set("multipleConcurrentUsers", "true");
    m_tolk = TolkComm::Create(Environment());
    m_tolk->Startup();
    ASSERT_TRUE(m_clock->WaitForWaits(1));
    ASSERT_EQ(Lookup(), eTolkResultSuccess);
}

TEST_F(TolkFixture, ForcedAndTimedTriggers) {
    m_emulator->SetRoute("v1", js::array{test::Answer(200, Body("dp-1", "192.0.2.1"))});
    Start();
    ASSERT_EQ(Lookup(), eTolkResultSuccess);
    ASSERT_EQ(Requests().size(), 1u);
    // A second request before the monitor ran changes nothing.
    // A forced request 2 s after the last lookup is held until the end of its hold.
    m_clock->Advance(2);
    // Read before the request; read later, it could already include the wait the test is looking
    // for.
    size_t waits = m_clock->WaitCount();
    m_tolk->RequestTolkCheck();
    m_tolk->RequestTolkCheck();
    EXPECT_EQ(m_sink.LinesContaining("A Tolk check has already been requested").size(), 1u);
    ASSERT_TRUE(m_clock->WaitForWaits(waits + 1));
    EXPECT_EQ(m_sink.LinesContaining("Ignoring repeated forced Tolk check (recently requested 2 seconds ago)").size(),
              1u);
    EXPECT_EQ(m_tolk->GetTolkResult(), eTolkResultRequested);
    ASSERT_EQ(TimedPass(), eTolkResultSuccess);
    // The first lookup and the held one: the doubled request led to a single lookup.
    EXPECT_EQ(Requests().size(), 2u);
    // Timed passes after a success do nothing.
    ASSERT_EQ(TimedPass(), eTolkResultSuccess);
    EXPECT_EQ(Requests().size(), 2u);
    EXPECT_FALSE(m_sink.LinesContaining("TolkMonitorFunc: Ignoring monitor check").empty());
    // Shutdown imminent: requests are refused.
    m_tolk->SetShutdownImminent();
    m_tolk->RequestTolkCheck();
    EXPECT_EQ(m_sink.LinesContaining("RequestTolkCheck called with shutdown imminent").size(), 1u);
}

// A forced request 1 to 3 s after the previous lookup is a repetition: it is held until 4 s after
// that lookup and made then (the result "requested" meanwhile), not at the monitor's next timed
// pass seconds later. One in the same second, or 4 s after, is made at once. One lookup each.
TEST_F(TolkFixture, AHeldRepetitionIsMadeWhenItsHoldEnds) {
    m_emulator->SetRoute("v1", js::array{test::Answer(200, Body("dp-1", "192.0.2.1"))});
    Start();
    struct Case {
        int64_t after;  // seconds from the lookup to the forced request
        bool held;
    } cases[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, false}};
    // Number of requests expected at the emulator so far. Each case adds two, its own starting
    // lookup and the one that was forced.
    size_t lookups = 0;
    for (const auto& c : cases) {
        const std::string name = "a request " + std::to_string(c.after) + " s after the lookup";
        ASSERT_EQ(Lookup(), eTolkResultSuccess) << name;
        ASSERT_EQ(Requests().size(), ++lookups) << name;
        m_clock->Advance(c.after);
        const size_t waits = m_clock->WaitCount();
        // The log keeps the lines of earlier cases, so a case that is not held compares with this
        // count. A held case can expect exactly one line, as its text names its own number of
        // seconds.
        const size_t heldBefore = m_sink.LinesContaining("Ignoring repeated forced Tolk check").size();
        m_tolk->RequestTolkCheck();
        ASSERT_TRUE(m_clock->WaitForWaits(waits + 1)) << name;
        if (c.held) {
            EXPECT_EQ(m_sink
                          .LinesContaining("Ignoring repeated forced Tolk check (recently requested " +
                                           std::to_string(c.after) + " seconds ago)")
                          .size(),
                      1u)
                << name;
            EXPECT_EQ(m_tolk->GetTolkResult(), eTolkResultRequested) << name;
            EXPECT_EQ(Requests().size(), lookups) << name;
            // The monitor waits for the end of the hold, not for its timed pass.
            EXPECT_EQ(m_clock->LastWait(), std::chrono::seconds(4 - c.after)) << name;
            // Exactly the rest of the hold: a request after 1 s needs 3 more. The first new wait
            // was the hold itself; the second shows that the monitor has gone past it.
            m_clock->Advance(4 - c.after);
            ASSERT_TRUE(m_clock->WaitForWaits(waits + 2, std::chrono::seconds(5))) << name;
        } else {
            EXPECT_EQ(m_sink.LinesContaining("Ignoring repeated forced Tolk check").size(), heldBefore) << name;
        }
        EXPECT_EQ(WaitForResult(), eTolkResultSuccess) << name;
        EXPECT_EQ(Requests().size(), ++lookups) << name;
        // The next timed pass makes none.
        ASSERT_EQ(TimedPass(), eTolkResultSuccess) << name;
        EXPECT_EQ(Requests().size(), lookups) << name;
        // Moves beyond the 4-second hold, so the starting lookup of the next case is not taken for
        // a repetition.
        m_clock->Advance(10);
    }
}

// The connection manager is told of a lookup's end once its result and error are final (it reads
// them at once then), whatever the outcome; a lookup cancelled for the next one tells nothing.
TEST_F(TolkFixture, TheEndOfALookupIsToldOnceItsResultIsFinal) {
    // Replies are used in order: a success, a server error, a slow answer to be cancelled, and the
    // answer to the request that cancels it.
    m_emulator->SetRoute("v1",
                         js::array{test::Answer(200, Body("dp-1", "192.0.2.1")), test::Answer(500, js::object{}),
                                   js::object{{"delay", 3}, {"status", 200}, {"bodyJson", Body("a", "192.0.2.3")}},
                                   test::Answer(200, Body("b", "192.0.2.2"))});
    std::vector<std::string> seen;
    std::mutex seenMutex;
    // Reads result and error at the moment of the call, so a notification sent too early would
    // record a value that is not final. The client is asked before the lock is taken, and the lock
    // guards only the list shared with the test.
    m_peers->onLookupSettled = [&] {
        const std::string what =
            std::to_string(m_tolk->GetTolkResult()) + (m_tolk->GetLastError().failed() ? " failed" : " ok");
        std::lock_guard lock(seenMutex);
        seen.push_back(what);
    };
    const auto Seen = [&] {
        std::lock_guard lock(seenMutex);
        return seen;
    };
    // The end is told just after the result is final: what was told once `count` ends are (or 10 s).
    const auto SeenOnce = [&](size_t count) {
        for (int i = 0; i < 2000 && Seen().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Seen();
    };
    Start();
    ASSERT_EQ(Lookup(), eTolkResultSuccess);
    // 9 is the numeric value of the success result; the 7 further down is that of the failed one.
    EXPECT_EQ(SeenOnce(1), std::vector<std::string>{"9 ok"});
    m_clock->Advance(10);
    ASSERT_EQ(Lookup(), eTolkResultFailed);
    EXPECT_EQ(SeenOnce(2), (std::vector<std::string>{"9 ok", "7 failed"}));
    // A slow lookup, cancelled by the next request.
    m_clock->Advance(10);
    const size_t waits = m_clock->WaitCount();
    m_tolk->RequestTolkCheck();
    ASSERT_TRUE(m_clock->WaitForWaits(waits + 1));
    // Waits in real time until the emulator has the third request, so that the next one cancels a
    // lookup under way and not one that has yet to be sent.
    for (int i = 0; i < 2000 && Requests().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(Requests().size(), 3u);
    m_tolk->RequestTolkCheck();
    ASSERT_TRUE(WaitForResultValue(eTolkResultSuccess));
    // Four requests but three ends: the cancelled lookup adds no entry between the failure and the
    // last success.
    EXPECT_EQ(SeenOnce(3), (std::vector<std::string>{"9 ok", "7 failed", "9 ok"}));
    EXPECT_EQ(m_config->current.at(0).name, "b");
}

TEST_F(TolkFixture, RequestDuringALookupCancelsIt) {
    m_emulator->SetRoute("v1",
                         js::array{js::object{{"delay", 3}, {"status", 200}, {"bodyJson", Body("a", "192.0.2.1")}},
                                   test::Answer(200, Body("b", "192.0.2.2"))});
    Start();
    const size_t waits = m_clock->WaitCount();
    m_tolk->RequestTolkCheck();
    ASSERT_TRUE(m_clock->WaitForWaits(waits + 1));
    // The monitor is already waiting again while the result is in progress, so a slow lookup does
    // not block it from taking the next request.
    EXPECT_EQ(m_tolk->GetTolkResult(), eTolkResultInProgress);
    for (int i = 0; i < 2000 && Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(Requests().size(), 1u);  // the slow answer is on its way
    // The fake clock has not moved since the first request, so this one is not held as a
    // repetition and cancels at once.
    m_tolk->RequestTolkCheck();
    ASSERT_TRUE(WaitForResultValue(eTolkResultSuccess));
    EXPECT_EQ(m_sink.LinesContaining("About to cancel existing Tolk request").size(), 1u);
    // The list comes from the second answer; the slow one with a must not be stored, however late
    // it arrives.
    EXPECT_EQ(m_config->current.at(0).name, "b");
}

TEST_F(TolkFixture, HostsFileTampering) {
    m_emulator->SetRoute("v1", js::array{test::Answer(200, Body("dp-1", "192.0.2.1"))});
    // The second line points the emulator's own host name at another address, which is what the
    // check looks for.
    test::WriteFileText(m_dir / "hosts", "127.0.0.1 localhost\n10.9.9.9 " + m_emulator->Host() + " # redirect\n");
    Start();
    m_tolk->RequestTolkCheck();
    // Read straight after the call, without waiting for the monitor: the hosts file is checked
    // within the request itself.
    EXPECT_EQ(m_tolk->GetTolkResult(), eTolkResultFailed);
    EXPECT_EQ(m_tolk->GetLastError(), util::MakeErrorCode(util::eHostFileTampering));
    EXPECT_TRUE(DiagnosticHas("Host file line 2 contains a suspicious entry"));
    // While the error stands, the timer does not retry.
    TimedPass();
    EXPECT_TRUE(Requests().empty());
    // Without tamper protection the lookup goes ahead with a warning.
    m_config->Set("tamperProtection", "false");
    ASSERT_EQ(Lookup(), eTolkResultSuccess);
    EXPECT_TRUE(HasState(2, "Host file tampering detected"));
}

TEST(HostsFileScan, MatchesLiveEntriesOnly) {
    test::TempDir dir;
    const std::string path = dir / "hosts";
    // 8 + 5000 characters stand before the host name, which puts it beyond the part of a line that
    // is examined.
    const std::string longLine = "1.2.3.4 " + std::string(5000, 'x') + " tolk.example.com";
    test::WriteFileText(path,
                        "# 1.2.3.4 tolk.example.com\n"
                        "1.2.3.4 TOLK.EXAMPLE.COM\n"
                        "1.2.3.4 other # tolk.example.com\n" +
                            longLine + "\n" + "1.2.3.4 " + std::string(4060, 'y') +
                            " tolk.example.com\n"
                            "5.6.7.8 tolk.example.com # pinned\n"
                            "9.9.9.9 tolk.example.com");
    std::vector<HostsFileMatch> matches;
    EXPECT_EQ(GetMatchingLinesInHostsFile_dsk(path, "tolk.example.com", matches), 4u);
    ASSERT_EQ(matches.size(), 4u);
    // The host name is in capitals here, so the comparison ignores case.
    EXPECT_EQ(matches[0].lineNumber, 2);
    // Line 4 names the host only after its first 4095 characters; the scan goes on past it.
    EXPECT_EQ(matches[1].lineNumber, 5);
    // A comment after the host name does not hide the entry.
    EXPECT_EQ(matches[2].lineNumber, 6);
    EXPECT_EQ(matches[3].lineNumber, 7);  // last line without a line end
    matches.clear();
    // A file that cannot be found counts as having no matches, just like the empty one below.
    EXPECT_EQ(GetMatchingLinesInHostsFile_dsk(dir / "missing", "tolk.example.com", matches), 0u);
    test::WriteFileText(path, "");
    EXPECT_EQ(GetMatchingLinesInHostsFile_dsk(path, "tolk.example.com", matches), 0u);
}

TEST_F(TolkAnswerTest, InterceptCertificateStatus) {
    m_peers->certPresent = false;
    auto tolk = Client();
    std::vector<TolkState> states;
    tolk->AddInterceptCertStatus_dsk(states);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].type, 2u);
    EXPECT_EQ(states[0].text, "Veyr SSL intercept certificate was NOT found");
    m_peers->certPresent = true;
    // A new client is created after the switch, so the check does not depend on anything the first
    // one may have remembered.
    auto present = TolkComm::Create(Environment());
    states.clear();
    present->AddInterceptCertStatus_dsk(states);
    // Only a missing certificate is reported; a present one adds no state.
    EXPECT_TRUE(states.empty());
}

}  // namespace
}  // namespace veyra
