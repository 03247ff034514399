#pragma once
// The signal thread of the orchestrator. The handled signals (SIGUSR1, SIGUSR2, SIGQUIT, SIGTERM,
// SIGINT) are blocked on every thread of the service, and this thread alone takes them with sigwait;
// the process handler installed for them only forwards a signal that reaches a thread which does
// not block it.

#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

namespace veyra {

class SignalHandler {
public:
    // Ignores SIGPIPE, sets SIGCHLD to its default action (children are waited for), installs the
    // process handler, blocks the handled signals on the calling thread and starts the signal thread
    // "SignalHandler".
    SignalHandler();
    // Ends the signal thread: joins it, or hands it over to be joined later when destroyed on that
    // thread.
    ~SignalHandler();
    SignalHandler(const SignalHandler&) = delete;
    SignalHandler& operator=(const SignalHandler&) = delete;

    // Hands a signal to the signal thread.
    void HandleSignal(int signal);

    // The set of handled signals.
    static sigset_t HandledSignals();
    // Blocks the handled signals on the calling thread; programs call it first thing in main, before
    // any thread exists. Returns 0 or the error number.
    static int BlockHandledSignals();

private:
    struct Shared {
        std::atomic<bool> stop{false};
    };
    static void Run(std::shared_ptr<Shared> shared, sigset_t signals);

    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

// The process handler for the handled signals. Runs in signal context: it only forwards the signal to
// the signal thread, or, when there is none, restores the default action and raises the signal again.
extern "C" void GlobalSignalHandler(int signal);

}  // namespace veyra
