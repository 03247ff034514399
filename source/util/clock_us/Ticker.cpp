#include "util/clock_us/Ticker.h"

namespace veyra::util {

std::shared_ptr<Ticker> GetDefaultTicker() {
    static const std::shared_ptr<Ticker> ticker = std::make_shared<ClockTicker<std::chrono::steady_clock>>();
    return ticker;
}

void Stopwatch::Start() {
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

void Stopwatch::Reset() {
    m_total = 0;
    m_running = false;
}

}  // namespace veyra::util
