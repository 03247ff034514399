#pragma once
// A network-change handler for tests that counts the events it gets and lets a test wait for them.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "util/netchange_us/NetworkChangeSignaler.h"

namespace veyra::test {

class CountingHandler final : public util::NetworkChangeHandler {
public:
    void Handle(const util::NetworkChangeEvent&) override {
        std::lock_guard lock(m_mutex);
        ++m_count;
        m_cv.notify_all();
    }
    bool WaitFor(int count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_count >= count; });
    }
    int Count() {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count = 0;
};

}  // namespace veyra::test
