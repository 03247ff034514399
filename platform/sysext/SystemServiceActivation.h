#pragma once
// Activation of the agent's system service (`veyra-sysext`) on behalf of the desktop user: the
// status application asks the service manager to start it (the install lets the active local user
// start it, never stop it).

#include <functional>
#include <string>

namespace veyra::platform {

class SystemServiceActivation {
public:
    virtual ~SystemServiceActivation() = default;
    // Asks for the service to run; done(true, "") once it runs, done(false, text) with the service
    // manager's error text. done runs on the caller's main context.
    virtual void Activate(std::function<void(bool running, const std::string& error)> done) = 0;
    // Reports the service's state as the service manager names it ("active", "activating",
    // "deactivating", "inactive", "failed"; empty while unknown) now and at every change, on the
    // caller's main context. A later call replaces the observer.
    virtual void WatchState(std::function<void(const std::string& activeState)> changed) { (void)changed; }
    // Lets go of the service for an uninstall; notFound when it was never installed.
    virtual void Deactivate(std::function<void(bool ok, bool notFound, const std::string& error)> done) = 0;
};

}  // namespace veyra::platform
