/*
 * Merges two sources into one state each for the tunnel and the proxy: the service manager's state
 * and the agent's own answer. OnServiceState and OnAgentConnection feed it, Refresh asks the
 * agent, and Compose works out the states and calls the listener when one has changed. Starts go
 * to the service manager and stops to the agent. Questions to the agent pass through Ask, which
 * brings the outcome back to the main loop within a time limit. The members have no lock, so they
 * belong to that loop.
 */
#include "status_app/AgentProviderClient.h"

#include "logging/TraceLog.h"

namespace veyra::statusapp {
namespace {

using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;

constexpr unsigned short kUnknownCommand = 2;  // an agent that does not offer the providers' states
constexpr unsigned short kRefused = 6;

// The agent's numbers are taken over as the values of the enumeration, so the two must stay in
// step. A number outside 0 to 5, such as 6 or -1, becomes invalid.
ProviderStatus FromAgent(int value) {
    return value >= 0 && value <= 5 ? static_cast<ProviderStatus>(value) : ProviderStatus::invalid;
}

}  // namespace

// The object has to be owned by a shared_ptr: otherwise weak_from_this() yields an empty pointer
// and the answers to its questions are dropped.
std::shared_ptr<AgentProviderClient> AgentProviderClient::Create(Ports ports, Changed changed) {
    return std::make_shared<AgentProviderClient>(std::move(ports), std::move(changed));
}

AgentProviderClient::AgentProviderClient(Ports ports, Changed changed)
    : m_ports(std::move(ports)), m_changed(std::move(changed)) {}

bool AgentProviderClient::ServiceUp() const { return m_serviceState == "active" || m_serviceState == "reloading"; }

void AgentProviderClient::Compose() {
    ProviderStatus tunnel = ProviderStatus::disconnected;
    ProviderStatus proxy = ProviderStatus::disconnected;
    // An unknown service state does not hide the agent's answer; with neither known, both stay
    // disconnected. In any state other than these and the two below, such as "failed", an earlier
    // answer is ignored and both are disconnected.
    if (m_serviceState.empty() || ServiceUp()) {
        if (m_agentAnswered) {
            tunnel = FromAgent(m_agentTunnel);
            proxy = FromAgent(m_agentProxy);
        } else if (!m_serviceState.empty()) {
            // Running, but the agent has not told yet.
            tunnel = proxy = ProviderStatus::connecting;
        }
    } else if (m_serviceState == "activating") {
        tunnel = proxy = ProviderStatus::connecting;
    } else if (m_serviceState == "deactivating") {
        tunnel = proxy = ProviderStatus::disconnecting;
    }
    if (tunnel == m_tunnel && proxy == m_proxy) return;
    // Stored before the call, so a listener that reads TunnelStatus() or ProxyStatus() sees the
    // new states.
    m_tunnel = tunnel;
    m_proxy = proxy;
    if (m_changed) m_changed(tunnel, proxy);
}

void AgentProviderClient::OnServiceState(const std::string& activeState) {
    if (activeState == m_serviceState) return;
    m_serviceState = activeState;
    // Once the service is no longer up, the earlier stop request is spent, and its next run can be
    // stopped again.
    if (!ServiceUp()) m_stopAsked = false;
    Compose();
    // Comes after Compose, which shows the state known so far; the answer to this question then
    // refines it.
    if (ServiceUp()) Refresh();
}

void AgentProviderClient::OnAgentConnection(bool connected) {
    m_agentConnected = connected;
    // A status question sent at generation 1 finds generation 3 after a loss and a reconnection,
    // so its late answer is ignored.
    ++m_generation;
    if (!connected) {
        // Until the agent answers again, a service that is up shows as connecting, not with states
        // from the old connection.
        m_agentAnswered = false;
        m_stopAsked = false;
        Compose();
        return;
    }
    Refresh();
}

void AgentProviderClient::Ask(const std::string& action, std::function<void(bool, unsigned short, int, int)> done) {
    // One outcome per question: the answer, or the time limit, whichever comes first, on the main loop.
    auto once = std::make_shared<std::function<void(bool, unsigned short, int, int)>>(std::move(done));
    auto finish = [once](bool answered, unsigned short code, int tunnel, int proxy) {
        if (!*once) return;
        // Moved out and cleared before the call, so that a second outcome, even one arriving
        // during the call, finds nothing to run.
        auto run = std::move(*once);
        *once = nullptr;
        run(answered, code, tunnel, proxy);
    };
    // The reply may come on any thread and after this object is gone, so it uses its own copy of
    // the scheduler and never touches the members.
    const auto schedule = m_ports.schedule;
    // The timer is not cancelled by an answer; it fires later and finds the function already
    // cleared.
    m_ports.schedule(m_ports.answerLimit, [finish] { finish(false, 0, 0, 0); });
    m_ports.control(action, [schedule, finish](bool answered, unsigned short code, int tunnel, int proxy) {
        // The zero delay moves the answer to the main loop, where the timer also runs, so the
        // shared function needs no lock.
        schedule(std::chrono::milliseconds(0), [=] { finish(answered, code, tunnel, proxy); });
    });
}

void AgentProviderClient::Refresh() {
    if (!m_agentConnected || !m_ports.control) return;
    const unsigned generation = m_generation;
    std::weak_ptr<AgentProviderClient> weak = weak_from_this();
    Ask("status", [weak, generation](bool answered, unsigned short code, int tunnel, int proxy) {
        const auto self = weak.lock();
        if (!self || generation != self->m_generation) return;
        if (answered && code == 0) {
            self->m_agentAnswered = true;
            self->m_agentTunnel = tunnel;
            self->m_agentProxy = proxy;
        } else if (answered && code == kUnknownCommand) {
            // An agent without the command: its providers run exactly while it does.
            self->m_agentAnswered = true;
            self->m_agentTunnel = self->m_agentProxy = static_cast<int>(ProviderStatus::connected);
        } else {
            if (self->m_ports.log)
                self->m_ports.log(
                    eLogNotice, "providerStatus()",
                    answered ? "The agent did not tell its providers' states (code " + std::to_string(code) + ")"
                             : std::string("The agent did not answer about its providers"));
            // The last known states are kept when the agent gives no usable answer.
            return;
        }
        self->Compose();
    });
}

ProviderStatus AgentProviderClient::TunnelStatus() { return m_tunnel; }
ProviderStatus AgentProviderClient::ProxyStatus() { return m_proxy; }

void AgentProviderClient::StartTunnel(std::function<void(bool, const std::string&)> done) {
    // The packet tunnel starts with the service; the service manager starts the service.
    if (m_tunnel == ProviderStatus::connected || m_tunnel == ProviderStatus::connecting) return done(true, "");
    m_ports.service->Activate(std::move(done));
}

void AgentProviderClient::StartProxy(std::function<void(bool, const std::string&)> done) {
    if (m_proxy == ProviderStatus::connected || m_proxy == ProviderStatus::connecting) return done(true, "");
    // A service with unknown state counts as running if its agent has answered; without an answer
    // it is activated like one that is down.
    if (!ServiceUp() && !(m_serviceState.empty() && m_agentAnswered)) {
        m_ports.service->Activate(std::move(done));
        return;
    }
    // The proxy runs only over the service's packet tunnel: a running service without it is stopping.
    done(false, "the transparent proxy runs only with the agent's service, which is stopping");
}

void AgentProviderClient::Stop(std::function<void()> done) {
    // Nothing to stop, or asked already: the service's stop stops the proxy, then the packet tunnel.
    if (m_stopAsked || (m_tunnel == ProviderStatus::disconnected && m_proxy == ProviderStatus::disconnected) ||
        !m_agentConnected || !m_ports.control)
        return done();
    // Set before asking, so when the tunnel and the proxy are stopped one after the other, the
    // second call returns at once without another request.
    m_stopAsked = true;
    std::weak_ptr<AgentProviderClient> weak = weak_from_this();
    Ask("stop", [weak, done = std::move(done)](bool answered, unsigned short code, int, int) {
        if (const auto self = weak.lock()) {
            // A failed request may be repeated. After an accepted one the mark stays until the
            // service goes down or the connection is lost.
            if (!answered || code != 0) self->m_stopAsked = false;
            if (self->m_ports.log) {
                if (!answered)
                    self->m_ports.log(eLogError, "stopProviders()", "The agent did not answer the stop request");
                else if (code == kRefused)
                    self->m_ports.log(eLogNotice, "stopProviders()",
                                      "The agent refused to stop its providers (the preference \"UNE\" is not set)");
                else if (code != 0)
                    self->m_ports.log(eLogError, "stopProviders()",
                                      "The agent did not stop its providers (code " + std::to_string(code) + ")");
                else
                    self->m_ports.log(eLogInfo, "stopProviders()", "The agent is stopping its providers");
            }
        }
        // Outside the check, so the caller is told even when this object no longer exists. It
        // reports the outcome of the request, not the end of the service.
        done();
    });
}

void AgentProviderClient::StopTunnel(std::function<void()> done) { Stop(std::move(done)); }
void AgentProviderClient::StopProxy(std::function<void()> done) { Stop(std::move(done)); }

void AgentProviderClient::ClearTunnel(std::function<void()> done) {
    // The service keeps no configuration of its tunnel that a start would not make anew.
    done();
}

}  // namespace veyra::statusapp
