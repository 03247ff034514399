/*
 * Drives the tunnel and the proxy through start, repair, restart and stop. LoadPrefsAndStartVPN is
 * the common entry: repairs, tunnel restarts, the network's return and Reload lead back to it, and
 * a started tunnel goes on to start the proxy. Status reports count only while the matching
 * observed flag is set; the start methods set it, and teardown clears it. Three separate budgets
 * bound the loops, so proxy failures do not use up tunnel attempts.
 */
#include "status_app/ProviderSupervisor.h"

#include "logging/TraceLog.h"

namespace veyra::statusapp {

using logging::eLogError;
using logging::eLogInfo;

// Takes a plain number so that values outside the enum are accepted: 3 gives "connected", while -1
// and 6 give "unknown". The table must keep the order of ProviderStatus.
const char* ProviderStatusName(int status) {
    static const char* const kNames[] = {"invalid",   "disconnected", "connecting",
                                         "connected", "reasserting",  "disconnecting"};
    return status >= 0 && status <= 5 ? kNames[status] : "unknown";
}

ProviderSupervisor::ProviderSupervisor(std::shared_ptr<AgentProviders> providers, Scheduler schedule, AppLog log,
                                       Limits limits)
    : m_providers(std::move(providers)),
      m_schedule(std::move(schedule)),
      m_log(log),
      m_repair("Repairing the tunnel configuration", limits.attempts, limits.delay, log),
      m_tunnelRestart("Restarting the tunnel", limits.attempts, limits.delay, log),
      m_proxyRestart("Restarting the proxy", limits.attempts, limits.delay, log) {}

void ProviderSupervisor::Info(const char* function, const std::string& message) const {
    if (m_log) m_log(eLogInfo, function, message);
}

void ProviderSupervisor::LoadPrefsAndStartVPN() {
    static constexpr const char* kFn = "loadPrefsAndStartVPN()";
    Info(kFn, "Starting loadPrefsAndStartVPN");
    const auto status = m_providers->TunnelStatus();
    m_tunnelObserved = true;
    Info(kFn, std::string("VPN connection status is ") + ProviderStatusName(static_cast<int>(status)));
    if (status == ProviderStatus::connected || status == ProviderStatus::connecting) {
        Info(kFn, "VPN tunnel is in connecting/connected state skip loadingprefs again.");
        return;
    }
    m_providers->StartTunnel([this](bool started, const std::string& error) {
        if (started) {
            // An accepted start resets only the repair count; the restart count waits for a
            // connected report in OnTunnelStatus.
            m_repair.Succeeded();
            LoadPrefsAndStartTransparentProxy();
            Info(kFn, "VPN started");
            return;
        }
        if (m_log) m_log(eLogError, kFn, "VPN did not start: " + error);
        // AllowAnother counts the failure as well as answering, so it must be called once per
        // failure.
        if (!m_repair.AllowAnother(error)) return;
        m_schedule(m_repair.Delay(), [this] {
            Info("clearPrefsAndStartVPN()", "Starting clearPrefsAndStartVPN");
            // Nested completions keep the order: the tunnel is stopped before its configuration is
            // cleared, and cleared before the next start.
            m_providers->StopTunnel([this] { m_providers->ClearTunnel([this] { LoadPrefsAndStartVPN(); }); });
        });
    });
}

void ProviderSupervisor::LoadPrefsAndStartTransparentProxy() {
    static constexpr const char* kFn = "loadPrefsAndStartTransparentProxy()";
    const auto status = m_providers->ProxyStatus();
    m_proxyObserved = true;
    Info(kFn, std::string("Proxy Tunnel status: ") + ProviderStatusName(static_cast<int>(status)));
    if (status == ProviderStatus::connected || status == ProviderStatus::connecting) {
        Info(kFn, "Proxy tunnel is in connecting/connected state skip loadingprefs again.");
        return;
    }
    // A refused start is only logged here and uses no restart attempt; those are counted in
    // OnProxyStatus when the proxy reports disconnected.
    m_providers->StartProxy([this](bool started, const std::string& error) {
        if (started)
            Info(kFn, "Proxy Tunnel Starting");
        else
            Info(kFn, "startVPNTunnel failed for proxy, error: " + error);
    });
}

void ProviderSupervisor::OnProxyStatus(ProviderStatus status) {
    if (!m_proxyObserved) return;
    static constexpr const char* kFn = "addProxyStatusObserver(session:)";
    Info(kFn, std::string("proxy connection status is ") + ProviderStatusName(static_cast<int>(status)));
    if (status == ProviderStatus::connected) m_proxyRestart.Succeeded();
    if (status != ProviderStatus::disconnected) return;
    if (!m_proxyRestart.AllowAnother("proxy disconnected")) return;
    m_schedule(m_proxyRestart.Delay(), [this] {
        // The flag is checked again after the delay, because a tunnel loss, a reload or
        // termination may have ended observation meanwhile.
        if (m_proxyObserved) LoadPrefsAndStartTransparentProxy();
    });
}

void ProviderSupervisor::OnTunnelStatus(ProviderStatus status) {
    if (!m_tunnelObserved) return;
    static constexpr const char* kFn = "addVPNStatusObserver(session:)";
    if (status == ProviderStatus::connected) m_tunnelRestart.Succeeded();
    if (status != ProviderStatus::invalid && status != ProviderStatus::disconnected) {
        Info(kFn, std::string("VPN connection status is ") + ProviderStatusName(static_cast<int>(status)));
        return;
    }
    Info(kFn, "VPN connection status is disconnected/invalid");
    // Both flags drop before the restart is planned. Repeated tunnel reports for the same outage
    // then use no further attempts, and the proxy's own disconnect starts no competing restart.
    // LoadPrefsAndStartVPN sets the tunnel flag again.
    m_proxyObserved = false;
    m_tunnelObserved = false;
    if (!m_tunnelRestart.AllowAnother("tunnel disconnected")) return;
    m_schedule(m_tunnelRestart.Delay(), [this] { m_providers->StopProxy([this] { LoadPrefsAndStartVPN(); }); });
}

void ProviderSupervisor::OnNetworkPath(bool satisfied) {
    if (!m_pathMonitor) return;
    if (!satisfied) {
        m_networkAvailable = false;
        return;
    }
    // Only a change to available goes on. The value starts empty, so the first satisfied path
    // counts as a change, while a second satisfied report in a row does nothing.
    if (m_networkAvailable == true) return;
    m_networkAvailable = true;
    if (m_tunnelObserved && m_providers->TunnelStatus() == ProviderStatus::disconnected) {
        Info("addVPNStatusObserver(session:)", "Network came online with disconnected VPN - connecting");
        LoadPrefsAndStartVPN();
    }
}

void ProviderSupervisor::Reload() {
    // Cleared before the stops, so the disconnects they cause are not taken for outages and
    // charged to the restart budgets.
    m_proxyObserved = false;
    m_tunnelObserved = false;
    m_providers->StopProxy([this] { m_providers->StopTunnel([this] { LoadPrefsAndStartVPN(); }); });
}

void ProviderSupervisor::StopObserving() {
    m_proxyObserved = false;
    m_tunnelObserved = false;
    // Nothing in this class sets this flag again, so path reports stay ignored for the rest of the
    // object's life.
    m_pathMonitor = false;
}

void ProviderSupervisor::StopBoth(std::function<void()> done) {
    Info("stopProxy(session:completionHandler:)", "Starting stopProxy");
    // The proxy goes down before the tunnel, the reverse of the start order. The lambda is mutable
    // so that done can be moved on to the tunnel's stop, whose completion it becomes.
    m_providers->StopProxy([this, done = std::move(done)]() mutable {
        Info("stopVpn(session:completionHandler:)", "Starting stopVPN");
        m_providers->StopTunnel(std::move(done));
    });
}

}  // namespace veyra::statusapp
