// The connection monitor: once a second it looks at the tunnel mode and, while the agent wants a tunnel
// and has none, walks the datapods of the connect list over UDP and TCP. Also the set-up and closing
// of tunnels.

#include <algorithm>
#include <cinttypes>

#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/connection-manager/VeyrConnectionManagerDelegate.h"

namespace veyra {

using boost::system::error_code;
using namespace logging;

namespace {

// The key under which the multi-user system tunnel's set-up is marked as running.
constexpr uint64_t kSystemKey = 1ull << 32;

// The category is compared as well as the value, because the same number in another category, such
// as a socket error, means something else.
bool IsAgentError(const error_code& error, util::ApplicationError value) {
    return error.category() == util::GetApplicationCategory() && error.value() == value;
}

}  // namespace

using util::FormatErrorCode;

// Runs until a stop is asked for. Starting in eTunnelRetry makes the first pass go straight to
// ConnectPass; after each pass the thread rests for up to a second, or less when WakeMonitor or a
// stop ends the wait.
void VeyrConnectionManager::ConnectionMonitor() {
    SetTunnelMode(eTunnelRetry);
    while (RunMonitorPass()) {
        std::unique_lock lock(m_monitorMutex);
        // Looked at again under the mutex, so a stop that came during the pass ends the loop
        // without another wait.
        if (m_monitorStop) break;
        // A wake asked for during the pass is not lost: the next pass follows at once.
        if (m_monitorWake.wait_for(lock, std::chrono::seconds(1),
                                   [this] { return m_monitorWakePending || m_monitorStop.load(); }))
            VEYRA_TRACE(eLogInfo, "Monitor wait signaled to continue, monitor stop = %d", m_monitorStop.load() ? 1 : 0);
        // Cleared only after the wait and under the same lock, so several wakes asked for during
        // one pass lead to a single extra pass.
        m_monitorWakePending = false;
    }
}

// May be called from any thread. The flag is set under the monitor's mutex so that the wake cannot
// fall between the monitor's test of the flag and its going to sleep, where the notification alone
// would be lost.
void VeyrConnectionManager::WakeMonitor() {
    {
        std::lock_guard lock(m_monitorMutex);
        m_monitorWakePending = true;
    }
    m_monitorWake.notify_all();
}

void VeyrConnectionManager::HandleLookupSettled() { WakeMonitor(); }

// One round of the monitor: recheck tampering, connect or look after the tunnels as the mode
// demands, then carry out a pending disable, an automatic re-enable and the clean-up. False means
// that a stop was requested and the loop must end; a failed connection attempt still returns true.
bool VeyrConnectionManager::RunMonitorPass() {
    if (StopRequested()) return false;
    TunnelMode mode = GetTunnelMode();
    VEYRA_TRACE(eLogNotice, "Current tunnel mode: %d, %s", mode, TunnelModeName(mode));
    uint32_t tamper = m_tamperReasons;
    // Hosts-file tampering is the one reason that is checked again below. Denied for another
    // reason, the pass makes no connection attempt and only traces the state.
    bool denialTrace = mode == eTunnelDenied && !(tamper & eTamperHostsFile);
    if (tamper & eTamperHostsFile) {
        VEYRA_TRACE(eLogInfo, "Retrieving connection information to see if tampering is cleared");
        VeyrConnectionInfo info;
        ConnectionInfoState state = eConnInfoReady;
        // The lookup itself is the test: success clears the flag, the same tamper error keeps the
        // agent denied, and a different error proves neither, so the flag stays for the next pass.
        const error_code error = RetrieveConnectionInfo(info, state);
        VEYRA_TRACE(eLogInfo, "Tampering connection info retrieved (ec: %s:%d, tolkState: %u)", error.category().name(),
                    error.value(), state);
        if (!error) {
            VEYRA_TRACE(eLogError, "Agent hostname no longer tampered, clearing tamper flag");
            ClearTamperDetectionReason(eTamperHostsFile);
        } else if (IsAgentError(error, util::eHostFileTampering)) {
            SetTunnelMode(eTunnelDenied);
        } else {
            CloudEvent(7);
        }
        // Read again, because clearing the hosts-file reason changes the value and the trace below
        // should show what is left.
        tamper = m_tamperReasons;
        // This also keeps the pass out of the connect branch, even when the flag has just been
        // cleared; connecting waits for the next pass.
        denialTrace = true;
    }
    if (denialTrace) {
        if (tamper == 0)
            VEYRA_TRACE(eLogInfo, "Agent is in denial :-)");
        else
            VEYRA_TRACE(eLogInfo, "Agent is in Fail Closed due to Tampering mode: 0x%x", tamper);
    } else if (mode == eTunnelRetry || mode == eDisabledByAdmin) {
        ConnectPass(mode);
        if (StopRequested()) return false;
    } else if (mode == eTunnelConnected) {
        VEYRA_TRACE(eLogInfo, "Tunnel is currently connected");
        // With a single user, failing to have the user's tunnel sends the agent back to retry.
        // With several users the system tunnel counts by itself, so the mode stays connected and
        // the next pass tries the user tunnels again.
        if (!ConnectUserTunnelsForLoggedOnUsers() && !MultiUser()) SetTunnelMode(eTunnelRetry);
    } else {
        VEYRA_TRACE(eLogInfo, "Agent is in passive mode");
    }
    VEYRA_TRACE(eLogInfo, "Monitor current tunnel mode: %s (tunMode: %s)", TunnelModeName(GetTunnelMode()),
                TunnelModeName(mode));
    bool disable = false;
    {
        std::unique_lock lock(m_disableMutex);
        disable = m_disableRequested;
        // The request is taken and cleared in one step, so it is carried out once, and
        // DisableByUser runs after the lock has been released.
        m_disableRequested = false;
    }
    if (disable) DisableByUser(1);
    // The mode given here is the one this pass worked with, updated by ConnectPass; it is not read
    // again after the disable just above.
    if (ShouldAutoEnable(mode)) AutoReenable();
    CleanUpTunnelsWithErrors();
    FailedModeRetry();
    return true;
}

// Makes at most one attempt at one datapod per call; walking the list is spread over successive
// passes through m_endpointCursor and m_attemptUdp. The caller's mode is passed by reference and
// refreshed when it changes here, since the rest of the pass relies on it.
void VeyrConnectionManager::ConnectPass(TunnelMode& mode) {
    VEYRA_TRACE(eLogInfo, "ConnectionMonitor retrieving connection info");
    VeyrConnectionInfo info;
    ConnectionInfoState state = eConnInfoReady;
    error_code error = RetrieveConnectionInfo(info, state);
    VEYRA_TRACE(eLogInfo, "ConnectionMonitor connection info retrieved (ec: %s:%d, tolkState: %u)",
                error.category().name(), error.value(), state);
    // These states settle the pass by themselves, so they are handled before the error is looked
    // at. States not listed go on to the error check below.
    switch (state) {
        case eConnInfoLookupPending:
            VEYRA_TRACE(eLogNotice, "Tolk is still connecting");
            mode = GetTunnelMode();
            return;
        case eConnInfoNoNetwork:
            VEYRA_TRACE(eLogNotice, "No network available");
            SetTunnelMode(ePassiveNoNetwork);
            mode = GetTunnelMode();
            return;
        case eConnInfoPassive:
            Diag("Tolk Response: PASSIVE - Your network is already protected (egress: " + Str("egressIP") + ")");
            VEYRA_TRACE(eLogNotice, "Going passive by Tolk");
            SetTunnelMode(ePassiveByLocation);
            mode = GetTunnelMode();
            return;
        case eConnInfoDefaultCustomerId:
            SetTunnelMode(eTunnelFailedMode, false, error.value());
            mode = GetTunnelMode();
            return;
        default:
            break;
    }
    if (!error) {
        if (state == eConnInfoDisabledByAdmin) {
            // Only the change into this mode closes the tunnels. While the agent is already
            // disabled, each pass merely repeats the lookup and so notices when the disable has
            // ended.
            if (mode != eDisabledByAdmin) {
                VEYRA_TRACE(eLogNotice, "Disabled by Admin");
                if (m_env.lookup) m_env.lookup->ClearTolkStates();
                // The mode must be set before the tunnels are closed: CloseAllTunnels returns
                // early when it finds eDisabledByAdmin, so its reconnect argument does not turn
                // the mode back to retry.
                SetTunnelMode(eDisabledByAdmin);
                CloseAllTunnels(true);
                mode = GetTunnelMode();
            }
            return;
        }
        // Without a list, a connection is possible only through a proxy over TCP. The returns in
        // this branch count as no failure: neither the cursor nor the tunnel mode changes.
        if (info.connectList.empty()) {
            const bool proxyTcp = info.proxy && info.useTcp == 1;
            if (!m_attemptUdp && proxyTcp) {
                VEYRA_TRACE(eLogNotice, "Attempting to connect to cloud through proxy");
                error = OpenCloudConnection(info);
                mode = GetTunnelMode();
            } else if (m_attemptUdp && proxyTcp) {
                VEYRA_TRACE(eLogInfo, "Stop trying to connect UDP through a proxy");
                // Nothing is opened in this pass. With the flag cleared, the next pass with the
                // same connection information takes the branch above and connects through the
                // proxy.
                m_attemptUdp = false;
                return;
            } else if (m_attemptUdp && info.proxy && info.useTcp == 0) {
                VEYRA_TRACE(eLogError, "Won't attempt to connect through proxy via UDP");
                return;
            } else {
                VEYRA_TRACE(eLogError, "Data pod connection list is empty!");
                return;
            }
        } else {
            bool isLast = false;
            Diag("Attempting to connect to " + GetCurrentDatapodName(info, isLast) + " via " +
                 (info.useTcp ? "TCP" : "UDP"));
            error = OpenCloudConnection(info);
            mode = GetTunnelMode();
            // The failed attempt was already made over TCP although UDP was still flagged.
            // Clearing the flag makes HandleConnectResult treat it as a TCP failure rather than
            // announce a fallback to TCP.
            if (error && m_attemptUdp && info.useTcp == 1) m_attemptUdp = false;
        }
    }
    // An error from the lookup arrives here too, when its state was none of those handled above;
    // no tunnel was attempted in that case.
    HandleConnectResult(error, state, info, mode);
}

// After a failed TCP attempt the UDP mode is loaded anew, so that the next datapod need not be
// tried over TCP alone. With the setting off, m_attemptUdp stays as it is.
void VeyrConnectionManager::HandleFallback(const VeyrConnectionInfo& info) {
    if (Bool("attemptUdpConnectionOnFallback", true) && info.useTcp == 1) LoadUdpMode();
}

// Connects nothing itself but prepares the next pass. Both for foreign errors and for the agent's
// own, the order is the same: all endpoints tried, then a TCP failure, then exclusive UDP, then
// falling back from UDP to TCP. Some of the agent's own errors are dealt with before that and
// leave the walk through the list alone.
void VeyrConnectionManager::HandleConnectResult(const error_code& error, ConnectionInfoState state,
                                                const VeyrConnectionInfo& info, TunnelMode& mode) {
    if (StopRequested()) return;
    // No error does not prove a new tunnel: OpenCloudConnection also returns success when one was
    // already connected or when its tunnel was discarded after a close. The mode is therefore left
    // untouched here.
    if (!error) {
        if (state == eConnInfoReady) VEYRA_TRACE(eLogNotice, "ConnectionMonitor connected");
        return;
    }
    if (error.category() != util::GetApplicationCategory()) {
        if (m_endpointCursor.AllTried()) {
            // Forgetting the list also sets the lookup result to failed, so the exhausted list is
            // not walked again.
            if (m_env.lookup) m_env.lookup->ResetConnectList();
            VEYRA_TRACE(eLogNotice, "Connection attempts to all datapods failed");
            SetTunnelMode(eTunnelFailedMode);
            mode = GetTunnelMode();
        } else if (!m_attemptUdp) {
            VEYRA_TRACE(eLogError, "Unhandled error ec.value:%d  category:%s  message:%s", error.value(),
                        error.category().name(), error.message().c_str());
            HandleFallback(info);
        } else if (m_udpMode == eUdpExclusive) {
            VEYRA_TRACE(eLogNotice,
                        "Unable to establish UDP tunnel connection (%d:%s:%s), aborting attempt and retrying.",
                        error.value(), error.category().name(), error.message().c_str());
        } else {
            VEYRA_TRACE(
                eLogNotice,
                "Unable to establish UDP tunnel connection (%d:%s:%s). Falling back to TCP for tunnel connection.",
                error.value(), error.category().name(), error.message().c_str());
            // The cursor has not moved, so the next pass tries the same datapod over TCP before
            // any other.
            m_attemptUdp = false;
        }
        return;
    }
    switch (error.value()) {
        case util::eNotInitialized:
            VEYRA_TRACE(eLogInfo, "RetrieveConnectionInfo returned %s", error.message().c_str());
            return;
        case util::eTolkCommFailed:
            // Only these two states lead to failed mode; with another state the mode stays and the
            // next pass asks again.
            if (state == eConnInfoNoConsoleUser || state == eConnInfoNoConnectList) {
                VEYRA_TRACE(eLogNotice, state == eConnInfoNoConsoleUser ? "Tolk not checked - no console user."
                                                                        : "Tolk failed - no connect list");
                SetTunnelMode(eTunnelFailedMode);
                mode = GetTunnelMode();
            }
            return;
        case util::eHostFileTampering:
            // The tamper cases return before the cursor or the UDP flag is considered, since the
            // failure is not held against a datapod.
            SetTamperDetectionReason(eTamperHostsFile);
            return;
        case util::eCSTampering:
            SetTamperDetectionReason(eTamperConfigStore);
            return;
        case util::eInvalidServerCertificate:
            SetTamperDetectionReason(eTamperCertificate);
            return;
        case util::eHttpProxyDenied:
            Diag("Proxy connection refused, ignoring proxy and retrying DPs.");
            // A refusal by the proxy says nothing about the datapods. The proxy is forgotten and
            // the walk starts over with a reset cursor, so endpoints that failed through the proxy
            // get another chance.
            LoadUdpMode();
            m_endpointCursor.Reset();
            if (m_env.lookup) m_env.lookup->ResetProxyUsed();
            return;
        default:
            break;
    }
    if (error.value() != util::eTimeout) Diag("Couldn't establish connection due to error " + FormatErrorCode(error));
    if (m_endpointCursor.AllTried()) {
        if (m_env.lookup) {
            m_env.lookup->ResetConnectList();
            VEYRA_TRACE(eLogNotice, "Tolk failed on all DP's in the list.");
            SetTunnelMode(eTunnelFailedMode);
            mode = GetTunnelMode();
        }
    } else if (!m_attemptUdp) {
        VEYRA_TRACE(eLogNotice, "Unable to establish TCP tunnel connection (%s), aborting attempt and retrying.",
                    error.message().c_str());
        HandleFallback(info);
    } else if (m_udpMode == eUdpExclusive) {
        VEYRA_TRACE(eLogNotice, "Unable to establish UDP tunnel connection (%s), aborting attempt and retrying.",
                    error.message().c_str());
    } else {
        VEYRA_TRACE(eLogNotice,
                    "Unable to establish UDP tunnel connection (%s). Falling back to TCP for tunnel connection.",
                    error.message().c_str());
        m_attemptUdp = false;
    }
}

// Works in three stages: reserve the set-up under the lock, connect without it, then join the pool
// under the lock if nothing closed the tunnels meanwhile. The returned error drives
// HandleConnectResult; on failure the cursor is either moved to the next endpoint or left in place
// for a TCP attempt.
error_code VeyrConnectionManager::OpenCloudConnection(const VeyrConnectionInfo& info) {
    if (!m_cipher) return util::MakeErrorCode(util::eCipherNotCreated);
    const bool multi = MultiUser();
    // User ids are handled as 32-bit values, at most 4294967295. This key is 4294967296, so it
    // cannot clash with a user's entry in m_connecting.
    const uint64_t setupKey = kSystemKey;
    uint64_t generation = 0;
    {
        // The set-up lock covers the checks and the pool's change, not the connect itself nor the pause
        // after a forced update: packets of connected tunnels keep flowing meanwhile.
        std::unique_lock lock(m_tunnelSetupMutex);
        if (GetTunnelMode() == eTunnelConnected) {
            VEYRA_TRACE(eLogWarning, "Request to open cloud connection when connection was already established");
            return {};
        }
        // One system tunnel is set up at a time. The wait gives the lock up, which lets the
        // running set-up take it and erase its key.
        m_setupDone.wait(lock, [&] { return m_connecting.count(setupKey) == 0; });
        m_connecting.insert(setupKey);
        // Remembered together with the reservation. If it is 4 here and CloseAllTunnels raises it
        // to 5 during the connect, the comparison below fails and the new tunnel is dropped.
        generation = m_tunnelGeneration;
    }
    // Removes the reservation on every way out, including an exception; a key left behind would
    // make the next set-up wait for good. The destructor takes the set-up lock itself, so the
    // guard lives outside the locked blocks.
    struct Done {
        VeyrConnectionManager& self;
        uint64_t key;
        ~Done() {
            {
                std::lock_guard lock(self.m_tunnelSetupMutex);
                self.m_connecting.erase(key);
            }
            self.m_setupDone.notify_all();
        }
    } done{*this, setupKey};

    if (!m_forcedUpdateStarted) {
        ManageForcedUpdate();
        // The pause applies only to the call that started the update; once the flag is set, later
        // attempts skip both steps.
        if (m_forcedUpdateStarted && m_env.clock) m_env.clock->Sleep(kForcedUpdatePause);
    }
    error_code error;
    const auto user = GetDefaultUserInfo(error);
    if (error) {
        VEYRA_TRACE(eLogError, "GetDefaultUserInfo failed with: %s", error.message().c_str());
        return error;
    }
    if (!user) {
        VEYRA_TRACE(eLogError, "User info not retrieved");
        return util::MakeErrorCode(util::eNotFound);
    }
    VEYRA_TRACE(eLogInfo, "Opening a new tunnel for user %s (domain:%s)", user->GetName().c_str(),
                user->GetDomain().c_str());
    std::shared_ptr<ConnectionTunnel> tunnel;
    if (m_env.tunnels) tunnel = m_env.tunnels->CreateTunnel(info, m_endpointCursor.Index(), m_cipher, user);
    if (!tunnel) {
        const error_code failed = util::MakeErrorCode(util::eObjectNotCreated);
        VEYRA_TRACE(eLogWarning, "Couldn't get a system tunnel, %s, %d", failed.message().c_str(), failed.value());
        CloudEvent(5);
        return failed;
    }
    const error_code status = tunnel->GetStatus();
    if (!status) {
        // With a single user the tunnel is stored under that user's id, where FindOrCreateTunnel
        // looks for it. With several users the system tunnel belongs to none of them and gets 0.
        const uint32_t key = multi ? 0 : user->GetId();
        {
            std::lock_guard lock(m_tunnelSetupMutex);
            if (generation != m_tunnelGeneration) {
                // A disable, stop or network change closed the tunnels while this one was set up.
                VEYRA_TRACE(eLogNotice, "Tunnel#%u discarded: the tunnels were closed while it was set up",
                            tunnel->GetTunnelId());
                return {};
            }
            VEYRA_TRACE(eLogNotice, multi ? "Adding system tunnel" : "Adding single-user tunnel");
            // In multi-user mode the system tunnel has its own slot; user id 0 cannot take its place.
            m_tunnelPool.AddTunnel(key, tunnel, true, !multi);
            // Marked with the pool's change: a close of every tunnel comes before both or after both.
            std::unique_lock systemLock(m_systemTunnelMutex);
            m_connectedSystemTunnel = tunnel->GetTunnelId();
        }
        if (user->IsInteractive()) StartCheckAuthRequestForUser(multi ? 0 : key);
        // Should this tunnel be lost, the attempts that follow go round the list from its datapod.
        m_endpointCursor.BeginRound();
        // A valid certificate ends an earlier invalid-certificate report; a later bad one is reported again.
        if (m_tamperReasons.fetch_and(~static_cast<uint32_t>(eTamperCertificate)) & eTamperCertificate)
            VEYRA_TRACE(eLogInfo, "Tamper Detection cleared for the server certificate");
        Diag("Connection to Veyr successful - Tunnel#" + std::to_string(tunnel->GetTunnelId()));
        // Set after the pool holds the tunnel: FindOrCreateTunnel goes ahead once it sees this
        // mode and then expects to find the system tunnel there.
        SetTunnelMode(eTunnelConnected);
        // The posted work holds only a weak reference, so it does not keep a tunnel alive that is
        // closed before the work runs.
        std::weak_ptr<ConnectionTunnel> weak = tunnel;
        Post([weak] {
            if (const auto live = weak.lock()) live->RetrievePodStats();
        });
        // User tunnels take their connection information from the system tunnel and are refused
        // until the mode is connected, so they can only follow at this point.
        if (multi) Post([this] { ConnectUserTunnelsForLoggedOnUsers(); });
        return {};
    }
    const VeyrConnectionInfo copy = tunnel->GetConnectionInfo();
    const bool tcp = copy.useTcp == 1;
    const std::string transport = tcp ? "TCP" : "UDP";
    const std::size_t count = tcp ? copy.tcpEndpoints.size() : copy.udpEndpoints.size();
    // True when TCP is still to be tried on this datapod. Over TCP or exclusive UDP, one endpoint
    // means nothing is left and the list is forgotten, while three endpoints mean that the cursor
    // moves on. After a UDP failure in a non-exclusive mode the cursor stays, and
    // HandleConnectResult switches the next pass to TCP.
    const bool fallBack = !tcp && m_udpMode != eUdpExclusive;
    if (!fallBack && count == 1) {
        tunnel.reset();
        Diag("Connection failed " + FormatErrorCode(status) + ", no more DPs left in connectList");
        if (m_env.lookup) {
            m_env.lookup->ResetConnectList();
            SetTunnelMode(eTunnelFailedMode);
        }
    } else if (!fallBack && count >= 2) {
        LogDatapodConnectionFailure(copy, status);
        PostConnectFailEvent(*tunnel, transport, copy);
        // Moved only after the failure has been logged and posted, while the cursor still points
        // at the datapod that failed.
        IncrementEndpointIndex();
        VEYRA_TRACE(eLogWarning, "Couldn't open a system tunnel %s", FormatErrorCode(status).c_str());
    } else {
        if (IsAgentError(status, util::eTimeout)) {
            std::unique_lock lock(m_udpStatusMutex);
            m_udpStatus = 1;
        }
        PostConnectFailEvent(*tunnel, "UDP", copy);
        Diag("UDP Connection failed on Tunnel#" + std::to_string(tunnel->GetTunnelId()) + " " +
             FormatErrorCode(status) + ", will attempt TCP on the same DP");
        std::string name;
        // The index may lie beyond the UDP endpoints. The name then stays empty and the status
        // text shows "N/A".
        if (const uint16_t index = m_endpointCursor.Index(); index < copy.udpEndpoints.size())
            copy.GetDatapodNameForAddress(util::IP::IpAddrToString(copy.udpEndpoints[index].address), name);
        SetConnectionFailureState(name, copy, status);
        VEYRA_TRACE(eLogWarning, "Couldn't open a system tunnel %s", FormatErrorCode(status).c_str());
    }
    {
        std::unique_lock lock(m_systemTunnelMutex);
        m_connectedSystemTunnel.reset();
    }
    return status;
}

// Uses the size of the lookup client's current list. If the lookup ended in an error there is no
// list to measure against, so the cursor stays where it is.
void VeyrConnectionManager::IncrementEndpointIndex() {
    if (!m_env.lookup) return;
    if (m_env.lookup->GetLastError()) {
        VEYRA_TRACE(eLogError, "unable to increment endpoint index");
        return;
    }
    std::vector<config::DatapodConnectionListItem> list;
    m_env.lookup->GetConnectList(list);
    if (m_endpointCursor.Advance(list.size())) VEYRA_TRACE(eLogInfo, "Connections to all endpoints in list failed");
}

void VeyrConnectionManager::LogDatapodConnectionFailure(const VeyrConnectionInfo& info, const error_code& error) {
    bool isLast = false;
    std::string name = GetCurrentDatapodName(info, isLast);
    if (name.empty()) {
        VEYRA_TRACE(eLogError, "Empty dpName");
        name = "''";
    }
    if (isLast) {
        Diag("Connection failed for " + name + ", last POP in the connect list - error was " + FormatErrorCode(error));
        Diag("Connection to Veyr failed");
    } else {
        Diag("Connection failed for " + name + ", will try the next POP in the connect list - error was " +
             FormatErrorCode(error));
    }
    // A refusing proxy is left out of the status window, as HandleConnectResult drops the proxy
    // and starts the list again.
    if (!IsAgentError(error, util::eHttpProxyDenied)) SetConnectionFailureState(name, info, error);
}

void VeyrConnectionManager::SetConnectionFailureState(const std::string& name, const VeyrConnectionInfo& info,
                                                      const error_code& error) {
    if (!m_env.lookup) return;
    if (IsAgentError(error, util::eServicePassive)) {
        m_env.lookup->SetTolkState(2, "Agent was told to go passive by tunnel");
        return;
    }
    // A proxy takes precedence over the transport in the text. Without one, useTcp 1, the name
    // "dp1" and error value 110 give "TCP connection to dp1 failed (110)".
    const std::string kind = info.proxy ? "PROXY" : info.useTcp ? "TCP" : "UDP";
    m_env.lookup->SetTolkState(2, kind + " connection to " + (name.empty() ? "N/A" : name) + " failed (" +
                                      std::to_string(error.value()) + ")");
}

// With a proxy the event names the proxy's host and port, since that is the peer the agent had to
// reach. Otherwise it carries the transport and "dpPort", which is 443 when not configured or when
// there are no settings.
void VeyrConnectionManager::PostConnectFailEvent(ConnectionTunnel& tunnel, const std::string& transport,
                                                 const VeyrConnectionInfo& info) {
    if (info.proxy) {
        tunnel.PostConnectFailEvent(
            info.proxy->host, std::to_string(info.proxy->port),
            "Connection failed via PROXY (" + info.proxy->host + ":" + std::to_string(info.proxy->port) + ")");
        return;
    }
    const uint32_t port = m_env.settings ? m_env.settings->GetU32("dpPort", 443) : 443;
    tunnel.PostConnectFailEvent(transport, std::to_string(port),
                                "Connection failed via " + transport + " (port " + std::to_string(port) + ")");
}

// Empty with a single user even though a system tunnel may exist, so checks made through this
// method apply to multi-user mode only.
std::weak_ptr<ConnectionTunnel> VeyrConnectionManager::GetMultiUserSystemTunnel() const {
    if (!const_cast<VeyrConnectionManager*>(this)->MultiUser()) return {};
    return m_tunnelPool.GetSystemTunnel();
}

std::shared_ptr<ConnectionTunnel> VeyrConnectionManager::CreateTunnel(const std::shared_ptr<util::UserInfo>& user,
                                                                      error_code& error) {
    return FindOrCreateTunnel(user, error, true);
}

// Returns the user's healthy tunnel or sets one up. With wait false it does not block on a connect
// handed to the pool: it returns null and the caller can ask again later. Several paths return
// null without setting the error, so callers must test the pointer.
std::shared_ptr<ConnectionTunnel> VeyrConnectionManager::FindOrCreateTunnel(const std::shared_ptr<util::UserInfo>& user,
                                                                            error_code& error, bool wait) {
    if (!user) {
        VEYRA_TRACE(eLogError, "Can't create a tunnel with NULL user info");
        error = util::MakeErrorCode(util::eInvalidParameter);
        return {};
    }
    const bool multi = MultiUser();
    VeyrConnectionInfo info;
    uint64_t generation = 0;
    {
        std::unique_lock lock(m_tunnelSetupMutex);
        if (GetTunnelMode() != eTunnelConnected) {
            VEYRA_TRACE(eLogInfo, "Can't create user tunnel as system tunnel is not connected yet.");
            error = util::MakeErrorCode(util::eTunnelClosed);
            return {};
        }
        // A status that converts to true is an error. No user tunnel is built on a system tunnel
        // that has failed; the null result leaves the error unset.
        if (const auto system = GetMultiUserSystemTunnel().lock(); system && system->GetStatus()) {
            VEYRA_TRACE(eLogInfo, "SystemTunnel is in bad state, skipping CreateTunnel for the user.");
            return {};
        }
        // A user without a name is served by the system tunnel when an assigned user is
        // configured, so no tunnel of its own is set up.
        if (user->GetName().empty() && !Str("x-assignedUser").empty()) {
            const auto system = m_tunnelPool.GetSystemTunnel().lock();
            if (!system) VEYRA_TRACE(eLogNotice, "AU is set but tunnel not found");
            return system;
        }
        const uint64_t key = user->GetId();
        // Everything is looked up again after each wait, because the lock was given up meanwhile.
        // The other thread may have added a healthy tunnel, which is returned, or have failed, in
        // which case this thread takes over the set-up.
        for (;;) {
            if (const auto existing = m_tunnelPool.GetTunnelForUser(user->GetId()).lock()) {
                if (!existing->GetStatus()) return existing;
                VEYRA_TRACE(eLogInfo, "Remove tunnel from tunnelPool");
                // A failed tunnel is taken out first so that its successor can be stored under the
                // same user id.
                m_tunnelPool.RemoveTunnel(user->GetId());
            }
            if (m_connecting.count(key) == 0) break;
            // Another thread is connecting this user's tunnel.
            if (!wait) {
                error = util::MakeErrorCode(util::eTunnelClosed);
                return {};
            }
            m_setupDone.wait(lock);
        }
        if (multi) {
            const auto system = GetMultiUserSystemTunnel().lock();
            if (!system) {
                VEYRA_TRACE(eLogNotice, "No system tunnel found while setting up a user tunnel");
                return {};
            }
            VEYRA_TRACE(eLogInfo, "Using connection information from system tunnel");
            info = system->GetConnectionInfo();
        } else {
            const auto systemInfo = m_tunnelPool.GetSystemConnectionInfo();
            if (!systemInfo) {
                VEYRA_TRACE(eLogNotice, "No default connection info found while setting up user tunnel");
                return {};
            }
            info = *systemInfo;
        }
        // From here on the user counts as connecting, and each path that follows must end in
        // ConnectUserTunnel's clean-up or in Release, or waiting threads would never go on.
        m_connecting.insert(key);
        generation = m_tunnelGeneration;
    }
    if (!wait) {
        // The packet that asked is dropped; its user's tunnel connects on the pool meanwhile, and the
        // packets of other users' tunnels keep flowing.
        auto self = shared_from_this();
        // Should the pool drop the work unrun, the user is no longer marked as connecting.
        struct Release {
            std::shared_ptr<VeyrConnectionManager> self;
            uint32_t userId;
            ~Release() {
                {
                    std::lock_guard lock(self->m_tunnelSetupMutex);
                    self->m_connecting.erase(userId);
                }
                self->m_setupDone.notify_all();
            }
        };
        // Shared, because std::function needs a callable that can be copied. The destructor runs
        // once, when the last copy of the work is gone, whether it ran or not.
        const std::shared_ptr<Release> release(new Release{self, user->GetId()});
        // Posted after the set-up lock has been released: without a thread pool the work runs at
        // once on this thread, and ConnectUserTunnel takes that lock.
        Post([release, user, info, generation] {
            boost::system::error_code ignored;
            (void)release->self->ConnectUserTunnel(user, info, generation, ignored);
        });
        error = util::MakeErrorCode(util::eTunnelClosed);
        return {};
    }
    return ConnectUserTunnel(user, info, generation, error);
}

// The caller must already have entered the user in m_connecting and read the generation under the
// same lock. The connect itself runs unlocked, and each return goes through finish, which removes
// the entry and wakes the waiting threads.
std::shared_ptr<ConnectionTunnel> VeyrConnectionManager::ConnectUserTunnel(const std::shared_ptr<util::UserInfo>& user,
                                                                           const VeyrConnectionInfo& info,
                                                                           uint64_t generation, error_code& error) {
    // True when the tunnel joined the pool: not when the tunnels were closed since its set-up began.
    auto finish = [&](const std::shared_ptr<ConnectionTunnel>& added) {
        bool joined = false;
        {
            std::lock_guard lock(m_tunnelSetupMutex);
            joined = added && generation == m_tunnelGeneration;
            // The tunnel is added in the same locked section that removes the connecting mark, so
            // a waiting thread never finds the mark gone while a successful tunnel is still
            // absent.
            if (joined) m_tunnelPool.AddTunnel(user->GetId(), added, false, true);
            m_connecting.erase(user->GetId());
        }
        m_setupDone.notify_all();
        return joined;
    };
    VEYRA_TRACE(eLogNotice, "Creating tunnel for user: %s", user->GetName().c_str());
    std::shared_ptr<ConnectionTunnel> tunnel;
    if (m_env.tunnels) tunnel = m_env.tunnels->CreateTunnel(info, m_endpointCursor.Index(), m_cipher, user);
    if (!tunnel) {
        VEYRA_TRACE(eLogError, "Unable to establish tunnel for user: %s", user->GetName().c_str());
        error = util::MakeErrorCode(util::eObjectNotCreated);
        // Called without a tunnel just to release the mark, so that a thread waiting for this user
        // can make its own attempt.
        finish(nullptr);
        return {};
    }
    if (const error_code status = tunnel->GetStatus()) {
        VEYRA_TRACE(eLogError, "Immediate failure %s creating tunnel for user: %s", status.message().c_str(),
                    user->GetName().c_str());
        error = status;
        finish(nullptr);
        return {};
    }
    if (!finish(tunnel)) {
        VEYRA_TRACE(eLogNotice, "Tunnel for user %s discarded: the tunnels were closed while it was set up",
                    user->GetName().c_str());
        error = util::MakeErrorCode(util::eTunnelClosed);
        return {};
    }
    VEYRA_TRACE(eLogNotice, "Adding tunnel for user: %s", tunnel->GetUserName().c_str());
    {
        std::lock_guard lock(m_sendCountersMutex);
        // Bytes and time are reset together under one lock, so the two counters keep covering the
        // same period.
        m_uploadBytes = 0;
        m_uploadMicroseconds = 0;
    }
    StartCheckAuthRequestForUser(user->GetId());
    return tunnel;
}

bool VeyrConnectionManager::ConnectTunnelForUser(const std::shared_ptr<util::UserInfo>& user) {
    if (!user) {
        VEYRA_TRACE(eLogError, "pUserInfo is NULL");
        return false;
    }
    error_code error;
    // The pointer is tested and not the error, since CreateTunnel can return null with the error
    // unset.
    if (!CreateTunnel(user, error)) {
        VEYRA_TRACE(eLogError, "Failed to connect tunnel for user: %s", user->GetName().c_str());
        return false;
    }
    return true;
}

// User id 0 stands for the system tunnel. The check runs as posted work and does nothing if the
// tunnel has gone by then.
void VeyrConnectionManager::StartCheckAuthRequestForUser(uint32_t userId) {
    std::weak_ptr<ConnectionTunnel> weak =
        userId == 0 ? m_tunnelPool.GetSystemTunnel() : m_tunnelPool.GetTunnelForUser(userId);
    Post([weak] {
        if (const auto tunnel = weak.lock()) tunnel->DoCheckAuthRequest();
    });
}

// Empties the pool, voids set-ups still running and then settles the mode. A caller that wants the
// agent to stay disabled must set that mode first, because otherwise reconnect puts it back to
// retry.
void VeyrConnectionManager::CloseAllTunnels(bool reconnect) {
    {
        std::lock_guard lock(m_tunnelSetupMutex);
        // Raised under the set-up lock together with emptying the pool, so a tunnel still
        // connecting sees the change when it tries to join and is discarded.
        ++m_tunnelGeneration;
        const auto closed = m_tunnelPool.TakeAll();
        // A healthy tunnel closed here is no loss when it reports its end. One that has failed
        // already (a packet found it so and closed every tunnel) is: its error, stored before it is
        // reported, is still on its way and moves the round past the datapod that stopped answering.
        std::vector<uint32_t> healthy;
        for (const auto& tunnel : closed)
            if (!tunnel->GetStatus()) healthy.push_back(tunnel->GetTunnelId());
        {
            // Taken inside the set-up lock, in the same order as in OpenCloudConnection; the
            // reverse order elsewhere could deadlock.
            std::unique_lock systemLock(m_systemTunnelMutex);
            if (m_connectedSystemTunnel &&
                std::find(healthy.begin(), healthy.end(), *m_connectedSystemTunnel) != healthy.end())
                m_connectedSystemTunnel.reset();
        }
        // The flows the tunnels carried are reset as the pool lets them go: a tunnel that something
        // else still holds ends only later, when a successor may carry the flows.
        for (const auto& tunnel : closed) tunnel->ResetRelayedFlows(RelayedFlowsOf(*tunnel));
    }
    const TunnelMode mode = GetTunnelMode();
    if (mode == eDisabledByUser || mode == eDisabledByAdmin) return;
    if (mode == eTunnelShutdown) {
        // After a shutdown the mode changes only if a reconnect was asked for, and no message
        // about it goes to the diagnostic log.
        if (reconnect) SetTunnelMode(eTunnelRetry);
    } else if (reconnect) {
        Diag("Veyr Agent has closed the connection. A new connection attempt will be made.");
        SetTunnelMode(eTunnelRetry);
    } else {
        Diag("Veyr Agent has closed the connection.");
    }
    CloudEvent(5);
}

// The UDP mode and the cursor are reset before the tunnels close: closing may set eTunnelRetry,
// and the monitor thread could then begin an attempt at once with the old position in the list.
void VeyrConnectionManager::RestartConnection(bool requestLookup, bool reconnect) {
    LoadUdpMode();
    m_endpointCursor.Reset();
    CloseAllTunnels(reconnect);
    if (requestLookup && m_env.lookup) m_env.lookup->RequestTolkCheck();
}

}  // namespace veyra
