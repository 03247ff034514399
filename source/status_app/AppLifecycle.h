#pragma once
// The status application's signal work, its termination decision and the uninstall handshake with
// the root uninstall tool. Everything runs on the main thread; the hooks are the program's.

#include <functional>
#include <optional>
#include <string>

#include "status_app/AppLog.h"

namespace veyra::statusapp {

enum class UninstallState {
    uninstallRequested,
    uninstallStarted,
    uninstallInProgress,
    uninstallCompleted,
    uninstallFailed
};
const char* UninstallStateName(UninstallState state);

enum class TerminateReply { eTerminateNow, eTerminateLater, eTerminateCancel };

struct LifecycleHooks {
    AppLog log;
    std::function<bool()> allowExtensionUnload;  // the preference "UNE" is exactly "true"
    std::function<void()> requestTerminate;      // asks the application to terminate (decision below)
    std::function<void()> closeAuthWindow;
    std::function<void()> stopObservers;                          // status observers and path monitor
    std::function<void(std::function<void()> done)> stopTunnels;  // proxy, then tunnel; done in every outcome
    std::function<void()> replyTerminateLater;                    // answers a pending "later" with exit
    // Whether the uninstall tool's pipe for this user is a real request (see UninstallPipe).
    std::function<bool()> uninstallRequestIsReal;
    // Submits the deactivation; false when it cannot be made. The outcome comes back through
    // OnDeactivationFinished / OnDeactivationFailed.
    std::function<bool()> submitDeactivation;
    // Writes the one-line answer; false when it could not be written.
    std::function<bool(const std::string& line)> writeUninstallAnswer;
};

class AppLifecycle {
public:
    explicit AppLifecycle(LifecycleHooks hooks);

    void OnShutdownSignal();   // SIGTERM
    void OnStopSignal();       // SIGQUIT
    void OnUninstallSignal();  // SIGUSR1
    void OnHangupSignal();     // SIGHUP

    TerminateReply ShouldTerminate();

    void OnDeactivationFinished();
    // notFound: the extension was never active.
    void OnDeactivationFailed(bool notFound, const std::string& description);

    std::optional<UninstallState> State() const { return uninstallState_; }
    bool StopRequested() const { return stopRequested_; }

private:
    void Info(const char* function, const std::string& message) const;
    void SendAnswer(const std::string& text);

    LifecycleHooks hooks_;
    std::optional<UninstallState> uninstallState_;
    bool stopRequested_ = false;
};

}  // namespace veyra::statusapp
