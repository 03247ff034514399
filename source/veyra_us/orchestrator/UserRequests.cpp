// What the orchestrator does for the status application's requests (and the signal actions that
// reuse them).

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ipc_us/uicomm_dsk/UIComm_dsk.h"
#include "logging/TraceLog.h"
#include "util/preferences_us/Preferences.h"
#include "veyra_us/connection-manager/IVeyrConnectionManager.h"
#include "veyra_us/identity-cache_dsk/IdentityCache_dsk.h"
#include "veyra_us/interceptor-comm/InterceptorComm.h"
#include "veyra_us/orchestrator/ConfigAccess.h"
#include "veyra_us/orchestrator/OrchestratorLog.h"
#include "veyra_us/orchestrator/VeyraOrchestrator.h"
#include "veyra_us/proxy-comm_dsk/ProxyComm_dsk.h"
#include "veyra_us/updater/AgentUpdaterComponent_dsk.h"

namespace veyra {

using detail::EscapeForLog;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogWarning;

// A request carries the user name it is meant for, and the peer says who really sent it. The
// request passes if the peer is the agent itself or if both names match exactly: a request for
// "user1" sent by "user2" returns false and is logged under the name given in request. Handlers
// that act for a user call this before touching any component.
bool VeyraOrchestrator::IsRequestForPeer(const char* request, const std::string& user,
                                         const UIRequestPeer& peer) const {
    if (peer.agent || peer.user == user) return true;
    VEYRA_TRACE(eLogWarning, "%s refused: request for user \"%s\" sent by user \"%s\"", request,
                EscapeForLog(user).c_str(), EscapeForLog(peer.user).c_str());
    return false;
}

void VeyraOrchestrator::HandleNotifierLogin(const std::string& user, const std::string& domain,
                                            const UIRequestPeer& peer) {
    if (IsShuttingDown() || !IsRequestForPeer("HandleNotifierLogin", user, peer)) return;
    // Each component is looked up separately and may be absent, so a missing identity cache skips
    // only this step and the settings are still sent.
    if (const auto cache = FindComponent(&ComponentCoordinator::GetIdentityCache))
        cache->AddUserForDomain(user, domain);
    if (const auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm))
        interceptor->SendSettingsUsedByUI(user);
}

void VeyraOrchestrator::HandleRequestForSettings(const std::string& user, const UIRequestPeer& peer) {
    if (IsShuttingDown() || !IsRequestForPeer("HandleRequestForSettings", user, peer)) return;
    if (const auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm))
        interceptor->SendSettingsUsedByUI(user);
}

void VeyraOrchestrator::HandleLogMessage(const std::string& flag, const std::string& message) {
    // Empty messages are dropped, so neither log gets a bare "(Notifier)" line. The flag then
    // chooses between the diagnostic log and the trace.
    if (IsShuttingDown() || message.empty()) return;
    if (util::StringToBool(flag))
        detail::DiagLog("(Notifier) %s", EscapeForLog(message).c_str());
    else
        VEYRA_TRACE(eLogInfo, "(Notifier) %s", EscapeForLog(message).c_str());
}

void VeyraOrchestrator::HandleReconnect(const std::string& user, const UIRequestPeer& peer) {
    if (IsShuttingDown() || !IsRequestForPeer("HandleReconnect", user, peer)) return;
    {
        // The lock makes the check and the update of m_lastReconnect one step, so of two
        // simultaneous requests only one gets through. It is released before the connection
        // manager is called.
        std::lock_guard lock(m_reconnectLock);
        const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(Now());
        const auto elapsed = now - m_lastReconnect;
        // The limit is in microseconds and ends just short of four seconds: a request 3,500,000
        // after the last accepted one is ignored, one at 4,000,000 goes ahead. The "qaa" setting
        // lifts the limit.
        if (elapsed.count() <= 3999999 && !GetBoolSetting("qaa", false)) {
            VEYRA_TRACE(eLogInfo, "Ignoring reconnect - multiple requests within %d seconds", 3);
            return;
        }
        // Only an accepted request moves the time stamp, so a stream of ignored ones cannot keep
        // extending the waiting period.
        m_lastReconnect = now;
    }
    if (const auto manager = FindComponent(&ComponentCoordinator::GetVeyrConnectionManager))
        manager->TryToReconnect(user);
}

void VeyraOrchestrator::HandleDisableService(const std::string& value, const std::string& reason,
                                             const std::string& user, const UIRequestPeer& peer) {
    if (IsShuttingDown() || !IsRequestForPeer("HandleDisableService", user, peer)) return;
    // This gate covers both directions: without the setting a user can neither disable nor
    // re-enable the agent here, unlike HandleDisableAccelMode, where only turning off is checked.
    if (!GetBoolSetting("allowUserDisable", false)) {
        VEYRA_TRACE(eLogWarning, "HandleDisableService called but this functionality is disabled - tampering?");
        return;
    }
    // Looked up before anything is logged, so the diagnostic log does not report a change that no
    // manager was there to carry out.
    const auto manager = FindComponent(&ComponentCoordinator::GetVeyrConnectionManager);
    if (!manager) return;
    if (util::StringToBool(value)) {
        if (reason.empty())
            detail::DiagLog("%s %s", EscapeForLog(user).c_str(), "manually disabled Veyr Agent");
        else
            detail::DiagLog("%s %s, reason: %s", EscapeForLog(user).c_str(), "manually disabled Veyr Agent",
                            EscapeForLog(reason).c_str());
        // The name and the reason are handed over before DisableByUser, so the manager already has
        // both when the disabling begins.
        manager->SetDisabledByUserName(user);
        manager->SetDisableReason(reason);
        manager->DisableByUser(0);
    } else {
        detail::DiagLog("%s %s", EscapeForLog(user).c_str(), "reenabled Veyr Agent");
        manager->EnableByUser();
    }
}

