#pragma once
// Activation of the system service at every launch, with a bounded number of attempts a fixed time
// apart; the outcome goes to the model as the extension's load state.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "status_app/AppLog.h"
#include "sysext/SystemServiceActivation.h"

namespace veyra::statusapp {

// Runs work on the main context after a delay.
using Scheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

class ExtensionActivation {
public:
    struct Hooks {
        AppLog log;
        Scheduler schedule;
        std::function<void(int state, const std::string& description)> setLoadState;  // 2 loaded, 3 failed
        std::function<void()> onLoaded;                                               // starts the tunnel configuration
    };
    static constexpr int kMaxRetryLoading = 3;
    static constexpr std::chrono::milliseconds kRetryLoadingDelay{10000};

    ExtensionActivation(std::shared_ptr<platform::SystemServiceActivation> service, Hooks hooks);

    void LoadExtension();
    int RetryLoadingCount() const { return retryLoadingCount_; }

private:
    void Finished(bool running, const std::string& error);

    std::shared_ptr<platform::SystemServiceActivation> service_;
    Hooks hooks_;
    int retryLoadingCount_ = 0;
    unsigned generation_ = 0;  // answers to a replaced request are dropped
};

}  // namespace veyra::statusapp
