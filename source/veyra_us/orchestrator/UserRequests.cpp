// What the orchestrator does for the status application's requests (and the signal actions that
// reuse them).

#include <strings.h>

#include <chrono>
#include <string>

#include "logging/TraceLog.h"
#include "veyra_us/connection-manager/IVeyrConnectionManager.h"
#include "veyra_us/identity-cache_dsk/IdentityCache_dsk.h"
#include "veyra_us/interceptor-comm/InterceptorComm.h"
#include "veyra_us/orchestrator/ConfigAccess.h"
#include "veyra_us/orchestrator/OrchestratorLog.h"
#include "veyra_us/orchestrator/VeyraOrchestrator.h"
#include "veyra_us/proxy-comm_dsk/ProxyComm_dsk.h"

namespace veyra {

using logging::eLogInfo;
using logging::eLogWarning;

namespace {
bool EqualsIgnoringCase(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }
}  // namespace

void VeyraOrchestrator::HandleNotifierLogin(const std::string& user, const std::string& domain) {
    if (IsShuttingDown()) return;
    if (const auto cache = FindComponent(&ComponentCoordinator::GetIdentityCache))
        cache->AddUserForDomain(user, domain);
    if (const auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm))
        interceptor->SendSettingsUsedByUI(user);
}

void VeyraOrchestrator::HandleRequestForSettings(const std::string& user) {
    if (IsShuttingDown()) return;
    if (const auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm))
        interceptor->SendSettingsUsedByUI(user);
}

void VeyraOrchestrator::HandleLogMessage(const std::string& flag, const std::string& message) {
    if (IsShuttingDown() || message.empty()) return;
    if (EqualsIgnoringCase(flag, "true"))
        detail::DiagLog("(Notifier) %s", message.c_str());
    else
        VEYRA_TRACE(eLogInfo, "(Notifier) %s", message.c_str());
}

void VeyraOrchestrator::HandleReconnect(const std::string& user) {
    if (IsShuttingDown()) return;
    {
        std::lock_guard lock(m_reconnectLock);
        const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(Now());
        const auto elapsed = now - m_lastReconnect;
        if (elapsed.count() <= 3999999 && !GetBoolSetting("qaa", false)) {
            VEYRA_TRACE(eLogInfo, "Ignoring reconnect - multiple requests within %d seconds", 3);
            return;
        }
        m_lastReconnect = now;
    }
    if (const auto manager = FindComponent(&ComponentCoordinator::GetVeyrConnectionManager))
        manager->TryToReconnect(user);
}

void VeyraOrchestrator::HandleDisableService(const std::string& value, const std::string& reason,
                                             const std::string& user) {
    if (IsShuttingDown()) return;
    if (!GetBoolSetting("allowUserDisable", false)) {
        VEYRA_TRACE(eLogWarning, "HandleDisableService called but this functionality is disabled - tampering?");
        return;
    }
    const auto manager = FindComponent(&ComponentCoordinator::GetVeyrConnectionManager);
    if (!manager) return;
    if (EqualsIgnoringCase(value, "true")) {
        if (reason.empty())
            detail::DiagLog("%s %s", user.c_str(), "manually disabled Veyr Agent");
        else
            detail::DiagLog("%s %s, reason: %s", user.c_str(), "manually disabled Veyr Agent", reason.c_str());
        manager->SetDisabledByUserName(user);
        manager->SetDisableReason(reason);
        manager->DisableByUser(0);
    } else {
        detail::DiagLog("%s %s", user.c_str(), "reenabled Veyr Agent");
        manager->EnableByUser();
    }
}

void VeyraOrchestrator::HandleDisableAccelMode(const std::string& value, const std::string& /*user*/) {
    if (IsShuttingDown()) return;
    if (const auto proxy = FindComponent(&ComponentCoordinator::GetProxyComm))
        proxy->SetDisabledByUser(value == "true");
}

void VeyraOrchestrator::HandleDisableZTNA(const std::string& value, const std::string& user) {
    if (IsShuttingDown()) return;
    const std::string cached = GetSetting("disableZTNA", std::string());
    if (EqualsIgnoringCase(value, cached.c_str())) {
        VEYRA_TRACE(eLogInfo, "Skip handledisableZTNA as new value %s is same as cached value", value.c_str());
        return;
    }
    SetSetting("disableZTNA", value);
    detail::DiagLog("%s %s", user.c_str(),
                    EqualsIgnoringCase(value, "true") ? "disabled ZTNA in Veyr Agent" : "enabled ZTNA in Veyr Agent");
    if (const auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm))
        interceptor->SendDisableZTNA(value);
}

void VeyraOrchestrator::HandleUpdaterDownloaded_dsk(const std::string& first, const std::string& path,
                                                    const std::string& /*user*/) {
    if (IsShuttingDown() || first.empty() || path.empty()) return;
    // The agent updater is not part of this build yet: no updater can be created.
    VEYRA_TRACE(eLogWarning, "AgentUpdater creation failed");
}

std::string VeyraOrchestrator::GetDefaultUserName() {
    if (const auto cache = FindComponent(&ComponentCoordinator::GetIdentityCache)) return cache->GetDefaultUserName();
    return std::string();
}

}  // namespace veyra
