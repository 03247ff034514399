// What the orchestrator does with what the connection manager and the tunnel client report: cloud
// events, connection errors, client-authentication responses and proxy-setting changes.

#include <string>

#include "config/client-auth-data_us/IClientAuthData.h"
#include "kcomm/Command.h"
#include "logging/TraceLog.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/packet_us/PacketHeaders.h"
#include "veyra_us/bypass-component/IBypassComponent.h"
#include "veyra_us/connection-manager/IVeyrConnectionManager.h"
#include "veyra_us/interceptor-comm/InterceptorComm.h"
#include "veyra_us/orchestrator/CloudEventPayload.h"
#include "veyra_us/orchestrator/OrchestratorLog.h"
#include "veyra_us/orchestrator/VeyraOrchestrator.h"

namespace veyra {

using logging::eLogCritical;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogWarning;

namespace {

// Results of a user sign-on that the orchestrator acts on.
constexpr uint32_t kUserSignOnSuccess = 0;
constexpr uint32_t kUserSignOnConnected = 5;
constexpr uint32_t kUserSignOnRestricted = 11;
// Codes outside this group are ignored by HandleUserSignOnResult.
constexpr uint32_t kUSOReceivedError = 12;

// These follow the numbering of ClientAuthResponseHandler. Its other results, 1 to 3, need no
// action here and go back to the caller unchanged.
constexpr int32_t kClientAuthError = 4;
constexpr int32_t kClientAuthSuccess = 0;

}  // namespace

// Turns each event into a status change, a command for the interceptor or both kinds of follow-up
// work. The payload only views the buffer, so the buffer must outlive the call; a null buffer
// makes every read come back empty. Unknown kinds are ignored, and so is everything once shutdown
// has begun.
void VeyraOrchestrator::HandleCloudEvent(int kind, const util::AutoBuffer* buffer) {
    if (IsShuttingDown()) return;
    const detail::CloudEventPayload payload(buffer);
    switch (kind) {
        case eInjectInboundPacket: {
            // The command's result tests true on failure, hence the negation. The packet is traced
            // either way, with a tag that tells the two outcomes apart.
            const bool sent = !SendCommandToInterceptor(kcomm::eInjectIntoInbound, buffer);
            if (buffer) util::IP::TracePacket(*buffer, sent ? "SQI" : "SDI");
            break;
        }
        case eInjectOutboundPacket:
            (void)SendCommandToInterceptor(kcomm::eInjectIntoOutbound, buffer);
            break;
        case eStatusInitializing: {
            // Set directly: the connection manager is still being created when it reports this.
            std::unique_lock lock(m_connectionStatusLock);
            m_connectionStatus = eInitializing;
            break;
        }
        case eStatusConnected:
            // The status is set before the follow-up work, and each component is looked up afresh
            // and skipped if it is absent, so a missing one does not hold up the rest.
            SetConnectionStatus(eConnected);
            if (const auto bypass = FindComponent(&ComponentCoordinator::GetBypassComponent))
                bypass->RequestBypassListCheck();
            // The connect list is added to the IP bypasses only while interceptMode is off, which
            // is also the default.
            if (!GetBoolSetting("interceptMode", false)) {
                if (const auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm))
                    interceptor->AddConnectListToIPBypasses();
            }
            CheckForCrashDumps();
            break;
        case eStatusFromTunnelMode:
            SetConnectionStatus(eNotConnected);
            break;
        case eStatusFailOpen:
            SetConnectionStatus(eFailureModeOpen);
            break;
        case eStatusFailClosed:
            SetConnectionStatus(eFailureModeClosed);
            break;
        case eStatusPassive:
            SetConnectionStatus(ePassive);
            break;
        case eStatusNoNetwork:
            SetConnectionStatus(eNoNetworkConnection);
            break;
        case eStatusDisabledByAdmin:
            SetConnectionStatus(eDisabledByAdministrator);
            break;
        case eStatusPassiveFailure:
            SetConnectionStatus(ePassiveDueToFailure);
            break;
        case eStatusDisabledByUser:
            SetConnectionStatus(eDisabledByUserStatus);
            break;
        case eUserSignOnResult:
            HandleUserSignOnResult(payload);
            break;
        case eDriverOperationMode: {
            const auto mode = payload.Byte(0);
            // Only the three modes the provider side knows are forwarded.
            if (!mode || *mode < 1 || *mode > 3) {
                VEYRA_TRACE(eLogError, "Driver operation mode was invalid.");
                break;
            }
            VEYRA_TRACE(eLogInfo, "Changing driver operation mode to %s", DriverModeName(*mode));
            (void)SendCommandToInterceptor(kcomm::eSetDriverOperationMode, buffer);
            break;
        }
        case eStatusConnecting:
            SetConnectionStatus(eConnecting);
            break;
        case eStatusTunnelFailed:
            SetConnectionStatus(eTunnelFailed);
            break;
        case eStatusConfigCorrupted:
            SetConnectionStatus(eConfigurationCorrupted);
            break;
        case eStatusAccessDenied:
            SetConnectionStatus(eAccessDenied);
            break;
        case eStatusTolkAccessDenied:
            SetConnectionStatus(eAccessDeniedTolk);
            break;
        case eSendAllTraffic:
            (void)SendCommandToInterceptor(kcomm::eSetSendAllTraffic, buffer);
            break;
        default:
            break;
    }
}

