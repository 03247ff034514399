#pragma once
// The process-wide monotonic clock in nanoseconds, the boot-time clock beside it, and the
// accumulating stopwatch.

#include <chrono>
#include <cstdint>
#include <memory>

namespace veyra::util {

class Ticker {
public:
    virtual ~Ticker() = default;
    // Nanoseconds since an arbitrary start; never goes backwards.
    virtual int64_t Now() = 0;
};

template <typename Clock>
class ClockTicker final : public Ticker {
public:
    ClockTicker() : m_start(Clock::now()) {}
    int64_t Now() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - m_start).count();
    }

private:
    typename Clock::time_point m_start;
};

// The one process-wide ticker over the steady clock.
std::shared_ptr<Ticker> GetDefaultTicker();

// The boot-time clock (CLOCK_BOOTTIME): monotonic as the steady clock, but it also counts the time
// the machine was suspended, during which the steady clock stands still.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// The one process-wide ticker over the boot-time clock.
std::shared_ptr<Ticker> GetBootTicker();

// Accumulates elapsed ticker time between starts and stops. One thread at a time; no lock.
class Stopwatch {
public:
    explicit Stopwatch(std::shared_ptr<Ticker> ticker = GetDefaultTicker()) : m_ticker(std::move(ticker)) {}

    void Start();
    void Stop();
    void Reset();
    // Total in ticker units (nanoseconds).
    int64_t Elapsed() const { return m_total; }
    bool Running() const { return m_running; }

private:
    bool m_running = false;
    int64_t m_start = 0;
    int64_t m_total = 0;
    std::shared_ptr<Ticker> m_ticker;
};

}  // namespace veyra::util
