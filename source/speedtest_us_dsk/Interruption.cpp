/*
 * Catches three ending signals and keeps the number of the latest in an atomic, which the running
 * code polls through InterruptSignal.
 */
#include "speedtest_us_dsk/Interruption.h"

#include <signal.h>

#include <array>
#include <atomic>

namespace veyra::speedtest {

namespace {

std::atomic<int> g_signal{0};
constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
// One shared set of saved handlers, so only one ScopedInterruptHandlers may live at a time.
std::array<struct sigaction, 3> g_previous{};

void Note(int signal) { g_signal.store(signal); }

}  // namespace

ScopedInterruptHandlers::ScopedInterruptHandlers() {
    // Zeroed flags mean no SA_RESTART, so a blocking wait can return with EINTR.
    struct sigaction action {};
    action.sa_handler = Note;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
}

ScopedInterruptHandlers::~ScopedInterruptHandlers() {
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

int InterruptSignal() noexcept { return g_signal.load(); }

}  // namespace veyra::speedtest
