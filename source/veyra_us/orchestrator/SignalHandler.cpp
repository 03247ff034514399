#include "veyra_us/orchestrator/SignalHandler.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include "logging/TraceLog.h"
#include "util/threading_us/HandedOverThreads.h"
#include "veyra_us/orchestrator/VeyraOrchestrator.h"

namespace veyra {

using logging::eLogDebug;
using logging::eLogError;
using logging::eLogInfo;

namespace {

// The signal thread while it exists; read in signal context, so only plain atomics.
std::atomic<bool> g_signalThreadAlive{false};
std::atomic<pthread_t> g_signalThread{};

constexpr int kHandledSignals[] = {SIGUSR1, SIGUSR2, SIGQUIT, SIGTERM, SIGINT};

}  // namespace

extern "C" void GlobalSignalHandler(int signal) {
    const int savedErrno = errno;
    if (g_signalThreadAlive.load(std::memory_order_acquire)) {
        pthread_kill(g_signalThread.load(std::memory_order_acquire), signal);
    } else {
        static const char kMessage[] = "Usr signal will not be handled: orchestrator doesn't exist\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(signal);
    }
    errno = savedErrno;
}

sigset_t SignalHandler::HandledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kHandledSignals) sigaddset(&set, signal);
    return set;
}

int SignalHandler::BlockHandledSignals() {
    const sigset_t set = HandledSignals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalHandler::SignalHandler() : m_shared(std::make_shared<Shared>()) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    // Every program the service starts is waited for where it was started: an ignored SIGCHLD (which
    // a parent may even have handed down) would have the kernel reap the children, and every wait
    // would then fail.
    struct sigaction childDefault {};
    childDefault.sa_handler = SIG_DFL;
    sigemptyset(&childDefault.sa_mask);
    sigaction(SIGCHLD, &childDefault, nullptr);

    struct sigaction forward {};
    forward.sa_handler = GlobalSignalHandler;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    for (const int signal : kHandledSignals) sigaction(signal, &forward, nullptr);

    const sigset_t set = HandledSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_thread = std::thread(&SignalHandler::Run, m_shared, set);
    g_signalThread.store(m_thread.native_handle(), std::memory_order_release);
    g_signalThreadAlive.store(true, std::memory_order_release);
    if (logging::TraceEnabled().load(std::memory_order_relaxed)) {
        std::ostringstream id;
        id << m_thread.get_id();
        VEYRA_TRACE(eLogDebug, "Thread %s created by %s", id.str().c_str(), "SignalHandler");
    }
}

SignalHandler::~SignalHandler() {
    m_shared->stop.exchange(true);
    VEYRA_TRACE(eLogInfo, "Terminating signal handler");
    g_signalThreadAlive.store(false, std::memory_order_release);
    if (std::this_thread::get_id() == m_thread.get_id()) {
        // Destroyed on the signal thread itself: it leaves its loop on return, reading only the shared
        // stop flag, and is joined later (at the latest at exit, before the libraries' cleanup: the
        // orchestrator it may have ended used them on it).
        util::JoinOrHandOver(m_thread);
        return;
    }
    pthread_kill(m_thread.native_handle(), SIGQUIT);
    std::this_thread::yield();
    m_thread.join();
}

void SignalHandler::HandleSignal(int signal) {
    if (logging::TraceEnabled().load(std::memory_order_relaxed)) {
        std::ostringstream id;
        id << std::this_thread::get_id();
        VEYRA_TRACE(eLogInfo, "Transfer signal %s from thread %s to SignalHandler thread.",
                    std::to_string(signal).c_str(), id.str().c_str());
    }
    pthread_kill(m_thread.native_handle(), signal);
}

void SignalHandler::Run(std::shared_ptr<Shared> shared, sigset_t signals) {
    pthread_setname_np(pthread_self(), "SignalHandler");
    while (!shared->stop.load()) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (shared->stop.load()) break;
        VEYRA_TRACE(eLogInfo, "Handling signal %d", signal);
        if (const auto orchestrator = VeyraOrchestrator::FindInstance())
            orchestrator->HandleSignal(signal);
        else
            VEYRA_TRACE(eLogError, "Cannot handle signal: orchestrator doesn't exist");
    }
}

}  // namespace veyra
