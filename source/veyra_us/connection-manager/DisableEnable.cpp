// Disable and enable by the user and the administrator, reconnect requests, tamper reasons and the
// send-all-traffic notice.

#include <algorithm>
#include <ctime>

#include "logging/LocalTime.h"
#include "logging/TraceLog.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/consoleuser_us/ConsoleUserInfo.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/connection-manager/VeyrConnectionManagerDelegate.h"

namespace veyra {

using boost::system::error_code;
using namespace logging;

// Moves the connection manager between connected, retrying, disabled and denied on behalf of the
// user, the administrator and the tamper checks. A user disable is built in steps: the name and
// reason are stored first, DisableByUser then reads them, and both setters ignore calls once the
// mode is eDisabledByUser. Those texts and the stopwatch that times the disable share
// m_disableTextMutex. Leaving a disable or forcing a reconnect follows one pattern: reset the
// connection state, request a new check from the lookup, then go back to eTunnelRetry or close the
// live tunnels. Tamper reasons are kept as bits in an atomic mask, and retry resumes only when the
// last bit is cleared.
void VeyrConnectionManager::SetDisabledByUserName(const std::string& user) {
    if (GetTunnelMode() == eDisabledByUser) return;
    std::lock_guard lock(m_disableTextMutex);
    m_disabledByUserName = user;
}

void VeyrConnectionManager::SetDisableReason(const std::string& reason) {
    if (GetTunnelMode() == eDisabledByUser) return;
    std::lock_guard lock(m_disableTextMutex);
    m_disableReason = reason;
}

// Ends the session in the name of the stored user. Calling it again while already disabled does
// nothing, so the stopwatch is not restarted and no second event is logged.
void VeyrConnectionManager::DisableByUser(int immediate) {
    if (GetTunnelMode() == eDisabledByUser) return;
    std::string name;
    std::string reason;
    {
        // Copies both texts and releases the lock at once, so it is not held during the settings,
        // logging and tunnel calls below.
        std::lock_guard lock(m_disableTextMutex);
        name = m_disabledByUserName;
        reason = m_disableReason;
    }
    const std::string user = m_env.settings ? m_env.settings->ApplyUserNamePrivacy(name) : name;
    // With user "jdoe" and reason "travel" this gives "Disabled by jdoe: travel"; without a reason
    // it is just "Disabled by jdoe".
    const std::string text = reason.empty() ? "Disabled by " + user : "Disabled by " + user + ": " + reason;
    // The event is posted through the tunnels in the pool, so it has to go out before
    // CloseAllTunnels. Without settings no event is logged.
    if (m_env.settings && m_env.settings->IsReportingAllowed())
        LogDisconnectionEvent(text, user, "Disabled", reason, 1);
    // In retry, a disable that is not immediate only leaves a request flag under m_disableMutex.
    // The mode, the stopwatch and the lookup states stay as they are on this path.
    if (!immediate && GetTunnelMode() == eTunnelRetry) {
        std::unique_lock lock(m_disableMutex);
        m_disableRequested = true;
        return;
    }
    if (m_env.lookup) m_env.lookup->ClearTolkStates();
    {
        std::lock_guard lock(m_disableTextMutex);
        m_disabledStopwatch.Reset();
        m_disabledStopwatch.Start();
    }
    // The mode changes before the tunnels close, so code reacting to a closing tunnel already
    // reads eDisabledByUser.
    SetTunnelMode(eDisabledByUser);
    CloseAllTunnels(true);
}

void VeyrConnectionManager::EnableByUser() {
    if (GetTunnelMode() != eDisabledByUser) return;
    EnableBody();
}

// Shared by the manual and the automatic enable; both check for eDisabledByUser first. The mode
// changes last, and until then the setters still reject a new name or reason, so the cleared texts
// stay empty.
void VeyrConnectionManager::EnableBody() {
    {
        std::lock_guard lock(m_disableTextMutex);
        m_disabledStopwatch.Stop();
        m_disabledStopwatch.Reset();
        m_disabledByUserName.clear();
        m_disableReason.clear();
    }
    ResetConnectionState(true);
    if (m_env.lookup) m_env.lookup->RequestTolkCheck();
    SetTunnelMode(eTunnelRetry, true);
}

// Judges the mode the caller passes in, not the current one. A setting of 0 minutes, or no
// settings at all, means the agent is never enabled by time.
bool VeyrConnectionManager::ShouldAutoEnable(TunnelMode mode) {
    if (mode != eDisabledByUser) return false;
    const uint32_t minutes = m_env.settings ? m_env.settings->GetU32("autoEnableMinutes", 0) : 0;
    if (minutes == 0) return false;
    std::lock_guard lock(m_disableTextMutex);
    // If the stopwatch was not running, the wait counts from this check, because the time already
    // spent disabled is unknown.
    if (!m_disabledStopwatch.Running()) {
        VEYRA_TRACE(eLogWarning,
                    "Agent Disabled stopwatch is not running with auto enable configured. Starting stopwatch.");
        m_disabledStopwatch.Reset();
        m_disabledStopwatch.Start();
    }
    // Caps the wait at one day: a setting of 3000 is treated as 1440 minutes.
    const uint32_t limit = std::min<uint32_t>(minutes, 1440);
    // The stopwatch adds up finished stretches; a running one is read by stopping and restarting it.
    m_disabledStopwatch.Stop();
    const int64_t elapsed = m_disabledStopwatch.Elapsed();
    m_disabledStopwatch.Start();
    // Elapsed time is compared in nanoseconds, so 5 minutes become 300,000,000,000, which needs 64
    // bits. Reaching the limit exactly counts as expired.
    if (elapsed < static_cast<int64_t>(limit) * 60 * 1000000000LL) return false;
    VEYRA_TRACE(eLogInfo, "More than %d minute(s) have passed since user disabled the agent", limit);
    return true;
}

void VeyrConnectionManager::AutoReenable() {
    Diag("Automatically reenabled Veyr Agent");
    // The mode is read again because ShouldAutoEnable is a separate call, and the agent may have
    // been enabled in between.
    if (GetTunnelMode() != eDisabledByUser) return;
    EnableBody();
}

// The requester selects the event text: the fixed marker means the user interface, an empty string
// a programmatic request, and anything else is a user name that goes through the privacy setting.
// A user disable wins over all three.
void VeyrConnectionManager::TryToReconnect(const std::string& requester) {
    if (GetTunnelMode() == eDisabledByUser) {
        if (m_env.services)
            m_env.services->NotifyUser("Veyr Agent disabled",
                                       "Veyr Agent is currently disabled. No reconnect will occur");
        VEYRA_TRACE(eLogNotice, "Veyr Agent is currently disabled. No reconnect will occur.");
        return;
    }
    std::string additionalInfo;
    std::string uiUser;
    if (requester == "__GRDUser__") {
        additionalInfo = "Manually reconnected by user";
        uiUser = requester;
        Diag("Manual reconnect to Veyr initiated");
    } else if (requester.empty()) {
        additionalInfo = "Programmatically Reconnected";
        Diag("Programmatic reconnect to Veyr initiated");
    } else {
        uiUser = m_env.settings ? m_env.settings->ApplyUserNamePrivacy(requester) : requester;
        additionalInfo = "Reconnected by " + uiUser;
        Diag("Manual reconnect to Veyr initiated");
    }
    // Logged while the old tunnels are still in the pool, since they carry the event.
    LogDisconnectionEvent(additionalInfo, uiUser, "Reconnect", "", 0);
    ResetConnectionState(true);
    // SAML logout on this one reconnect.
    if (Bool("samlLogoutOnNextReconnect", false)) {
        if (m_env.identity) m_env.identity->RemoveUserSessionTokens();
        if (m_env.services) {
            std::string dumpPath;
            if (Bool("qaa", false)) {
                dumpPath = Str("samlSessionDumpPath");
                const std::string cookies = Str("dumpCookiesPath");
                if (!cookies.empty()) m_env.services->SendDumpCookies(cookies);
            }
            m_env.services->SendSamlLogout(dumpPath);
        }
        // Removing the setting makes the logout happen once; otherwise every later reconnect would
        // log out again.
        if (m_env.settings) m_env.settings->RemoveConfig("samlLogoutOnNextReconnect");
    }
    if (m_env.lookup) m_env.lookup->RequestTolkCheck();
    // A live tunnel is only closed here, without setting the mode; in any other mode there is
    // nothing to close, so retry is set directly.
    if (GetTunnelMode() == eTunnelConnected) {
        CloseAllTunnels(true);
    } else {
        Diag("Not currently connected to Veyr. A new connection attempt will be made.");
        SetTunnelMode(eTunnelRetry);
    }
    // A changed console session drops the stale default user.
    if (!Str("x-assignedUser").empty() && m_env.identity) {
        error_code error;
        const auto current = m_env.identity->GetDefaultUserInfo(error);
        if (error) {
            VEYRA_TRACE(eLogError, "GetDefaultUserInfo failed with: %s", error.message().c_str());
        } else {
            std::string console;
            // The stored user is removed only when both lookups succeed and the names differ. If
            // the console user can't be read, the stored one is kept.
            if (const error_code consoleError = util::GetCurrentConsoleUserName(console)) {
                VEYRA_TRACE(eLogError, "GetCurrentConsoleUserInfo failed with: %s", consoleError.message().c_str());
            } else if (current && current->GetName() != console) {
                VEYRA_TRACE(eLogInfo, "Removing userinfo as session changed from %s to new session %s",
                            current->GetName().c_str(), console.c_str());
                m_env.identity->RemoveUserInfo(current->GetName());
            }
        }
    }
    // Comes after the mode and user changes, so that what it wakes finds them in place.
    WakeMonitor();
    if (m_proxyCollectorStarted && m_env.services) {
        VEYRA_TRACE(eLogInfo, "Restarting ProxyInfoCollector on manual reconnect");
        m_env.services->RefreshProxyInfo();
    }
}

// Posts the event once per tunnel. With an empty pool only a trace is written and the event is
// lost, so callers must log before closing tunnels.
void VeyrConnectionManager::LogDisconnectionEvent(const std::string& additionalInfo, const std::string& uiUser,
                                                  const std::string& disconnectReason, const std::string& disableReason,
                                                  int postNow) {
    const auto tunnels = m_tunnelPool.GetAllTunnels();
    if (tunnels.empty()) {
        VEYRA_TRACE(eLogWarning, "There are no tunnels");
        return;
    }
    // The pool hands out weak references; lock() keeps a tunnel alive during the call and skips
    // those already destroyed.
    for (const auto& weak : tunnels)
        if (const auto tunnel = weak.lock())
            tunnel->PostDisconnectEvent(additionalInfo, uiUser, disconnectReason, disableReason, postNow != 0);
}

// Returns an empty code both when no disable applies and while one is in force, so callers must
// look at state, which is written only in the second case.
error_code VeyrConnectionManager::PerformDisabledByAdminChecks(ConnectionInfoState& state) {
    if (!m_env.lookup || !m_env.clock) return {};
    const auto until = m_env.lookup->GetDisabledUntil();
    const auto now = m_env.clock->SystemNow();
    // A deadline at the epoch means that no administrator disable is set.
    if (until.time_since_epoch().count() == 0) return {};
    if (now < until) {
        state = eConnInfoDisabledByAdmin;
        // Reports the deadline only until the mode has become eDisabledByAdmin, so repeated checks
        // don't repeat the message.
        if (GetTunnelMode() != eDisabledByAdmin) {
            Diag("Disabled by administrator until " + util::FormatLocalTime(until, "%F %T %Z"));
        }
        VEYRA_TRACE(eLogInfo, "Disable By Admin, %d, %s", 0, "Success");
        return {};
    }
    ResetConnectionState(true);
    // With the deadline cleared, the next check should stop at the epoch test, so the expiry steps
    // don't run again.
    m_env.lookup->ClearDisabledUntil();
    Diag("Administrator disable expired");
    m_env.lookup->RequestTolkCheck();
    SetTunnelMode(eTunnelRetry);
    return util::MakeErrorCode(util::eNotInitialized);
}

void VeyrConnectionManager::SetTamperDetectionReason(uint32_t reason) {
    if (reason == eTamperConfigStore) {
        // fetch_or returns the earlier mask, so the message appears only when this bit is new.
        // This reason denies the tunnel whatever tamperProtection says.
        if (!(m_tamperReasons.fetch_or(eTamperConfigStore) & eTamperConfigStore))
            Diag("Connection to Veyr will not be attempted because of CS tampering");
        SetTunnelMode(eTunnelDenied);
        return;
    }
    const bool protection = Bool("tamperProtection", true);
    // With protection off, a bad certificate leads to ePassiveTampering instead of eTunnelDenied,
    // and no bit is recorded.
    if (reason == eTamperCertificate && !protection) {
        Diag("Veyr connection failure - certificate is invalid but TD is disabled");
        VEYRA_TRACE(eLogError, "Veyr connection failure - certificate is invalid but DT is enabled");
        SetTunnelMode(ePassiveTampering);
        return;
    }
    if (protection) {
        // A reason already recorded ends here, leaving the mode alone and logging nothing twice.
        if (m_tamperReasons.fetch_or(reason) & reason) return;
        SetTunnelMode(eTunnelDenied);
        if (reason == eTamperCertificate) {
            Diag("Veyr connection failure - certificate is invalid");
            VEYRA_TRACE(eLogError, "Veyr connection failure - certificate is invalid");
        } else if (reason == eTamperHostsFile) {
            Diag("Connection to Veyr will not be attempted because of host file tampering");
            VEYRA_TRACE(eLogError, "Connection to Veyr will not be attempted because of host file tampering");
        }
        return;
    }
    if (reason == eTamperHostsFile) m_tamperReasons = 0;
}

void VeyrConnectionManager::ClearTamperDetectionReason(uint32_t bits) {
    const uint32_t before = m_tamperReasons.fetch_and(~bits);
    if (!(before & bits)) return;
    // Another reason is still set, so the tunnel stays denied. If the hosts file and certificate
    // bits were set and only the first is cleared, the certificate bit remains and retry waits for
    // it.
    if ((before & ~bits) != 0) return;
    VEYRA_TRACE(eLogInfo, "Tamper Detection cleared, switching to retry");
    SetTunnelMode(eTunnelRetry);
}

// Sends a single byte, 1 or 0, as the payload of event 20; without a delegate the notice is
// dropped.
void VeyrConnectionManager::NotifySendAllTraffic(bool sendAllTraffic) {
    const uint8_t flag = sendAllTraffic ? 1 : 0;
    util::AutoBuffer buffer(&flag, 1);
    if (m_delegate) m_delegate->HandleCloudEvent(20, &buffer);
}

}  // namespace veyra
