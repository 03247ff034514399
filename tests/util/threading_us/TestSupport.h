#pragma once
// Helpers shared by the threading tests: condition waits with a time limit, trace capture and a
// manual ticker.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "util/clock_us/Ticker.h"

namespace veyra::util::test {

using namespace std::chrono_literals;

// Generous limit for waits that normally end within milliseconds (sanitizer builds are slow).
inline constexpr std::chrono::seconds kWaitLimit{10};

// A counter that tests can wait on.
class Latch {
public:
    // Notifies under the lock: a waiter may destroy the latch as soon as its wait returns.
    void Add(int n = 1) {
        std::lock_guard lock(m_mutex);
        m_count += n;
        m_cv.notify_all();
    }
    int Count() const {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    // True when the count reached at least n within the limit.
    bool WaitFor(int n, std::chrono::milliseconds limit = kWaitLimit) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_count >= n; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count = 0;
};

// Polls pred every millisecond until it holds or the limit passes.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWaitLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Installs a recording trace sink with tracing on for the lifetime of the object.
class TraceCapture {
public:
    TraceCapture() : m_wasEnabled(logging::TraceEnabled().load()) {
        logging::SetTraceSink(&m_sink);
        logging::TraceEnabled() = true;
    }
    ~TraceCapture() {
        logging::TraceEnabled() = m_wasEnabled;
        logging::SetTraceSink(nullptr);
    }
    platform::RecordingSystemLog& Sink() { return m_sink; }

private:
    platform::RecordingSystemLog m_sink;
    bool m_wasEnabled;
};

class ManualTicker final : public Ticker {
public:
    int64_t Now() override { return m_now.load(); }
    void SetMs(int64_t ms) { m_now.store(ms * 1'000'000); }
    void AdvanceMs(int64_t ms) { m_now.fetch_add(ms * 1'000'000); }
    int64_t NowMs() const { return m_now.load() / 1'000'000; }

private:
    std::atomic<int64_t> m_now{0};
};

}  // namespace veyra::util::test
