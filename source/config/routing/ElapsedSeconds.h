#pragma once
// The time base of every expiry in the address tries, the DNS snooper and the split-DNS queue:
// whole seconds since the first reading in the process, taken from the steady clock so that a
// change of the wall clock never expires or revives entries. 0 means "no time given".

#include <atomic>
#include <cstdint>

namespace veyra::config {

// Whole seconds since the first call in the process; the first call returns 0.
uint32_t GetElapsedSeconds();

// Where a router and its parts read the current time; tests pass a clock of their own.
class SecondsClock {
public:
    virtual ~SecondsClock() = default;
    virtual uint32_t Now() const = 0;
};

// GetElapsedSeconds.
class ElapsedSecondsClock final : public SecondsClock {
public:
    uint32_t Now() const override { return GetElapsedSeconds(); }
};

// A clock that stands still until told otherwise.
class ManualSecondsClock final : public SecondsClock {
public:
    explicit ManualSecondsClock(uint32_t start = 1) : m_now(start) {}
    uint32_t Now() const override { return m_now.load(std::memory_order_relaxed); }
    void Set(uint32_t now) { m_now.store(now, std::memory_order_relaxed); }
    void Advance(uint32_t seconds) { m_now.fetch_add(seconds, std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> m_now;
};

}  // namespace veyra::config
