// The signal handlers, the tunnels of logged-on users, the latest-version notice and the forced update.

#include <filesystem>

#include "logging/TraceLog.h"
#include "util/consoleuser_us/ConsoleUserInfo.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/tolk-comm/TolkResult.h"

namespace veyra {

using boost::system::error_code;
using namespace logging;

// Does no connection work itself: it wakes the monitor, or leaves that to the end of a lookup
// still under way. With no lookup component there is nothing to wait for, and the monitor is woken
// at once.
void VeyrConnectionManager::HandleConnectList() {
    if (m_env.lookup) {
        // The list of a lookup that has not ended: a pass now would find the lookup still running.
        // Its end wakes the monitor (HandleLookupSettled).
        const int32_t result = m_env.lookup->GetTolkResult();
        if (result == eTolkResultRequested || result == eTolkResultInProgress) return;
    }
    WakeMonitor();
}

// Decides in steps: whether traffic has a route, whether the mode rules out a reaction, whether
// the tunnels have already moved, and then whether to go passive or reconnect. The steps that
// return early come before ResetConnectionState, so they leave the connection state alone.
void VeyrConnectionManager::HandleOutboundAddress(bool initial, const std::string& destination,
                                                  const util::IP::IpAddr_t& outbound, const util::IP::IpAddr_t& gateway,
                                                  const error_code& error) {
    const std::string outboundText = util::IP::IpAddrToString(outbound);
    VEYRA_TRACE(eLogInfo, "Received %s outbound event notification to %s via %s through gateway %s",
                initial ? "initial" : "updated", destination.c_str(), outboundText.c_str(),
                util::IP::IpAddrToString(gateway).c_str());
    const std::string first = initial ? "Initial routing configuration" : "Routing has changed";
    bool routed = false;
    // With "none" there is no host to find a route to, so this counts as routed even when the
    // outbound address is invalid.
    if (destination == "none") {
        VEYRA_TRACE(eLogDebug, "Performing Tolk request because tolkhost is none");
        routed = true;
    } else if (outbound.IsValid()) {
        Diag(first + " - traffic to " + destination + " now routed through interface with address: " + outboundText);
        routed = true;
    } else {
        Diag(first + " - waiting for route to " + destination);
        if (error && m_env.lookup) m_env.lookup->SetTolkState(1, "No route for traffic to Tolk");
    }
    // Read once and used to the end: the branches below must act on the mode as it was when the
    // event came, not on one set meanwhile.
    const TunnelMode mode = GetTunnelMode();
    if (mode == eTunnelDenied) {
        VEYRA_TRACE(eLogWarning, "Veyra has been denied - not handling outbound address change");
        return;
    }
    if (mode == eDisabledByUser) {
        VEYRA_TRACE(eLogInfo, "Veyra is disabled by user - not handling outbound address change");
        return;
    }
    if (mode == eTunnelConnected && outbound.IsValid() && TunnelsRunOver(outbound)) {
        // The tunnels noticed the change themselves and were already connected again from the new
        // address: one change, one reconnect.
        VEYRA_TRACE(eLogInfo, "The tunnels already run over %s - not reconnecting for the outbound address change",
                    outboundText.c_str());
        if (m_proxyCollectorStarted && m_env.services) m_env.services->RefreshProxyInfo();
        return;
    }
    ResetConnectionState(true);
    // No route: a live connection is logged as lost and its tunnels closed before the mode
    // changes. SetTunnelMode may still turn the request into eTunnelFailedMode when the services
    // report a network.
    if (!routed) {
        if (mode == eTunnelConnected) {
            LogDisconnectionEvent("Network Change", "", "Network Change", "", 0);
            CloseAllTunnels(false);
        }
        SetTunnelMode(ePassiveNoNetwork);
        return;
    }
    VEYRA_TRACE(eLogInfo, "Reconnecting due to outbound address change (tunnelMode: %s)", TunnelModeName(mode));
    if (mode == eTunnelRetry && StartOverLookupServes(outbound)) {
        // The connection started over moments ago (its tunnel failed with the old address, as it
        // does at once) and its lookup is asked for or answered. Asked again so soon, the lookup
        // client would hold the request until 4 s after the first and the result "requested" until
        // then: the reconnect would wait for it. A loss of the datapod's, or a second change to
        // another address, comes with a lookup of its own (the one at hand may be the old network's).
        VEYRA_TRACE(eLogInfo, "The connection started over less than %d s ago - no second lookup for the change",
                    static_cast<int>(kRepeatedLookupWindow.count()));
    } else {
        RequestStartOverLookup(false);
    }
    // A connected agent closes its tunnels and sets no mode here. From the other modes that get
    // this far, the retry mode is set directly, which also puts the driver into pass-through or
    // block according to failOpen.
    if (mode == eTunnelConnected)
        CloseAllTunnels(true);
    else
        SetTunnelMode(eTunnelRetry);
    if (m_proxyCollectorStarted && m_env.services) {
        VEYRA_TRACE(eLogInfo, "Restarting ProxyInfoCollector on network change");
        m_env.services->RefreshProxyInfo();
    }
}

bool VeyrConnectionManager::TunnelsRunOver(const util::IP::IpAddr_t& local) {
    const auto system = m_tunnelPool.GetSystemTunnel().lock();
    if (!system || system->GetStatus() || !system->IsConnected()) return false;
    for (const auto& weak : m_tunnelPool.GetAllTunnels()) {
        const auto tunnel = weak.lock();
        if (!tunnel || tunnel->GetStatus()) continue;
        if (tunnel->GetLocalAddress() != local) return false;
    }
    return true;
}

// The lookup decides whether the user change matters; when it returns false, nothing is reset.
// Otherwise the state is reset before the new check is requested, so that the reset does not fall
// on the fresh request.
void VeyrConnectionManager::HandleConsoleUser(const util::ConsoleUserInfo& user) {
    if (!m_env.lookup || !m_env.lookup->HandleConsoleUserNotification(user)) return;
    ResetConnectionState(true);
    m_env.lookup->RequestTolkCheck();
    SetTunnelMode(eTunnelRetry);
}

// With several concurrent users, the system tunnel must exist before the user tunnels are brought
// in line with the logged-on users; otherwise the connection starts over and the result is false.
// A single failed user does not change the result there. With one user, the result follows the
// default user's lookup and connection.
bool VeyrConnectionManager::ConnectUserTunnelsForLoggedOnUsers() {
    if (MultiUser()) {
        if (!GetMultiUserSystemTunnel().lock()) {
            VEYRA_TRACE(eLogInfo, "System tunnel not found, reconnecting");
            ResetConnectionState(true);
            if (m_env.lookup) m_env.lookup->RequestTolkCheck();
            SetTunnelMode(eTunnelRetry);
            return false;
        }
        const std::set<std::string> users = m_env.loggedOnUsers ? m_env.loggedOnUsers() : std::set<std::string>();
        for (const auto& name : users) {
            if (!m_env.identity) break;
            error_code error;
            // A name whose user info cannot be had is passed over without stopping the others; it
            // is looked up again at the next call if still logged on.
            const auto info = m_env.identity->GetUserInfoForUser(name, error);
            if (info && !IsTunnelConnectedForUser(info->GetId())) ConnectTunnelForUser(info);
        }
        // The tunnels of users who have logged off since the last look close. A user who never
        // logged on (a process of a service account) keeps the tunnel its traffic opened.
        std::set<std::string> loggedOff;
        {
            // Compares the last look with this one and then replaces it, under one lock, so that a
            // logoff is acted on in one pass. Example: last {a, b}, now {b, c} gives loggedOff
            // {a}, and {b, c} is kept for the next pass.
            std::lock_guard lock(m_loggedOnMutex);
            for (const auto& name : m_lastLoggedOn)
                if (users.count(name) == 0) loggedOff.insert(name);
            m_lastLoggedOn = users;
        }
        const auto system = GetMultiUserSystemTunnel().lock();
        for (const auto& weak : m_tunnelPool.GetAllTunnels()) {
            const auto tunnel = weak.lock();
            // The system tunnel stays even when the user it belongs to logs off, since multi-user
            // operation depends on it.
            if (!tunnel || tunnel == system) continue;
            const auto user = tunnel->GetUser();
            if (user && loggedOff.count(user->GetName()) != 0) {
                VEYRA_TRACE(eLogInfo, "Removing tunnel for user %s", user->GetName().c_str());
                // Setup is held off while the tunnel is taken out. The local `tunnel` still holds
                // a reference, so the tunnel cannot end until both this lock and the pool's are
                // released.
                std::lock_guard lock(m_tunnelSetupMutex);
                m_tunnelPool.RemoveTunnel(tunnel.get());
            }
        }
        return true;
    }
    if (!m_env.identity) {
        VEYRA_TRACE(eLogError, "Unable to connect tunnels, can't get identity cache component");
        return false;
    }
    error_code error;
    const auto user = m_env.identity->GetDefaultUserInfo(error);
    if (error) {
        const std::string assigned = Str("x-assignedUser");
        if (!assigned.empty())
            VEYRA_TRACE(eLogInfo, "Failed to get userinfo for assigned user %s ", error.message().c_str());
        else
            VEYRA_TRACE(eLogInfo, "Failed to get userinfo for current console user %s ", error.message().c_str());
        return false;
    }
    // No user and no error means that there is nobody to connect, which counts as success, as does
    // a tunnel already up.
    if (user && !IsTunnelConnectedForUser(user->GetId())) return ConnectTunnelForUser(user);
    return true;
}

// A tunnel with an error status counts as not connected, whatever IsConnected says, so the callers
// above set up a new one.
bool VeyrConnectionManager::IsTunnelConnectedForUser(uint32_t userId) {
    const auto tunnel = m_tunnelPool.GetTunnelForUser(userId).lock();
    return tunnel && !tunnel->GetStatus() && tunnel->IsConnected();
}

// A missing identity component is reported through `error`, so callers have to check it as well as
// the pointer.
std::shared_ptr<util::UserInfo> VeyrConnectionManager::GetDefaultUserInfo(error_code& error) {
    if (!m_env.identity) {
        error = util::MakeErrorCode(util::eTunnelInvalidState);
        return {};
    }
    return m_env.identity->GetDefaultUserInfo(error);
}

// Either starts a forced update or tells the notifier about a newer version, not both. The refusal
// of a forced update is logged once per version, because this is called repeatedly.
void VeyrConnectionManager::SendLVIToNotifiers() {
    if (Bool("latestVeyraForceUpdate", false)) {
        if (!m_env.updater) {
            // A forced update runs an installer: without an updater that checks its signature it is refused.
            const std::string version = Str("latestVeyraVersion");
            std::lock_guard lock(m_lviMutex);
            if (m_lastRefusedForcedVersion != version) {
                m_lastRefusedForcedVersion = version;
                Diag("Forced update to version " + version +
                     " refused: no updater that checks the installer's signature is available");
            }
            return;
        }
        // The posted work holds a shared pointer, so the manager outlives a download that is still
        // queued.
        auto self = shared_from_this();
        Post([self] { self->DownloadInstallerForForcedUpdate(); });
        return;
    }
    const std::string version = Str("latestVeyraVersion");
    const std::string url = Str("latestVeyraUrl");
    const bool prompt = Bool("promptForUpdate", true);
    if (version.empty() || url.empty()) {
        VEYRA_TRACE(eLogInfo, "Not sending LVI, one of the fields is empty, version:%s  url:%s", version.c_str(),
                    url.c_str());
        return;
    }
    // Once per version (and address and prompt choice), not with every status tick.
    const std::string key = version + '\n' + url + '\n' + (prompt ? "1" : "0");
    {
        // The lock is dropped before the services are called. The key is stored after a successful
        // send, so a failed one is tried again at the next call.
        std::lock_guard lock(m_lviMutex);
        if (key == m_lastLviKey) return;
    }
    if (m_env.services && m_env.services->SendLatestVersionInfo(version, url, prompt, "")) {
        VEYRA_TRACE(eLogNotice, "Sending LVI to notifier version:%s  url:%s", version.c_str(), url.c_str());
        std::lock_guard lock(m_lviMutex);
        m_lastLviKey = key;
    } else {
        VEYRA_TRACE(eLogError, "Unable to send LVI to notifier because pUIComm is null");
    }
}

// m_downloadMutex lets one download run at a time. The path lock is held just for the check, so
// readers of the path do not wait for the download.
void VeyrConnectionManager::DownloadInstallerForForcedUpdate() {
    std::unique_lock downloadLock(m_downloadMutex);
    {
        std::shared_lock pathLock(m_updaterPathMutex);
        if (m_downloadInProgress || !m_updaterInstallerPath.empty()) return;
    }
    if (!m_env.updater) return;
    m_downloadInProgress = true;
    std::string path;
    // An empty path without an error is a failure too. Clearing the flag lets a later call try
    // again.
    if (const error_code error = m_env.updater->Download(path); error || path.empty()) {
        VEYRA_TRACE(eLogError, "Updater download failed");
        m_downloadInProgress = false;
        return;
    }
    SetUpdaterInstallerPath(path);
    VEYRA_TRACE(eLogNotice, "%s updater downloaded successfully (%s)", Str("latestVeyraVersion").c_str(), path.c_str());
}

void VeyrConnectionManager::SetUpdaterInstallerPath(const std::string& path) {
    std::unique_lock lock(m_updaterPathMutex);
    m_updaterInstallerPath = path;
}

void VeyrConnectionManager::ManageForcedUpdate() {
    std::string path;
    {
        // The path is copied and the lock released before the installer starts: the failure branch
        // calls SetUpdaterInstallerPath, which takes the same lock exclusively and would block on
        // a shared lock still held here.
        std::shared_lock lock(m_updaterPathMutex);
        path = m_updaterInstallerPath;
    }
    std::error_code fsError;
    // The overload with an error code does not throw; a path that cannot be examined is treated
    // like a missing file.
    if (path.empty() || !std::filesystem::exists(path, fsError)) return;
    if (!m_env.updater) {
        VEYRA_TRACE(eLogWarning, "Forced update not started as m_pAgentUpdater creation failed");
        return;
    }
    Diag("Starting update (forced) to version " + Str("latestVeyraVersion"));
    // Set ahead of Start so that the flag already holds while the installer is being launched; a
    // failed start takes it back.
    m_forcedUpdateStarted = true;
    if (const error_code error = m_env.updater->Start(path)) {
        VEYRA_TRACE(eLogError, "AgentUpdater::Start failed with error: %s", error.message().c_str());
        // remove also returns false when the file is already gone, which is no error; hence the
        // second test before logging.
        if (!std::filesystem::remove(path, fsError) && fsError)
            VEYRA_TRACE(eLogError, "Failed to delete updater (%d)%s", fsError.value(), fsError.message().c_str());
        SetUpdaterInstallerPath("");
        m_forcedUpdateStarted = false;
    }
}

// With an assigned user, events go through the system tunnel, otherwise through the default user's
// own. The result may be empty or expire later, so callers must lock it and test the pointer.
std::weak_ptr<ConnectionTunnel> VeyrConnectionManager::GetTunnelForPostingEvents() {
    error_code error;
    const auto user = GetDefaultUserInfo(error);
    if (error || !user) {
        VEYRA_TRACE(eLogError, "GetDefaultUserInfo failed with: %s", error.message().c_str());
        return {};
    }
    if (!Str("x-assignedUser").empty()) return m_tunnelPool.GetSystemTunnel();
    return m_tunnelPool.GetTunnelForUser(user->GetId());
}

// Gives an empty string both when there is no system tunnel and when that tunnel has no user.
std::string VeyrConnectionManager::GetUserNameFromVeyr() {
    const auto tunnel = m_tunnelPool.GetSystemTunnel().lock();
    if (!tunnel) {
        VEYRA_TRACE(eLogInfo, "Unable to get GetUserNameFromVeyr as tunnel doesn't exist");
        return {};
    }
    const auto user = tunnel->GetUser();
    return user ? user->GetUserNameFromVeyr() : std::string();
}

}  // namespace veyra
