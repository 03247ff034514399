/*
 * A hand-moved clock in nanoseconds: it starts at one second and stands still until a test
 * advances it; AdvanceMs(5) adds 5'000'000.
 */
#pragma once
#include <atomic>
#include <cstdint>

#include "util/clock_us/Ticker.h"

namespace veyra::test {

class FakeTicker final : public util::Ticker {
public:
    int64_t Now() override { return m_now.load(); }
    void AdvanceMs(int64_t ms) { m_now += ms * 1'000'000; }
    void AdvanceSeconds(int64_t s) { m_now += s * 1'000'000'000; }

private:
    std::atomic<int64_t> m_now{1'000'000'000};
};

}  // namespace veyra::test