void VeyraOrchestrator::HandleDisableAccelMode(const std::string& value, const std::string& user,
                                               const UIRequestPeer& peer) {
    if (IsShuttingDown() || !IsRequestForPeer("HandleDisableAccelMode", user, peer)) return;
    const bool disable = util::StringToBool(value);
    // Turning accelerated mode off is a user's choice only where the policy lets users disable the
    // agent's features; turning it back on is always allowed.
    if (disable && !GetBoolSetting("allowUserDisable", false)) {
        VEYRA_TRACE(eLogWarning, "HandleDisableAccelMode called but this functionality is disabled - tampering?");
        return;
    }
    if (const auto proxy = FindComponent(&ComponentCoordinator::GetProxyComm)) proxy->SetDisabledByUser(disable);
}

void VeyraOrchestrator::HandleDisableZTNA(const std::string& value, const std::string& user,
                                          const UIRequestPeer& peer) {
    if (IsShuttingDown() || !IsRequestForPeer("HandleDisableZTNA", user, peer)) return;
    // The request is read by the same rule as every setting: what would disable ZTNA is checked.
    const bool disable = util::StringToBool(value);
    // The default here is true, so users may disable ZTNA unless the setting forbids it, whereas
    // allowUserDisable defaults to false. Enabling skips the check.
    if (disable && !GetBoolSetting("allowUserDisableZTNA", true)) {
        VEYRA_TRACE(eLogWarning, "HandleDisableZTNA called but this functionality is disabled - tampering?");
        return;
    }
    // The request's own wording is reduced to "true" or "false", so the stored setting and the
    // interceptor get the same fixed text.
    const std::string text = disable ? "true" : "false";
    const std::string cached = GetSetting("disableZTNA", std::string());
    // The comparison is between parsed booleans, not strings. An empty cached value means nothing
    // has been stored yet and never counts as equal, so a first request to enable is still saved
    // and sent.
    if (!cached.empty() && util::StringToBool(cached) == disable) {
        VEYRA_TRACE(eLogInfo, "Skip handledisableZTNA as new value %s is same as cached value",
                    EscapeForLog(value).c_str());
        return;
    }
    SetSetting("disableZTNA", text);
    detail::DiagLog("%s %s", EscapeForLog(user).c_str(),
                    disable ? "disabled ZTNA in Veyr Agent" : "enabled ZTNA in Veyr Agent");
    if (const auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm))
        interceptor->SendDisableZTNA(text);
}

void VeyraOrchestrator::HandleUpdaterDownloaded_dsk(const std::string& first, const std::string& path,
                                                    const std::string& user, const UIRequestPeer& peer) {
    if (IsShuttingDown() || first.empty() || path.empty()) return;
    if (!IsRequestForPeer("HandleUpdaterDownloaded", user, peer)) return;
    std::shared_ptr<AgentUpdaterComponent_dsk> updater;
    {
        // Check and creation share one lock, so concurrent requests end up with one updater. The
        // local copy keeps it alive through Start, which runs outside the lock, even if
        // ReleaseAgentUpdater clears the member meanwhile.
        std::lock_guard lock(m_updaterLock);
        if (!m_pAgentUpdater && Environment().createUpdater) m_pAgentUpdater = Environment().createUpdater(user);
        updater = m_pAgentUpdater;
    }
    if (!updater) {
        VEYRA_TRACE(eLogWarning, "AgentUpdater creation failed");
        return;
    }
    // The image is taken only as a file of the requesting user's own.
    uid_t requester = peer.uid;
    // The owner is settled in three ways: the agent's own requests use this process's effective
    // uid, a peer with a known uid uses that, and otherwise the peer's name is looked up in the
    // user database.
    if (peer.agent) {
        requester = ::geteuid();
    } else if (requester == UIRequestPeer::kUnknownUid) {
        passwd entry{};
        passwd* found = nullptr;
        char buffer[4096];
        // getpwnam_r also returns 0 when there is no such user, leaving found null, so both are
        // tested. On failure, including a buffer too small for the entry, requester stays unknown
        // and the request is refused below.
        if (::getpwnam_r(peer.user.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found)
            requester = found->pw_uid;
    }
    if (requester == UIRequestPeer::kUnknownUid) {
        VEYRA_TRACE(eLogWarning, "HandleUpdaterDownloaded refused: user \"%s\" unknown",
                    EscapeForLog(peer.user).c_str());
        return;
    }
    // The error code converts to true only when it holds an error, so this block is the failure
    // path; success sends nothing to the status application from here.
    if (const boost::system::error_code ec = updater->Start(path, requester)) {
        VEYRA_TRACE(eLogWarning, "AgentUpdater::Start failed with error: %s", ec.message().c_str());
        if (const auto ui = FindComponent(&ComponentCoordinator::GetUIComm))
            ui->SendUpdaterError(1, user);
        else
            VEYRA_TRACE(eLogError, "Unable to send download info as UIComm does not exist");
    }
}

void VeyraOrchestrator::ReleaseAgentUpdater() {
    // Declared before the lock so that it is destroyed after it: if this was the last reference,
    // the updater's destructor runs with m_updaterLock already free.
    std::shared_ptr<AgentUpdaterComponent_dsk> released;
    std::lock_guard lock(m_updaterLock);
    released.swap(m_pAgentUpdater);
}

std::string VeyraOrchestrator::GetDefaultUserName() {
    // Without an identity cache the result is an empty string, which callers have to accept as "no
    // default user".
    if (const auto cache = FindComponent(&ComponentCoordinator::GetIdentityCache)) return cache->GetDefaultUserName();
    return std::string();
}

}  // namespace veyra
