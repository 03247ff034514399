/*
 * Implements the provider logic's clock on std::chrono::steady_clock, so changes to the system
 * time do not disturb waits.
 */
#include "providers/logic/ProviderServices.h"

#include <chrono>

namespace veyra::provider {
namespace {

class SteadyClock final : public ProviderClock {
public:
    int64_t NowMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    bool WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, int64_t deadlineMs,
                   const std::function<bool()>& done) override {
        // The deadline is absolute, on the same scale as NowMs: if that returns 5000, a
        // three-second wait passes 8000.
        const auto deadline = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadlineMs));
        return condition.wait_until(lock, deadline, done);
    }
};

}  // namespace

ProviderClock& GetSteadyProviderClock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace veyra::provider
