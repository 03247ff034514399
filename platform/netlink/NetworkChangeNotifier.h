#pragma once
// The two sources of network-configuration change notifications: the reachability of the default
// route (links going up or down, the default route added, removed or replaced) and the global
// IPv4/IPv6 state (global addresses added or removed). Both deliver their callbacks on one serial
// callback queue (one thread), in the order the changes arrived.

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

namespace veyra::platform {

class NetworkChangeNotifier {
public:
    // A plain callback with the context given at registration; it must only queue work.
    using Callback = void (*)(void* context);

    virtual ~NetworkChangeNotifier() = default;

    // Creates the serial callback queue (replacing a released one).
    [[nodiscard]] virtual boost::system::error_code CreateCallbackQueue() = 0;
    // Releases the callback queue without waiting for a callback in flight to return.
    virtual void ReleaseCallbackQueue() = 0;

    // Default-route reachability: creates the source and sets its callback.
    [[nodiscard]] virtual boost::system::error_code SetReachabilityCallback(Callback callback, void* context) = 0;
    // Delivers the reachability source's callbacks on the callback queue.
    [[nodiscard]] virtual boost::system::error_code ScheduleReachability() = 0;
    // Removes the callback, unschedules and releases the source; nothing when there is none.
    virtual void RemoveReachability() = 0;

    // Global IPv4/IPv6 state: creates the source with its callback and sets its notification keys.
    [[nodiscard]] virtual boost::system::error_code SetGlobalStateCallback(Callback callback, void* context) = 0;
    [[nodiscard]] virtual boost::system::error_code ScheduleGlobalState() = 0;
    virtual void RemoveGlobalState() = 0;
};

// The process's real notifier (rtnetlink on Linux), watching the network namespace of the caller,
// or the namespace at netnsPath (for example "/run/netns/<name>") when one is given.
std::shared_ptr<NetworkChangeNotifier> CreateNetworkChangeNotifier(const std::string& netnsPath = std::string());

}  // namespace veyra::platform
