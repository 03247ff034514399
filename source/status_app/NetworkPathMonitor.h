#pragma once
// The network path as the status application watches it: every change the network-change signaler
// reports (rtnetlink) is read as "satisfied" when a default route goes through an interface that is
// up, and handed to one handler on the main loop. The first start gives the current path at once;
// a start of a monitor that already runs keeps it running with its handler.

#include <functional>
#include <memory>

#include "status_app/AppLog.h"
#include "status_app/ExtensionActivation.h"

namespace veyra::platform {
class DefaultRouteReader;
}
namespace veyra::util {
class NetworkChangeSignaler;
}

namespace veyra::statusapp {

class NetworkPathMonitor {
public:
    struct Ports {
        std::shared_ptr<util::NetworkChangeSignaler> signaler;
        std::shared_ptr<platform::DefaultRouteReader> routes;
        Scheduler post;  // runs work on the main loop (any thread may call it)
        AppLog log;
    };
    explicit NetworkPathMonitor(Ports ports);
    ~NetworkPathMonitor();
    NetworkPathMonitor(const NetworkPathMonitor&) = delete;
    NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

    // The handler stays the first one given until Cancel. Main loop.
    bool HasHandler() const;
    void SetHandler(std::function<void(bool satisfied)> handler);
    void Start();
    // Stops watching and drops the handler; later changes reach no one.
    void Cancel();

private:
    struct State;
    class Listener;
    void Deliver();

    Ports m_ports;
    std::shared_ptr<State> m_state;
    std::shared_ptr<Listener> m_listener;
    bool m_running = false;
};

}  // namespace veyra::statusapp
