#pragma once
// The routing-policy component: fetches and applies the bypass, intercept and always-tunnel lists.

#include <string>

namespace veyra {

class IBypassComponent {
public:
    virtual ~IBypassComponent() = default;
    // Takes the build's static bypass list text (empty: none), prepares the policy cache and
    // starts the monitor.
    virtual void Startup(const std::string& staticBypassList) = 0;
    virtual void Stop() = 0;
    // Asks for a policy check now instead of at the next period.
    virtual void RequestBypassListCheck() = 0;
};

}  // namespace veyra
