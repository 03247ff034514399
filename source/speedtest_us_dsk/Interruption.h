#pragma once
// The tool's answer to SIGINT, SIGTERM and SIGHUP: the signal is noted, every wait of the procedure
// ends early with "operation canceled", the procedure unwinds (switching the agent's bypass off on
// its way out), and the tool then ends by the same signal.

namespace veyra::speedtest {

// Installs the handlers for the object's life and restores the earlier ones afterwards.
class ScopedInterruptHandlers {
public:
    ScopedInterruptHandlers();
    ~ScopedInterruptHandlers();
    ScopedInterruptHandlers(const ScopedInterruptHandlers&) = delete;
    ScopedInterruptHandlers& operator=(const ScopedInterruptHandlers&) = delete;
};

// The signal received since the handlers were installed, 0 when none.
int InterruptSignal() noexcept;

}  // namespace veyra::speedtest
