// Signals, the termination decision and the uninstall handshake, against recording hooks.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "status_app/AppLifecycle.h"

namespace veyra::statusapp {
namespace {

// Stands in for the application around AppLifecycle: each action is appended to events in the
// order it happens, and the flags supply the answers to its questions. The hooks read the flags
// when they are called, so a test can change one after the AppLifecycle is built. They also
// capture this, so the recorder must outlive the AppLifecycle and must not move.
struct Recorder {
    std::vector<std::string> lines;
    std::vector<std::string> events;
    bool une = false;
    bool real = true;
    bool canDeactivate = true;
    bool answerWrites = true;
    // Holds the completion callback of stopTunnels until the test calls it, which separates asking
    // for the stop from its end.
    std::function<void()> pendingTunnelStop;

    LifecycleHooks Hooks() {
        LifecycleHooks h;
        h.log = [this](int, const char*, const std::string& m) { lines.push_back(m); };
        h.allowExtensionUnload = [this] { return une; };
        // Only notes the request. Nothing calls back into AppLifecycle from here, so the tests ask
        // ShouldTerminate() themselves.
        h.requestTerminate = [this] { events.push_back("terminate?"); };
        h.closeAuthWindow = [this] { events.push_back("close auth"); };
        h.stopObservers = [this] { events.push_back("observers stopped"); };
        h.stopTunnels = [this](std::function<void()> done) {
            events.push_back("stop proxy, stop vpn");
            pendingTunnelStop = std::move(done);
        };
        h.replyTerminateLater = [this] { events.push_back("reply terminate"); };
        h.uninstallRequestIsReal = [this] { return real; };
        h.submitDeactivation = [this] {
            events.push_back("deactivate");
            return canDeactivate;
        };
        h.writeUninstallAnswer = [this](const std::string& line) {
            events.push_back("answer " + line);
            return answerWrites;
        };
        return h;
    }
    // Matches a complete log line at any position, not a part of one.
    bool Logged(const std::string& text) const { return std::find(lines.begin(), lines.end(), text) != lines.end(); }
};

TEST(TerminationDecision, StopRequestNeedsUneAndStopsTheTunnelsBeforeExit) {
    Recorder r;
    AppLifecycle app(r.Hooks());
    app.OnStopSignal();
    EXPECT_TRUE(r.Logged("Not honoring stop request - no UNE"));
    // The refused request leaves no trace in the decision: an ordinary termination still goes
    // through at once.
    EXPECT_EQ(app.ShouldTerminate(), TerminateReply::eTerminateNow);

    r.une = true;
    app.OnStopSignal();
    EXPECT_TRUE(app.StopRequested());
    EXPECT_EQ(app.ShouldTerminate(), TerminateReply::eTerminateLater);
    // Stops the test here if no callback was stored, because calling an empty std::function
    // throws.
    ASSERT_TRUE(r.pendingTunnelStop);
    r.pendingTunnelStop();
    EXPECT_EQ(r.events.back(), "reply terminate");
    EXPECT_TRUE(r.Logged("Proxy and VPN tunnels are stopped"));
}

TEST(TerminationDecision, StopRequestTakesPrecedenceOverAnUninstall) {
    Recorder r;
    r.une = true;
    AppLifecycle app(r.Hooks());
    app.OnUninstallSignal();
    app.OnHangupSignal();
    EXPECT_EQ(app.ShouldTerminate(), TerminateReply::eTerminateCancel);  // deactivation submitted
    // The stop arrives while the deactivation is still without a result. The next decision changes
    // from cancel to later, which means that the tunnels are stopped first.
    app.OnStopSignal();
    EXPECT_EQ(app.ShouldTerminate(), TerminateReply::eTerminateLater);
    // rfind with position 0 is a prefix test, so no event may begin with "answer": the uninstall
    // has reported no outcome.
    for (const auto& e : r.events) EXPECT_EQ(e.rfind("answer", 0), std::string::npos);
}

TEST(UninstallHandshake, FullSuccessWritesOneLineAndThenExits) {
    Recorder r;
    AppLifecycle app(r.Hooks());
    // The handshake takes two signals and a termination question: uninstall gives
    // uninstallRequested, hangup gives uninstallStarted, and the first ShouldTerminate() submits
    // the deactivation and gives uninstallInProgress. A repeated uninstall signal is only logged.
    app.OnUninstallSignal();
    EXPECT_EQ(app.State(), UninstallState::uninstallRequested);
    app.OnUninstallSignal();
    EXPECT_TRUE(r.Logged("Already uninstalling: uninstallRequested"));
    app.OnHangupSignal();
    EXPECT_EQ(app.State(), UninstallState::uninstallStarted);
    EXPECT_EQ(app.ShouldTerminate(), TerminateReply::eTerminateCancel);
    EXPECT_EQ(app.State(), UninstallState::uninstallInProgress);
    // Until the deactivation reports back, every further termination question is cancelled, so the
    // process stays alive to write the answer.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(app.ShouldTerminate(), TerminateReply::eTerminateCancel);
    app.OnDeactivationFinished();
    EXPECT_EQ(app.State(), UninstallState::uninstallCompleted);
    EXPECT_EQ(r.events.back(), "answer Success\n");
    EXPECT_EQ(app.ShouldTerminate(), TerminateReply::eTerminateNow);
    EXPECT_TRUE(r.Logged("Uninstall completed - exiting now"));
}

TEST(UninstallHandshake, OutcomesAndRetry) {
    struct Case {
        bool notFound;
        UninstallState state;
        const char* answer;
    };
    // Both cases pass the same error text, so the flag alone decides: with notFound true the
    // uninstall counts as completed and answers Success, with false it counts as failed and
    // answers Failed.
    for (const Case& c : {Case{true, UninstallState::uninstallCompleted, "answer Success: not found\n"},
                          Case{false, UninstallState::uninstallFailed, "answer Failed: not found\n"}}) {
        Recorder r;
        AppLifecycle app(r.Hooks());
        app.OnUninstallSignal();
        app.OnHangupSignal();
        (void)app.ShouldTerminate();
        app.OnDeactivationFailed(c.notFound, "not found");
        EXPECT_EQ(app.State(), c.state);
        EXPECT_EQ(r.events.back(), c.answer);
    }
    Recorder r;
    AppLifecycle app(r.Hooks());
    app.OnUninstallSignal();
    app.OnHangupSignal();
    (void)app.ShouldTerminate();
    app.OnDeactivationFailed(false, "busy");
    // A failed uninstall is not final: the same signal that is ignored during a running uninstall
    // starts the handshake from its first state again.
    app.OnUninstallSignal();
    EXPECT_TRUE(r.Logged("Retrying failed uninstall"));
    EXPECT_EQ(app.State(), UninstallState::uninstallRequested);
}

TEST(UninstallHandshake, SignalsWithoutTheToolsPipeStartNothing) {
    Recorder r;
    r.real = false;
    AppLifecycle app(r.Hooks());
    app.OnUninstallSignal();
    // No uninstall state is set at all, so the hangup that follows has no handshake to continue
    // and is merely logged.
    EXPECT_FALSE(app.State());
    app.OnHangupSignal();
    EXPECT_TRUE(r.Logged("Received Hangup request"));
    EXPECT_EQ(app.ShouldTerminate(), TerminateReply::eTerminateNow);
    for (const auto& e : r.events) EXPECT_NE(e, "deactivate");
}

TEST(UninstallHandshake, NoDeactivationPossibleOrAnswerUnwritable) {
    Recorder r;
    r.canDeactivate = false;
    AppLifecycle app(r.Hooks());
    app.OnUninstallSignal();
    app.OnHangupSignal();
    // When the deactivation cannot be submitted there is no result to wait for, so the same call
    // that tried it allows the exit.
    EXPECT_EQ(app.ShouldTerminate(), TerminateReply::eTerminateNow);
    EXPECT_TRUE(r.Logged("Could not create deactivation request - exiting now"));

    Recorder w;
    w.answerWrites = false;
    AppLifecycle app2(w.Hooks());
    app2.OnUninstallSignal();
    app2.OnHangupSignal();
    (void)app2.ShouldTerminate();
    app2.OnDeactivationFinished();
    // After a written answer, that answer is the last event, as in the full success case. Here the
    // write fails and a termination request follows it, so the application does not wait for a
    // reader that is gone.
    EXPECT_EQ(w.events.back(), "terminate?");
    EXPECT_EQ(app2.ShouldTerminate(), TerminateReply::eTerminateNow);
}

}  // namespace
}  // namespace veyra::statusapp
