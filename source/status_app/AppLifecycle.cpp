/*
 * Decides whether the application may exit, on a plain shutdown, a stop request or an uninstall.
 * Signal handlers record what was asked and some request termination; ShouldTerminate then answers
 * from the stop flag and the uninstall state. An uninstall needs the uninstall signal followed by
 * a hangup, after which ShouldTerminate submits the deactivation and cancels the exit. The
 * deactivation callbacks record the outcome and send the answer.
 */
#include "status_app/AppLifecycle.h"

#include "logging/TraceLog.h"

namespace veyra::statusapp {

using logging::eLogError;
using logging::eLogInfo;

const char* UninstallStateName(UninstallState state) {
    switch (state) {
        case UninstallState::uninstallRequested:
            return "uninstallRequested";
        case UninstallState::uninstallStarted:
            return "uninstallStarted";
        case UninstallState::uninstallInProgress:
            return "uninstallInProgress";
        case UninstallState::uninstallCompleted:
            return "uninstallCompleted";
        case UninstallState::uninstallFailed:
            return "uninstallFailed";
    }
    return "unknown";
}

// The hooks that are called without a check, such as requestTerminate, stopTunnels and
// writeUninstallAnswer, have to be set; those tested before use may be empty.
AppLifecycle::AppLifecycle(LifecycleHooks hooks) : hooks_(std::move(hooks)) {}

void AppLifecycle::Info(const char* function, const std::string& message) const {
    if (hooks_.log) hooks_.log(eLogInfo, function, message);
}

void AppLifecycle::OnShutdownSignal() {
    Info("handleShutdownSignal", "Received Shutdown request");
    hooks_.requestTerminate();
}

void AppLifecycle::OnStopSignal() {
    Info("handleStopSignal", "Received stop request");
    if (!hooks_.allowExtensionUnload()) {
        Info("handleStopSignal", "Not honoring stop request - no UNE");
        return;
    }
    // Only noted here: the tunnels are stopped when a later termination request reaches
    // ShouldTerminate.
    stopRequested_ = true;
}

void AppLifecycle::OnUninstallSignal() {
    Info("handleUninstallSignal", "Received uninstall request");
    if (uninstallState_ == UninstallState::uninstallFailed) {
        Info("handleUninstallSignal", "Retrying failed uninstall");
        // Back to the first step, so that the next hangup starts a new deactivation.
        uninstallState_ = UninstallState::uninstallRequested;
        return;
    }
    if (uninstallState_) {
        Info("handleUninstallSignal", std::string("Already uninstalling: ") + UninstallStateName(*uninstallState_));
        return;
    }
    // Any process of this user can send the signal; only the uninstall tool can make the pipe.
    if (hooks_.uninstallRequestIsReal && !hooks_.uninstallRequestIsReal()) {
        Info("handleUninstallSignal", "No uninstall pipe from the uninstall tool - ignoring uninstall request");
        return;
    }
    uninstallState_ = UninstallState::uninstallRequested;
    if (hooks_.closeAuthWindow) hooks_.closeAuthWindow();
}

void AppLifecycle::OnHangupSignal() {
    if (uninstallState_ == UninstallState::uninstallRequested) {
        Info("handleHangupSignal", "Starting uninstall of system extension");
        // Has to precede the termination request below, because ShouldTerminate submits the
        // deactivation only in this state. A hangup in any other state leaves the state alone, so
        // during a running uninstall the exit is still cancelled.
        uninstallState_ = UninstallState::uninstallStarted;
    } else {
        Info("handleHangupSignal", "Received Hangup request");
    }
    hooks_.requestTerminate();
}

TerminateReply AppLifecycle::ShouldTerminate() {
    static constexpr const char* kFn = "applicationShouldTerminate(_:)";
    Info(kFn, "Starting applicationShouldTerminate");
    // Runs on each termination request, including those that end up cancelled, so the hook has to
    // bear repeated calls.
    if (hooks_.stopObservers) hooks_.stopObservers();
    // A stop request is looked at before the uninstall state, so with both pending the tunnels are
    // stopped and no deactivation is submitted.
    if (stopRequested_) {
        Info(kFn, "Shutting down proxy and VPN");
        // The callback holds a plain pointer to this object, which must therefore outlive the
        // stopping of the tunnels. The exit stays pending until it runs and sends the reply.
        hooks_.stopTunnels([this] {
            Info(kFn, "Proxy and VPN tunnels are stopped");
            hooks_.replyTerminateLater();
        });
        return TerminateReply::eTerminateLater;
    }
    if (!uninstallState_) return TerminateReply::eTerminateNow;
    switch (*uninstallState_) {
        case UninstallState::uninstallRequested:
            Info(kFn, "Uninstall not started - exiting now");
            return TerminateReply::eTerminateNow;
        case UninstallState::uninstallStarted:
            Info(kFn, "Triggering uninstall");
            // Changed before submitting, so a further termination request meanwhile is cancelled
            // and does not submit a second deactivation.
            uninstallState_ = UninstallState::uninstallInProgress;
            Info(kFn, "Uninstalling system extension");
            if (!hooks_.submitDeactivation()) {
                Info(kFn, "Could not create deactivation request - exiting now");
                return TerminateReply::eTerminateNow;
            }
            Info(kFn, "Submitted deactivation request");
            // The process has to stay alive to receive the result of the deactivation.
            return TerminateReply::eTerminateCancel;
        case UninstallState::uninstallInProgress:
            Info(kFn, "Uninstall still in progress");
            return TerminateReply::eTerminateCancel;
        case UninstallState::uninstallCompleted:
            Info(kFn, "Uninstall completed - exiting now");
            return TerminateReply::eTerminateNow;
        case UninstallState::uninstallFailed:
            Info(kFn, "Uninstall previously failed - exiting now");
            return TerminateReply::eTerminateNow;
    }
    return TerminateReply::eTerminateNow;
}

void AppLifecycle::SendAnswer(const std::string& text) {
    // The newline ends the answer. If it cannot be written, the application asks for its own
    // termination.
    if (!hooks_.writeUninstallAnswer(text + "\n")) hooks_.requestTerminate();
}

void AppLifecycle::OnDeactivationFinished() {
    if (hooks_.log) hooks_.log(eLogError, "request(_:didFinishWithResult:)", "Extension finished deactivating");
    // Set before the answer is sent: if that fails, termination is requested, and a state still in
    // progress would cancel the exit.
    uninstallState_ = UninstallState::uninstallCompleted;
    SendAnswer("Success");
}

void AppLifecycle::OnDeactivationFailed(bool notFound, const std::string& description) {
    static constexpr const char* kFn = "request(_:didFailWithError:)";
    if (notFound) {
        if (hooks_.log) hooks_.log(eLogError, kFn, "Extension was never loaded");
        // An extension that was never loaded leaves nothing to remove, so this counts as a
        // completed uninstall and the answer begins with "Success".
        uninstallState_ = UninstallState::uninstallCompleted;
        SendAnswer("Success: " + description);
        return;
    }
    if (hooks_.log)
        hooks_.log(eLogError, kFn, "Extension failed deactivating - failing uninstall: deactivation request");
    // In this state a termination request lets the application exit, and a new uninstall signal
    // starts another try.
    uninstallState_ = UninstallState::uninstallFailed;
    SendAnswer("Failed: " + description);
}

}  // namespace veyra::statusapp
