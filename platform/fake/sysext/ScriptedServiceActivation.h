#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sysext/SystemServiceActivation.h"

namespace veyra::platform {

// Answers each request from a script (empty error: running) and records the requests as the
// service manager calls they stand for: "StartUnit veyra-sysext.service replace".
class ScriptedServiceActivation final : public SystemServiceActivation {
public:
    std::deque<std::string> activationErrors;  // one per request; "" is success; none left: pending
    std::vector<std::string> calls;
    std::function<void(bool, const std::string&)> pending;

    void Activate(std::function<void(bool running, const std::string& error)> done) override {
        calls.push_back("StartUnit veyra-sysext.service replace");
        if (activationErrors.empty()) {
            pending = std::move(done);
            return;
        }
        const std::string error = activationErrors.front();
        activationErrors.pop_front();
        done(error.empty(), error);
    }
    void Deactivate(std::function<void(bool ok, bool notFound, const std::string& error)> done) override {
        calls.push_back("release veyra-sysext.service");
        done(true, false, "");
    }
};

}  // namespace veyra::platform