// The payload is a 32-bit code in network byte order, followed for some codes by the user's name
// at offset 4. Bytes 00 00 00 0B give 11, the restricted account; fewer than four bytes give no
// code, and the event is dropped.
void VeyraOrchestrator::HandleUserSignOnResult(const detail::CloudEventPayload& payload) {
    const auto code = payload.NetworkU32(0);
    if (!code) return;
    switch (*code) {
        case kUserSignOnSuccess: {
            const auto manager = FindComponent(&ComponentCoordinator::GetVeyrConnectionManager);
            // A sign-on alone does not mean that the tunnel is up, so the status becomes
            // connecting. The mode is tested first because a tunnel that is already connected
            // would otherwise be shown as connecting again.
            if (manager && manager->GetTunnelMode() != eTunnelConnected) SetConnectionStatus(eConnecting);
            break;
        }
        case kUserSignOnConnected:
            SetConnectionStatus(eConnected);
            break;
        case kUserSignOnRestricted:
            // A payload of exactly four bytes holds a code but no name, so Text finds nothing at
            // offset 4 and no notice is shown.
            if (const auto user = payload.Text(4))
                NotifyUser("Authentication Failure", "Account restricted. Please contact your system administrator.",
                           *user);
            break;
        case kUSOReceivedError:
            // The name comes straight from the payload, so it goes through EscapeForLog before it
            // reaches the log.
            if (const auto user = payload.Text(4))
                VEYRA_TRACE(eLogWarning, "Received eUSOReceivedError for user:%s", detail::EscapeForLog(*user).c_str());
            break;
        default:
            break;
    }
}

// Logs the error and tells the user but leaves the connection status alone; status changes arrive
// as events through HandleCloudEvent.
void VeyraOrchestrator::HandleCloudError(const boost::system::error_code& error) {
    if (IsShuttingDown()) return;
    VEYRA_TRACE(eLogError, "Received cloud connection error(%d): %s", error.value(), error.message().c_str());
    NotifyUser("Connection to Veyr Cloud failed", error.message(), std::string());
}

// Passes the response to the client-authentication component and hands its result back unchanged.
// kClientAuthNotHandled means that the component was never asked, either because of shutdown or
// because it does not exist.
int32_t VeyraOrchestrator::HandleClientAuthEvent(std::stringstream& response, uint32_t tunnelId,
                                                 const std::string& tunnelUser) {
    if (IsShuttingDown()) return kClientAuthNotHandled;
    const auto clientAuth = FindComponent(&ComponentCoordinator::GetClientAuthData);
    if (!clientAuth) {
        VEYRA_TRACE(eLogCritical, "ClientAuthData does not exist - failing connection");
        return kClientAuthNotHandled;
    }
    const int32_t result = clientAuth->HandleClientAuthResponse(response, tunnelId, tunnelUser);
    if (result == kClientAuthError) {
        NotifyUser("Orvalle Veyr Agent", "Connection to Veyr Cloud failed (concentrator error)", std::string());
    } else if (result == kClientAuthSuccess) {
        // The proxy address is requested only after a successful authentication. Without an
        // interceptor the step is skipped and the result still counts as success.
        if (const auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm))
            interceptor->GetCloudProxyAddress();
    }
    return result;
}

// The buffer is forwarded unread and the command's result is dropped, so a failed send is not
// reported to the caller.
void VeyraOrchestrator::HandleProxyInfoChange(const util::AutoBuffer* buffer) {
    if (IsShuttingDown()) return;
    (void)SendCommandToInterceptor(kcomm::eProxiesInfo, buffer);
}

}  // namespace veyra
