#pragma once
// Tells, at each turn of a periodic loop, whether the process could not run since the turn before:
// stopped (SIGSTOP, a debugger) or with the machine suspended. The boot-time clock counts every
// second that really passed in both cases; the monotonic clock stands still while the machine is
// suspended, so that the loop's own timers (which wait on it) fire as if no time had passed. A turn
// that comes more than the allowance after the period, by the boot-time clock, shows a gap; a turn
// that is merely late on a busy machine does not.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "util/clock_us/Ticker.h"

namespace veyra::util {

class RunGapDetector {
public:
    struct Gap {
        // Since the turn before, as time really passed (boot-time clock).
        std::chrono::milliseconds length{0};
        // Of that, the time the monotonic clock did not count: the machine was suspended.
        std::chrono::milliseconds suspended{0};
    };

    // Null clocks: the process-wide monotonic and boot-time tickers.
    RunGapDetector(std::chrono::milliseconds period, std::chrono::milliseconds allowance,
                   std::shared_ptr<Ticker> monotonic = nullptr, std::shared_ptr<Ticker> boot = nullptr);

    // One turn of the loop; the gap since the turn before when there was one. The first turn (and
    // the first after Reset) only sets the start.
    std::optional<Gap> Turn();
    void Reset() { m_started = false; }

private:
    std::chrono::milliseconds m_period;
    std::chrono::milliseconds m_allowance;
    std::shared_ptr<Ticker> m_monotonic;
    std::shared_ptr<Ticker> m_boot;
    bool m_started = false;
    int64_t m_lastMonotonic = 0;
    int64_t m_lastBoot = 0;
};

}  // namespace veyra::util
