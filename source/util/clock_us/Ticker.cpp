/*
 * Supplies the two shared tickers, the boot-time reading and the stopwatch's bookkeeping.
 */
#include "util/clock_us/Ticker.h"

#include <time.h>

namespace veyra::util {

std::shared_ptr<Ticker> GetDefaultTicker() {
    static const std::shared_ptr<Ticker> ticker = std::make_shared<ClockTicker<std::chrono::steady_clock>>();
    return ticker;
}

BootClock::time_point BootClock::now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

std::shared_ptr<Ticker> GetBootTicker() {
    // Built on the first call, and it counts from that moment; the two tickers therefore have
    // different origins, and only spans compare between them.
    static const std::shared_ptr<Ticker> ticker = std::make_shared<ClockTicker<BootClock>>();
    return ticker;
}

void Stopwatch::Start() {
    // A repeated Start keeps the first start time, so the running interval is not cut short.
    if (m_running) return;
    m_start = m_ticker->Now();
    m_running = true;
}

void Stopwatch::Stop() {
    const int64_t now = m_ticker->Now();
    if (!m_running) return;
    m_running = false;
    m_total += now - m_start;
}

// An interval still running is dropped, not added.
void Stopwatch::Reset() {
    m_total = 0;
    m_running = false;
}

}  // namespace veyra::util
