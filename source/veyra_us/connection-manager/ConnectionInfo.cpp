// The lookup result turned into a connection pass, tunnel errors, the clean-up of failed tunnels and
// the failed-mode retry.

#include <algorithm>

#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/connection-manager/DatapodLoss.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/tolk-comm/TolkResult.h"

namespace veyra {

using boost::system::error_code;
using namespace logging;

using util::FormatErrorCode;

error_code VeyrConnectionManager::RetrieveConnectionInfo(VeyrConnectionInfo& info, ConnectionInfoState& state) {
    VEYRA_TRACE(eLogInfo, "Retrieving connection info");
    state = eConnInfoReady;
    bool resultChanged = false;
    error_code error;
    int32_t result = 0;
    if (!m_env.lookup) {
        error = util::MakeErrorCode(util::eNotInitialized);
    } else {
        error = m_env.lookup->GetLastError();
        result = m_env.lookup->GetTolkResult();
        if (!ShouldContinueConnectionProcessBasedOnTolkResult(result, state, resultChanged)) return error;
    }
    if (error) {
        switch (result) {
            case eTolkResultDefaultCustomerId:
            case eTolkResultNoConsoleUser:
                state = result == eTolkResultDefaultCustomerId ? eConnInfoDefaultCustomerId : eConnInfoNoConsoleUser;
                VEYRA_TRACE(eLogInfo, "Tolk not checked, %d, %s", error.value(), error.message().c_str());
                break;
            case eTolkResultNoConnectList:
                state = eConnInfoNoConnectList;
                VEYRA_TRACE(eLogInfo, "Tolk Failed with no cache, %d, %s", error.value(), error.message().c_str());
                break;
            default:
                VEYRA_TRACE(eLogInfo, "TolkComm error:%s(%d)", error.message().c_str(), error.value());
                break;
        }
        return error;
    }
    NotifySendAllTraffic(Bool("sendAllTraffic", false));
    if (const error_code adminError = PerformDisabledByAdminChecks(state)) return adminError;
    if (resultChanged) {
        VEYRA_TRACE(eLogInfo, "Tolk Result changed - resetting connection state");
        ResetConnectionState(true);
    }
    PopulateConnInfo(info);
    return {};
}

bool VeyrConnectionManager::ShouldContinueConnectionProcessBasedOnTolkResult(int32_t result, ConnectionInfoState& state,
                                                                             bool& resultChanged) {
    // A lookup that is asked for, running or cancelled for the next one has no result yet: the result
    // it ends with is compared with the one before it. Taken for a change, a pass that fell inside
    // the lookup would start the connect list over at its first datapod once the same result came
    // back (after a lost datapod, the one that stopped answering may well be the first).
    const bool pending =
        result == eTolkResultRequested || result == eTolkResultInProgress || result == eTolkResultCanceled;
    if (!pending && result != m_lastTolkResult) {
        VEYRA_TRACE(eLogInfo, "Tolk Result changed (was: %d, is: %d)", m_lastTolkResult, result);
        m_lastTolkResult = result;
        resultChanged = true;
    }
    switch (result) {
        case eTolkResultNone:
        case eTolkResultRequested:
        case eTolkResultInProgress:
        case eTolkResultCanceled:
            state = eConnInfoLookupPending;
            VEYRA_TRACE(eLogInfo, "Cannot get connection info - Tolk currently in progress");
            return false;
        case eTolkNoNetwork:
        case eTolkResultCaptiveNetwork:
            state = eConnInfoNoNetwork;
            VEYRA_TRACE(eLogInfo, "RetrieveConnectionInfo returning no network");
            return false;
        case eTolkResultPassive:
            state = eConnInfoPassive;
            VEYRA_TRACE(eLogInfo, "RetrieveConnectionInfo returning passive by Tolk");
            return false;
        default:
            return true;
    }
}

void VeyrConnectionManager::PopulateConnInfo(VeyrConnectionInfo& info) {
    const uint32_t configured = m_env.settings ? m_env.settings->GetU32("dpPort", 443) : 443;
    const uint16_t port = static_cast<uint16_t>(configured);
    if (m_env.diagnostics) {
        if (port == 443)
            m_env.diagnostics->ResetLogOnce("veyr-connection-manager-port-override");
        else
            m_env.diagnostics->LogOnce("veyr-connection-manager-port-override",
                                       "** Connecting to datapods using port " + std::to_string(port) + " **");
    }
    if (m_env.lookup) {
        m_env.lookup->GetConnectList(info.connectList);
        if (Bool("alwaysSendTunnelDirect", false)) {
            Diag("alwaysSendTunnelDirect is set, tunnel connection will not use proxy settings");
            info.proxy.reset();
        } else {
            info.proxy = m_env.lookup->GetProxyUsed();
        }
    }
    bool udp = false;
    if (m_attemptUdp && !info.proxy) {
        udp = true;
    } else if (m_attemptUdp) {
        Diag("Proxy settings exist - connection will be made using TCP to " + info.proxy->host + ":" +
             std::to_string(info.proxy->port));
        VEYRA_TRACE(eLogNotice, "Proxy settings exist, connection will be made using TCP instead of UDP");
    }
    auto& list = udp ? info.udpEndpoints : info.tcpEndpoints;
    for (const auto& item : info.connectList) {
        list.push_back(DatapodEndpoint{item.address, port});
        info.useTcp = udp ? 0 : 1;
        info.port = port;
    }
}

void VeyrConnectionManager::HandleTunnelError(ConnectionTunnel& tunnel, const error_code& error, bool reconnect) {
    const TunnelMode mode = GetTunnelMode();
    if (mode == eTunnelShutdown) {
        VEYRA_TRACE(eLogNotice, "Doing nothing, shutdown in progress");
        return;
    }
    if (mode == eTunnelDenied) {
        VEYRA_TRACE(eLogNotice, "Doing nothing, tunnel has been denied");
        return;
    }
    VEYRA_TRACE(eLogInfo, "Tunnel error on %s: (%d) %s", tunnel.GetTunnelName().c_str(), error.value(),
                error.message().c_str());
    // The flows relayed through the tunnel in use are reset now: the monitor releases the tunnel
    // only at the end of its next pass, after that pass's connect attempt (seconds, to a datapod
    // that does not answer). A tunnel that is not in the pool (still connecting, or already
    // replaced) relays none. With one user at a time only the system tunnel relays: another one
    // still in the pool (under a user the console no longer has) relays nothing, and its reset
    // would take every flow of the tunnel in use.
    const bool multi = MultiUser();
    const auto systemTunnel = m_tunnelPool.GetSystemTunnel().lock();
    for (const auto& weak : m_tunnelPool.GetAllTunnels()) {
        const auto pooled = weak.lock();
        if (!pooled || pooled->GetTunnelId() != tunnel.GetTunnelId()) continue;
        if (!multi && pooled != systemTunnel) break;
        VEYRA_TRACE(eLogInfo, "Resetting the flows relayed through %s", tunnel.GetTunnelName().c_str());
        pooled->ResetRelayedFlows(RelayedFlowsOf(*pooled));
        break;
    }
    if (MultiUser() && tunnel.GetSignOnUserName() != "non-interactive-user") return;
    if (mode == eTunnelConnected) {
        // A tunnel the agent has already replaced (closed on a network change) may still report its
        // end: the healthy tunnel in use stays.
        const auto system = m_tunnelPool.GetSystemTunnel().lock();
        if (system && system->GetTunnelId() != tunnel.GetTunnelId() && !system->GetStatus() && system->IsConnected()) {
            VEYRA_TRACE(eLogInfo, "Ignoring the error of %s: %s is in use", tunnel.GetTunnelName().c_str(),
                        system->GetTunnelName().c_str());
            return;
        }
    }
    const bool retryError =
        error.category() == util::GetApplicationCategory() && error.value() == util::eClientAuthRetry;
    if (reconnect && mode != eDisabledByUser) {
        LoadUdpMode();
        bool wasConnected = false;
        {
            std::unique_lock lock(m_systemTunnelMutex);
            wasConnected = m_connectedSystemTunnel == tunnel.GetTunnelId();
            if (wasConnected) m_connectedSystemTunnel.reset();
        }
        if (wasConnected) {
            // The attempts go round the whole list from the lost tunnel's datapod; from the one after
            // it, the lost one last, when it stopped answering.
            if (DatapodStoppedAnswering(error)) {
                std::vector<config::DatapodConnectionListItem> list;
                if (m_env.lookup) m_env.lookup->GetConnectList(list);
                m_endpointCursor.BeginRoundAfterCurrent(list.size());
            } else {
                m_endpointCursor.BeginRound();
            }
            if (!retryError) Diag("Connection to Veyr lost " + FormatErrorCode(error) + " - reconnecting");
            // A loss of the datapod's (it refused, reset, stopped answering or asked to come back)
            // says nothing of the machine's address: a change told after it needs a lookup of its own.
            const bool datapods =
                retryError || DatapodStoppedAnswering(error) ||
                (error.category() == util::GetApplicationCategory() && error.value() == util::eTimeout);
            RequestStartOverLookup(!datapods);
        }
    }
    if (retryError) Diag("Veyr is busy retrieving customer data - reconnecting");
    SetTunnelMode(eTunnelRetry);
}

RelayedFlows VeyrConnectionManager::RelayedFlowsOf(const ConnectionTunnel& tunnel) {
    const uint32_t id = tunnel.GetTunnelId();
    // Another tunnel in the pool has taken this one's place: it carries the flows now.
    const auto replaced = [id](const std::weak_ptr<ConnectionTunnel>& weak) {
        const auto current = weak.lock();
        return current && current->GetTunnelId() != id;
    };
    const RelayedFlows nobody{RelayedFlows::Whose::nobody, {}};
    const bool assigned = !Str("x-assignedUser").empty();
    if (!MultiUser() || assigned) {
        // One tunnel carries every relayed flow: the default user's (with an assigned user, the
        // system tunnel); when the pool has none for that user, the system tunnel's.
        std::weak_ptr<ConnectionTunnel> inUse;
        if (!assigned && m_env.identity) {
            error_code error;
            if (const auto user = m_env.identity->GetDefaultUserInfo(error); user && !error)
                inUse = m_tunnelPool.GetTunnelForUser(user->GetId());
        }
        if (inUse.expired()) inUse = m_tunnelPool.GetSystemTunnel();
        if (replaced(inUse)) return nobody;
        return {RelayedFlows::Whose::everyone, {}};
    }
    // Several users at once: an interactive user's tunnel carries that user's flows, the system
    // tunnel those of every other account.
    const auto user = tunnel.GetUser();
    if (user && user->IsInteractive()) {
        if (replaced(m_tunnelPool.GetTunnelForUser(user->GetId()))) return nobody;
        return {RelayedFlows::Whose::oneUser, {user}};
    }
    if (replaced(m_tunnelPool.GetSystemTunnel())) return nobody;
    RelayedFlows relayed{RelayedFlows::Whose::allButUsers, {}};
    for (const auto& weak : m_tunnelPool.GetAllTunnels()) {
        const auto pooled = weak.lock();
        if (!pooled || pooled->GetTunnelId() == id) continue;
        const auto owner = pooled->GetUser();
        if (!owner || !owner->IsInteractive()) continue;
        if (std::find(relayed.users.begin(), relayed.users.end(), owner) == relayed.users.end())
            relayed.users.push_back(owner);
    }
    if (relayed.users.empty()) relayed.whose = RelayedFlows::Whose::everyone;
    return relayed;
}

void VeyrConnectionManager::RequestStartOverLookup(bool mayServeAChange) {
    if (!m_env.lookup) return;
    {
        std::lock_guard lock(m_startOverMutex);
        if (mayServeAChange && m_env.clock)
            m_startOverLookupAt = m_env.clock->SteadyNow();
        else
            m_startOverLookupAt.reset();
        m_startOverOutbound.reset();
    }
    m_env.lookup->RequestTolkCheck();
}

bool VeyrConnectionManager::StartOverLookupServes(const util::IP::IpAddr_t& outbound) {
    if (!m_env.clock) return false;
    std::lock_guard lock(m_startOverMutex);
    if (!m_startOverLookupAt || m_env.clock->SteadyNow() - *m_startOverLookupAt >= kRepeatedLookupWindow) return false;
    if (!m_startOverOutbound) m_startOverOutbound = outbound;
    return *m_startOverOutbound == outbound;
}

void VeyrConnectionManager::CleanUpTunnelsWithErrors() {
    const auto tunnels = m_tunnelPool.GetAllTunnels();
    if (tunnels.empty()) {
        VEYRA_TRACE(eLogInfo, "There are no tunnels to cleanup");
        return;
    }
    for (const auto& weak : tunnels) {
        const auto tunnel = weak.lock();
        if (!tunnel || !tunnel->GetStatus()) continue;
        VEYRA_TRACE(eLogInfo, "Removing tunnel for user %s", tunnel->GetUserName().c_str());
        std::lock_guard lock(m_tunnelSetupMutex);
        m_tunnelPool.RemoveTunnel(tunnel.get());
    }
}

void VeyrConnectionManager::FailedModeRetry() {
    if (!m_env.clock) return;
    const TunnelMode mode = GetTunnelMode();
    if (mode == eTunnelRetry) return;
    if (mode != eTunnelFailedMode) {
        m_failedModeSince.reset();
        return;
    }
    auto now = m_env.clock->SteadyNow();
    if (!m_failedModeSince) {
        m_failedModeSince = now;
        const uint8_t wait = m_shortRetryTimer.Draw();
        m_nextFailedRetry = now + std::chrono::seconds(wait);
        VEYRA_TRACE(eLogInfo, "Will Retry after %lld seconds", static_cast<long long>(wait));
        return;
    }
    if (now < m_nextFailedRetry) return;
    ResetConnectionState(true);
    if (m_env.lookup) m_env.lookup->RequestTolkCheck();
    SetTunnelMode(eTunnelRetry);
    uint8_t wait = m_shortRetryTimer.Draw();
    now = m_env.clock->SteadyNow();
    if (now > *m_failedModeSince + kFailedModeLongAfter) wait = m_longRetryTimer.Draw();
    m_nextFailedRetry = m_env.clock->SteadyNow() + std::chrono::seconds(wait);
    VEYRA_TRACE(eLogInfo, "Will Retry after %lld seconds", static_cast<long long>(wait));
}

void VeyrConnectionManager::ResetConnectionState(bool resetEndpoint) {
    LoadUdpMode();
    if (resetEndpoint)
        m_endpointCursor.Reset();
    else
        m_endpointCursor.BeginRound();
}

std::string VeyrConnectionManager::GetCurrentDatapodName(const VeyrConnectionInfo& info, bool& isLast) {
    const auto& list = info.useTcp ? info.tcpEndpoints : info.udpEndpoints;
    if (list.empty()) return {};
    const uint16_t current = m_endpointCursor.Index();
    const std::size_t index = current < list.size() ? current : 0;
    std::string name;
    info.GetDatapodNameForAddress(util::IP::IpAddrToString(list[index].address), name);
    if (m_endpointCursor.IsLastOfRound(list.size())) isLast = true;
    return name;
}

}  // namespace veyra
