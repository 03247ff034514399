#pragma once
// A repair or restart loop's bound: attempts wait a fixed time apart and stop after a fixed number,
// and the loop says why it stopped.

#include <chrono>
#include <string>

#include "status_app/AppLog.h"

namespace veyra::statusapp {

class RetryBudget {
public:
    RetryBudget(std::string what, int maxAttempts, std::chrono::milliseconds delay, AppLog log)
        : what_(std::move(what)), maxAttempts_(maxAttempts), delay_(delay), log_(std::move(log)) {}

    // After a failure: whether another attempt may be made (after Delay()); logs when the bound is
    // reached, with the last failure's text.
    bool AllowAnother(const std::string& failure);
    // After a success the count starts again.
    void Succeeded() { attempts_ = 0; }

    std::chrono::milliseconds Delay() const { return delay_; }
    int Attempts() const { return attempts_; }

private:
    std::string what_;
    int maxAttempts_;
    std::chrono::milliseconds delay_;
    AppLog log_;
    int attempts_ = 0;
};

}  // namespace veyra::statusapp
