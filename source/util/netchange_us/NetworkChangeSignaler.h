#pragma once
// One plain "the network configuration changed" event for every platform notification about the
// reachability of the default route or the global IPv4/IPv6 state. Subscribers find out themselves
// what changed; any settling delay is theirs.

#include <memory>

#include "util/threading_us/Signaler.h"

namespace veyra::platform {
class NetworkChangeNotifier;
}

namespace veyra::util {

// A change happened; no fields.
struct NetworkChangeEvent {};

class NetworkChangeHandler {
public:
    using EventType = NetworkChangeEvent;
    virtual ~NetworkChangeHandler() = default;
    virtual void Handle(const NetworkChangeEvent& event) = 0;
};

class NetworkChangeSignaler : public Signaler<NetworkChangeHandler> {
public:
    // A signaler over the process's real notifications (rtnetlink); registers nothing yet.
    static std::shared_ptr<NetworkChangeSignaler> Create();
    // The same over the given notifier.
    static std::shared_ptr<NetworkChangeSignaler> Create(std::shared_ptr<platform::NetworkChangeNotifier> notifier);

    virtual ~NetworkChangeSignaler() = default;
    // Starts the signaler's thread, which registers both notification sources; events already
    // queued are delivered at once.
    virtual void Start() = 0;
    // Ends the thread, which removes both sources.
    virtual void Stop() = 0;
};

}  // namespace veyra::util
