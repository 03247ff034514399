/*
 * Asks for activation of the service and turns each answer into a load state. LoadExtension sends
 * the request, and its answer lands in Finished. Success clears the failure count and reports
 * state 2; failure reports state 3 and may schedule LoadExtension again.
 */
#include "status_app/ExtensionActivation.h"

#include "logging/TraceLog.h"

namespace veyra::statusapp {

ExtensionActivation::ExtensionActivation(std::shared_ptr<platform::SystemServiceActivation> service, Hooks hooks)
    : service_(std::move(service)), hooks_(std::move(hooks)) {}

void ExtensionActivation::LoadExtension() {
    hooks_.log(logging::eLogInfo, "loadExtension()", "Starting loadExtension");
    // Each request takes a new number, so if a second call raises the counter to 2, a late answer
    // carrying 1 is ignored below.
    const unsigned generation = ++generation_;
    hooks_.log(logging::eLogInfo, "loadExtension()", "Created activation request veyra-sysext.service");
    service_->Activate([this, generation](bool running, const std::string& error) {
        if (generation == generation_) Finished(running, error);
    });
}

void ExtensionActivation::Finished(bool running, const std::string& error) {
    if (running) {
        hooks_.log(logging::eLogInfo, "request(_:didFinishWithResult:)",
                   "Starting request veyra-sysext.service didFinishWithResult");
        retryLoadingCount_ = 0;
        hooks_.setLoadState(2, "");
        if (hooks_.onLoaded) hooks_.onLoaded();
        return;
    }
    hooks_.log(logging::eLogError, "request(_:didFailWithError:)",
               "request veyra-sysext.service didFailWithError: " + error);
    ++retryLoadingCount_;
    hooks_.setLoadState(3, error);
    // With a limit of 3, failures one and two schedule another attempt and the third ends the
    // loop.
    if (retryLoadingCount_ < kMaxRetryLoading) {
        hooks_.schedule(kRetryLoadingDelay, [this] { LoadExtension(); });
    } else {
        hooks_.log(logging::eLogError, "request(_:didFailWithError:)",
                   "Will not reload extension as reached max retry limit");
    }
}

}  // namespace veyra::statusapp
