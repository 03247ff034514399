#pragma once
// Sums the samples of fixed windows (N units of Period, aligned to the whole second at which the
// handler was made) and writes one window at a time through Aggregate. A window closes when the
// first sample after its end arrives, or on Flush; there is no timer. Per sample: one ticker
// reading, one comparison and the additions of Agg::Add; nothing is allocated.
//
// Not thread-safe: the collector's frontend calls it one record at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "util/clock_us/Ticker.h"

namespace veyra::util::stats {

template <typename T, typename Period, int64_t N, typename Agg>
class TimedAggregatingHandler {
    static_assert(N > 0, "a window has at least one unit");

public:
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // ticker measures the window's elapsed time; wallClock gives the window times (tests fake both).
    explicit TimedAggregatingHandler(
        std::shared_ptr<Ticker> ticker = GetDefaultTicker(),
        WallClock wallClock = [] { return std::chrono::system_clock::now(); })
        : m_ticker(std::move(ticker)), m_wallClock(std::move(wallClock)) {
        m_boundary = WholeSecondsNow() + kWindow;
        m_wait = std::chrono::duration_cast<std::chrono::seconds>(kWindow).count();
        m_started = m_ticker->Now();
    }
    virtual ~TimedAggregatingHandler() = default;
    TimedAggregatingHandler(const TimedAggregatingHandler&) = delete;
    TimedAggregatingHandler& operator=(const TimedAggregatingHandler&) = delete;

    // One sample; its time stamp is not used (the window is measured on the ticker).
    void operator()(std::chrono::system_clock::time_point /*stamp*/, const T& sample) {
        const int64_t elapsed = (m_ticker->Now() - m_started) / 1'000'000'000;
        if (elapsed >= m_wait) CloseWindow();
        m_sums.Add(sample);
        m_hasData = true;
    }

    // Writes the pending window, stamped with the current time; an empty window writes nothing.
    void Flush() {
        if (!m_hasData) return;
        const Agg sums = std::exchange(m_sums, Agg{});
        m_hasData = false;
        Aggregate(std::chrono::time_point_cast<std::chrono::microseconds>(m_wallClock()), sums);
    }

protected:
    // Writes one window: its end time and its sums.
    virtual void Aggregate(TimePoint window, const Agg& sums) = 0;

private:
    static constexpr auto kWindow = std::chrono::duration_cast<std::chrono::microseconds>(Period(N));

    TimePoint WholeSecondsNow() const {
        return std::chrono::time_point_cast<std::chrono::microseconds>(
            std::chrono::floor<std::chrono::seconds>(m_wallClock()));
    }

    void CloseWindow() {
        const TimePoint closing = m_boundary;
        const TimePoint now = WholeSecondsNow();
        if (m_boundary <= now) m_boundary += kWindow * ((now - m_boundary) / kWindow + 1);
        m_wait = std::chrono::ceil<std::chrono::seconds>(m_boundary - now).count();
        m_started = m_ticker->Now();
        if (!m_hasData) return;
        const Agg sums = std::exchange(m_sums, Agg{});
        m_hasData = false;
        Aggregate(closing, sums);
    }

    std::shared_ptr<Ticker> m_ticker;
    WallClock m_wallClock;
    int64_t m_started = 0;  // ticker reading at the window's start
    Agg m_sums{};
    bool m_hasData = false;
    int64_t m_wait = 0;  // whole seconds the window lasts from m_started
    TimePoint m_boundary;
};

}  // namespace veyra::util::stats
