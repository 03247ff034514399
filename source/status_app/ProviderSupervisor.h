#pragma once
// Keeps the agent's two providers (packet tunnel, then transparent proxy) running from the desktop
// session: starts them after the service runs, restarts what went down, starts a disconnected tunnel
// when the network comes back, and serves the reload that stops both and starts them again. Repairs
// and restarts wait between attempts and stop after a bounded number, saying why. Only the agent's own
// providers are ever touched.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "status_app/AppLog.h"
#include "status_app/ExtensionActivation.h"
#include "status_app/RetryBudget.h"

namespace veyra::statusapp {

// The providers' states, numbered as the system numbers them.
enum class ProviderStatus : int {
    invalid = 0,
    disconnected = 1,
    connecting = 2,
    connected = 3,
    reasserting = 4,
    disconnecting = 5
};
const char* ProviderStatusName(int status);

// The agent's providers as the service-control interface offers them; completions run on the main loop.
class AgentProviders {
public:
    virtual ~AgentProviders() = default;
    virtual ProviderStatus TunnelStatus() = 0;
    virtual ProviderStatus ProxyStatus() = 0;
    // The tunnel starts with the server address "127.0.0.1".
    virtual void StartTunnel(std::function<void(bool started, const std::string& error)> done) = 0;
    virtual void StartProxy(std::function<void(bool started, const std::string& error)> done) = 0;
    virtual void StopTunnel(std::function<void()> done) = 0;
    virtual void StopProxy(std::function<void()> done) = 0;
    // Drops the tunnel's kept configuration so that the next start makes it anew.
    virtual void ClearTunnel(std::function<void()> done) = 0;
};

class ProviderSupervisor {
public:
    struct Limits {
        int attempts = 3;
        std::chrono::milliseconds delay{10000};
    };
    ProviderSupervisor(std::shared_ptr<AgentProviders> providers, Scheduler schedule, AppLog log, Limits limits);

    void LoadPrefsAndStartVPN();
    void LoadPrefsAndStartTransparentProxy();
    void OnTunnelStatus(ProviderStatus status);
    void OnProxyStatus(ProviderStatus status);
    void OnNetworkPath(bool satisfied);
    void Reload();
    // Termination: observation ends first so that the stops restart nothing; done runs in every case.
    void StopObserving();
    void StopBoth(std::function<void()> done);

private:
    void Info(const char* function, const std::string& message) const;

    std::shared_ptr<AgentProviders> m_providers;
    Scheduler m_schedule;
    AppLog m_log;
    RetryBudget m_repair;         // refused tunnel starts: clear and start again
    RetryBudget m_tunnelRestart;  // the tunnel went down
    RetryBudget m_proxyRestart;   // the proxy went down
    bool m_tunnelObserved = false;
    bool m_proxyObserved = false;
    bool m_pathMonitor = true;
    std::optional<bool> m_networkAvailable;
};

}  // namespace veyra::statusapp
