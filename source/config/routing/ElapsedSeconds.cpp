/*
 * Counts whole seconds on the steady clock from a start point fixed by the first call, rounding
 * part seconds down.
 */
#include "config/routing/ElapsedSeconds.h"

#include <chrono>

namespace veyra::config {

uint32_t GetElapsedSeconds() {
    using Clock = std::chrono::steady_clock;
    static const Clock::time_point start = Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    return static_cast<uint32_t>(elapsed / 1000000);
}

}  // namespace veyra::config
