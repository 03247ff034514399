#pragma once
// The agent's two providers as the status application reaches them on this platform: both run
// inside the agent's system service, the packet tunnel with the service's routine and the proxy over
// it. Their states are the agent's own answer on the service-control interface while the service
// manager reports the service active, and follow the service's state otherwise; starting either is
// starting the service (the service manager's, which lets the desktop user do it); stopping is asked
// of the agent, which checks who may. Nothing but the agent's own service is ever started or stopped.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "status_app/AppLog.h"
#include "status_app/ExtensionActivation.h"
#include "status_app/ProviderSupervisor.h"
#include "sysext/SystemServiceActivation.h"

namespace veyra::statusapp {

class AgentProviderClient final : public AgentProviders, public std::enable_shared_from_this<AgentProviderClient> {
public:
    // The agent's answer to "status" or "stop": answered false without one; code 0 with the tunnel's
    // and the proxy's states for "status". May run on any thread.
    using ControlReply = std::function<void(bool answered, unsigned short code, int tunnel, int proxy)>;
    struct Ports {
        std::function<void(const std::string& action, ControlReply done)> control;
        std::shared_ptr<platform::SystemServiceActivation> service;
        // Runs work on the main loop after a delay (any thread may call it).
        Scheduler schedule;
        AppLog log;
        // How long an answer of the agent is waited for.
        std::chrono::milliseconds answerLimit{5000};
    };
    // Called on the main loop whenever the tunnel's or the proxy's state changes.
    using Changed = std::function<void(ProviderStatus tunnel, ProviderStatus proxy)>;

    static std::shared_ptr<AgentProviderClient> Create(Ports ports, Changed changed);

    // The service manager's state of the service ("active", "activating", "deactivating",
    // "inactive", "failed", ...; empty when unknown). Main loop.
    void OnServiceState(const std::string& activeState);
    // The service-control connection came or went; a new one is asked for the providers' states.
    void OnAgentConnection(bool connected);
    // Asks the agent for the providers' states again.
    void Refresh();

    ProviderStatus TunnelStatus() override;
    ProviderStatus ProxyStatus() override;
    void StartTunnel(std::function<void(bool started, const std::string& error)> done) override;
    void StartProxy(std::function<void(bool started, const std::string& error)> done) override;
    void StopTunnel(std::function<void()> done) override;
    void StopProxy(std::function<void()> done) override;
    void ClearTunnel(std::function<void()> done) override;

    AgentProviderClient(Ports ports, Changed changed);

private:
    void Ask(const std::string& action, std::function<void(bool, unsigned short, int, int)> done);
    void Stop(std::function<void()> done);
    void Compose();
    bool ServiceUp() const;

    Ports m_ports;
    Changed m_changed;
    std::string m_serviceState;
    bool m_agentConnected = false;
    bool m_agentAnswered = false;
    int m_agentTunnel = 1;
    int m_agentProxy = 1;
    bool m_stopAsked = false;
    unsigned m_generation = 0;  // answers from before a lost connection are dropped
    ProviderStatus m_tunnel = ProviderStatus::disconnected;
    ProviderStatus m_proxy = ProviderStatus::disconnected;
};

}  // namespace veyra::statusapp
