/*
 * Turns network change events into a yes or no about the default route and passes it to a handler.
 * An event reaches Listener, which calls Deliver; that reads the route on the calling thread and
 * posts the result, and the posted work calls the handler. The handler lives in a shared State so
 * that posted work can outlive the monitor.
 */
#include "status_app/NetworkPathMonitor.h"

#include "logging/TraceLog.h"
#include "netlink/DefaultRouteReader.h"
#include "util/netchange_us/NetworkChangeSignaler.h"

namespace veyra::statusapp {

// Shared with the signaler's thread and the posted work: the handler is touched on the main loop only.
struct NetworkPathMonitor::State {
    std::function<void(bool)> handler;
};

// Adapts the signaler's handler interface to a plain callback; the event's content is ignored
// because Deliver reads the route afresh.
class NetworkPathMonitor::Listener final : public util::NetworkChangeHandler {
public:
    explicit Listener(std::function<void()> changed) : m_changed(std::move(changed)) {}
    void Handle(const util::NetworkChangeEvent&) override { m_changed(); }

private:
    std::function<void()> m_changed;
};

NetworkPathMonitor::NetworkPathMonitor(Ports ports) : m_ports(std::move(ports)), m_state(std::make_shared<State>()) {}

NetworkPathMonitor::~NetworkPathMonitor() { Cancel(); }

bool NetworkPathMonitor::HasHandler() const { return static_cast<bool>(m_state->handler); }

void NetworkPathMonitor::SetHandler(std::function<void(bool)> handler) { m_state->handler = std::move(handler); }

void NetworkPathMonitor::Deliver() {
    // Read where the change was seen (a route lookup), acted on where the handler lives.
    platform::ReachabilityFlags flags;
    // A missing route reader or a failed read counts as not satisfied.
    bool satisfied = false;
    if (m_ports.routes) {
        if (const auto error = m_ports.routes->ReadFlags(flags); error) {
            if (m_ports.log)
                m_ports.log(logging::eLogNotice, "networkChangeMonitor",
                            "Cannot read the default route: " + error.message());
        } else {
            satisfied = flags.reachable;
        }
    }
    // The posted work holds only a weak reference, so a result that arrives after the monitor is
    // gone, or after Cancel emptied the handler, is dropped.
    std::weak_ptr<State> state = m_state;
    m_ports.post(std::chrono::milliseconds(0), [state, satisfied] {
        if (const auto held = state.lock(); held && held->handler) held->handler(satisfied);
    });
}

void NetworkPathMonitor::Start() {
    if (m_running) return;
    m_running = true;
    if (m_ports.signaler) {
        m_listener = std::make_shared<Listener>([this] { Deliver(); });
        m_ports.signaler->Connect(m_listener);
        m_ports.signaler->Start();
    }
    Deliver();
}

void NetworkPathMonitor::Cancel() {
    // Cleared before the running check, so a handler set on a monitor that was never started is
    // dropped too.
    m_state->handler = nullptr;
    if (!m_running) return;
    m_running = false;
    if (m_ports.signaler) m_ports.signaler->Stop();
    m_listener.reset();
}

}  // namespace veyra::statusapp
