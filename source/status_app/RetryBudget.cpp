/*
 * Counts consecutive failures against a fixed limit and logs each verdict; the caller does the
 * waiting.
 */
#include "status_app/RetryBudget.h"

#include "logging/TraceLog.h"

namespace veyra::statusapp {

bool RetryBudget::AllowAnother(const std::string& failure) {
    // With a limit of 3, the first two failures return true and the third false, as do later ones
    // until Succeeded resets the count.
    ++attempts_;
    if (attempts_ < maxAttempts_) {
        if (log_)
            log_(logging::eLogNotice, "retry",
                 what_ + " failed (" + failure + "), attempt " + std::to_string(attempts_) + " of " +
                     std::to_string(maxAttempts_) + "; retrying in " + std::to_string(delay_.count() / 1000) + " s");
        return true;
    }
    if (log_)
        log_(logging::eLogError, "retry",
             what_ + " failed " + std::to_string(attempts_) + " times, giving up: " + failure);
    return false;
}

}  // namespace veyra::statusapp
