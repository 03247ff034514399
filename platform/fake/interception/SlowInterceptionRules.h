#pragma once
// Interception rules whose applies take a while while slow is set (a busy kernel); every call goes
// on to the recording rules they were given.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake/interception/RecordingInterceptionRules.h"

namespace veyra::platform {

class SlowInterceptionRules final : public InterceptionRules {
public:
    static constexpr std::chrono::milliseconds kSlowApply{300};

    explicit SlowInterceptionRules(
        std::shared_ptr<RecordingInterceptionRules> rules = std::make_shared<RecordingInterceptionRules>())
        : recorded(std::move(rules)) {}

    std::atomic<bool> slow{false};
    // May be replaced (a fresh recording for the next test) only while no call uses the rules.
    std::shared_ptr<RecordingInterceptionRules> recorded;

    boost::system::error_code Apply(const InterceptionSettings& settings, std::string& diagnostic) override {
        if (slow) std::this_thread::sleep_for(kSlowApply);
        return recorded->Apply(settings, diagnostic);
    }
    std::optional<bool> InstalledFailClosed(const InterceptionSettings& settings) override {
        return recorded->InstalledFailClosed(settings);
    }
    boost::system::error_code Remove(const InterceptionSettings& settings) override {
        return recorded->Remove(settings);
    }
    boost::system::error_code Learn(const InterceptionSettings& settings,
                                    const std::vector<LearnedAddress>& addresses) override {
        return recorded->Learn(settings, addresses);
    }
    boost::system::error_code Forget(const InterceptionSettings& settings, bool toProxy,
                                     const std::string& address) override {
        return recorded->Forget(settings, toProxy, address);
    }
    boost::system::error_code ForgetSome(const InterceptionSettings& settings,
                                         const std::vector<LearnedAddress>& addresses) override {
        return recorded->ForgetSome(settings, addresses);
    }
    std::optional<KernelPassListing> ListKernelPass(const InterceptionSettings& settings) override {
        return recorded->ListKernelPass(settings);
    }
};

}  // namespace veyra::platform
