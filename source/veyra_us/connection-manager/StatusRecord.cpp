// The status record sent once a second to the notifiers.

#include <boost/json.hpp>
#include <ctime>

#include "logging/LocalTime.h"
#include "logging/TraceLog.h"
#include "util/preferences_us/Preferences.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/connection-manager/VeyrConnectionManagerDelegate.h"

namespace veyra {

using namespace logging;

namespace {
// Users are told while the agent runs on default settings for want of a readable preferences file.
void AppendDefaultsNotice(std::vector<NotifierMessage>& messages) {
    const std::string notice = util::RunningOnDefaultsNotice();
    if (!notice.empty()) messages.push_back({1, notice});
}
}  // namespace

// Every key is written even when it has no value. The ama and ztna fields are text with three
// states, "true", "false" and "" for not known, so a reader must not take them for JSON booleans.
// Callers without a sign-on time pass a default time point, the clock's epoch.
std::string VeyrConnectionManager::SerializeStatus(int32_t status, std::chrono::system_clock::time_point connectTime,
                                                   const std::string& ama, const std::vector<NotifierMessage>& messages,
                                                   const std::string& ztna) {
    boost::json::object record;
    record["cs"] = status;
    record["ct"] = util::FormatUtcTime(connectTime, "%Y-%m-%dT%H:%M:%SZ");
    record["ama"] = ama;
    boost::json::array list;
    // The array keeps the order of the vector, so callers put the messages in order before they
    // serialize.
    for (const auto& message : messages) {
        boost::json::object entry;
        entry["t"] = message.type;
        entry["m"] = message.text;
        list.push_back(std::move(entry));
    }
    record["m"] = std::move(list);
    record["ztna"] = ztna;
    return boost::json::serialize(record);
}

void VeyrConnectionManager::SendStatusJSONToNotifiers(const std::string& json, const std::string& user) {
    if (!m_env.services) return;
    // With an assigned user the record goes out under an empty user name, whichever tunnel it
    // describes.
    m_env.services->SendStatusJSON(json, Str("x-assignedUser").empty() ? user : std::string());
    m_env.services->SetQaStatus(json);
}

// Chooses between one record for the whole agent and one per tunnel. A pending disable, an empty
// tunnel list, retry mode, or a lone tunnel in multi-user operation each end with a single record
// and no user name; otherwise the loop reports each live tunnel under its own user. Without a
// delegate the status is 0.
void VeyrConnectionManager::SendStatusToNotifier() {
    const int32_t status = m_delegate ? m_delegate->GetConnectionStatus() : 0;
    bool disableRequested = false;
    {
        // Only the copy is made under the lock, so the mutex is not held while records are sent.
        std::shared_lock lock(m_disableMutex);
        disableRequested = m_disableRequested;
    }
    // A requested disable is shown as 10 only from status 2; with status 3, for example, the
    // request changes nothing here.
    if (disableRequested && status == 2) {
        SendEmptyStatusToNotifier(10, "");
        SetConnStatusInPrefs(10);
        return;
    }
    VEYRA_TRACE(eLogInfo, "Sending status %s to notifiers", ConnStatusText(static_cast<uint32_t>(status)));
    const TunnelMode mode = GetTunnelMode();
    const auto tunnels = m_tunnelPool.GetAllTunnels();
    // In retry mode tunnels may still be listed, but they are treated as absent.
    if (tunnels.empty() || mode == eTunnelRetry) {
        VEYRA_TRACE(eLogInfo, "Sending status with no tunnel");
        int32_t shown = status;
        // Connected cannot be shown without a tunnel, so 3 becomes 2; other values pass unchanged.
        if (shown == 3) {
            VEYRA_TRACE(eLogInfo, "Changing status from connected to connecting with no tunnel");
            shown = 2;
        }
        SendFailureStatusToNotifier(shown, "");
        SetConnStatusInPrefs(static_cast<uint32_t>(shown));
        return;
    }
    const bool multi = MultiUser();
    if (multi) {
        if (const auto system = GetMultiUserSystemTunnel().lock()) {
            // With several users the stored preference follows the system tunnel alone: 3 when it
            // is connected, the overall status when it is not, 0 when there is none. The loop
            // below therefore leaves the preference untouched in this mode.
            SetConnStatusInPrefs(system->IsConnected() ? 3 : static_cast<uint32_t>(status));
            if (tunnels.size() == 1) {
                SendFailureStatusToNotifier(2, "");
                return;
            }
        } else {
            SetConnStatusInPrefs(0);
        }
    }
    bool connectedSent = false;
    for (const auto& weak : tunnels) {
        // The list holds weak pointers, so a tunnel can vanish between the snapshot and its turn.
        // The locked pointer keeps it alive while its record is built.
        const auto tunnel = weak.lock();
        if (!tunnel) {
            VEYRA_TRACE(eLogInfo, "Cannot send status - tunnel has been deleted");
            continue;
        }
        const std::string user = tunnel->GetUserName();
        // Stays empty when no record was sent, and the preference then keeps its earlier value.
        std::optional<int32_t> result;
        // A tunnel error is shown as 2 whatever the overall status, except 6. With status 3 and an
        // error the user sees 2; with status 6 and a tunnel that is not connected, the next branch
        // sends 6.
        if (const auto error = tunnel->GetStatus(); error && status != 6) {
            VEYRA_TRACE(eLogInfo, "Sending status Connecting to notifiers due to error: %s, %d",
                        error.message().c_str(), error.value());
            SendFailureStatusToNotifier(2, user);
            result = 2;
        } else if (!tunnel->IsConnected()) {
            SendFailureStatusToNotifier(status, user);
            result = status;
        } else {
            const int32_t authenticating = tunnel->IsSamlStateKnown() ? 16 : 2;
            // A connected tunnel is held back as authenticating only while SAML is off and its
            // client context is incomplete. With SAML on, it goes straight to the connected
            // record.
            if (!tunnel->IsSamlAuthEnabled() && !tunnel->IsClientContextComplete()) {
                SendAuthenticatingStatusToNotifier(user, authenticating);
                result = authenticating;
            } else if (m_env.lookup) {
                SendConnectedRecord(*tunnel, user);
                connectedSent = true;
                result = 3;
            } else {
                VEYRA_TRACE(eLogError, "Unable to send status since TolkComm doesn't exist");
            }
        }
        // Each tunnel overwrites the value of the one before, so the last tunnel that had a record
        // decides the preference.
        if (!multi && result) SetConnStatusInPrefs(static_cast<uint32_t>(*result));
    }
    // Sent once after the loop, however many tunnels were connected.
    if (connectedSent) SendLVIToNotifiers();
}

// The caller must have checked m_env.lookup, which is used here without a test. Messages are
// gathered from several sources in turn and put in order at the end.
void VeyrConnectionManager::SendConnectedRecord(ConnectionTunnel& tunnel, const std::string& user) {
    std::vector<NotifierMessage> messages;
    std::string ama;
    std::string ztna;
    AppendDefaultsNotice(messages);
    if (m_env.settings) {
        const std::string reason = m_env.settings->GetTolkVersionReason();
        if (!reason.empty()) messages.push_back({2, reason});
    }
    m_env.lookup->GetTolkStates(messages);
    m_env.lookup->AddCloudFirewallMessage(messages);
    tunnel.AppendStatusMessages(messages, GetUdpStatus());
    if (m_env.services) {
        if (const auto accelerated = m_env.services->GetAcceleratedModeState()) {
            // Disabled by the user is tested first and so wins over a running state. If none of
            // the three cases holds, ama stays empty and no message is added.
            if (accelerated->disabledByUser) {
                ama = "false";
                messages.push_back({2, "Accelerated Mode Disabled by User"});
            } else if (accelerated->running) {
                ama = "true";
                messages.push_back({3, "Accelerated Through: " + accelerated->localEndpoint});
            } else if (!accelerated->lastError.empty()) {
                ama = "false";
                messages.push_back({2, accelerated->lastError});
            }
        }
    }
    const std::string disableZtna = Str("disableZTNA");
    // Read as text first, because a boolean read with a default could not tell an absent setting
    // from false. The field is the inverse of the setting: true gives ztna "false", false gives
    // "true", and absent leaves it empty.
    if (!disableZtna.empty()) {
        if (Bool("disableZTNA", false)) {
            ztna = "false";
            messages.push_back({3, "ZTNA: Disabled"});
        } else {
            ztna = "true";
            messages.push_back({3, "ZTNA: Enabled"});
        }
    }
    const std::string notification = tunnel.GetNotificationServiceStatus();
    if (!notification.empty()) messages.push_back({3, notification});
    if (Bool("interceptMode", false)) messages.push_back({3, "Redirecting: Specified destinations only"});
    m_env.lookup->AddInterceptCertificateMessage(messages);
    // Has to follow the last addition, since a message added later would stay at the end of the
    // record.
    OrderNotifierMessages(messages);
    SendStatusJSONToNotifiers(SerializeStatus(3, tunnel.GetSignOnTime(), ama, messages, ztna), user);
}

void VeyrConnectionManager::SendFailureStatusToNotifier(int32_t status, const std::string& user) {
    // Placed before the check of the lookup client, so this part goes out for status 4 even when
    // no record can be sent.
    if (status == 4) SendLVIToNotifiers();
    if (!m_env.lookup) {
        VEYRA_TRACE(eLogError, "Unable to send status since TolkComm doesn't exist");
        return;
    }
    std::vector<NotifierMessage> messages;
    const std::string tamperText = m_env.settings ? m_env.settings->GetTamperMessage() : std::string();
    // A tamper text from the settings replaces all other messages, and it is kept even for status
    // 10, which empties the list only in the other branch.
    if (!tamperText.empty()) {
        messages.push_back({1, tamperText});
    } else {
        AppendDefaultsNotice(messages);
        // The lookup result is added only when no tamper message was, so a user is not shown both.
        if (!AppendTamperMessages(messages)) m_env.lookup->AddTolkResultMessage(messages);
        m_env.lookup->GetTolkStates(messages);
        m_env.lookup->AddInterceptCertificateMessage(messages);
        if (m_noPacketTunnelInterface) messages.push_back({1, "No packet tunnel provider interface found"});
        if (status == 10)
            messages.clear();
        else
            OrderNotifierMessages(messages);
    }
    SendStatusJSONToNotifiers(SerializeStatus(status, {}, "", messages, ""), user);
}

// The record has no text of its own, but the message list can still hold a certificate message
// from the lookup client, and without that client nothing is sent.
void VeyrConnectionManager::SendEmptyStatusToNotifier(int32_t status, const std::string& user) {
    if (!m_env.lookup) {
        VEYRA_TRACE(eLogError, "Unable to send status since TolkComm doesn't exist");
        return;
    }
    std::vector<NotifierMessage> messages;
    m_env.lookup->AddInterceptCertificateMessage(messages);
    SendStatusJSONToNotifiers(SerializeStatus(status, {}, "", messages, ""), user);
}

void VeyrConnectionManager::SendAuthenticatingStatusToNotifier(const std::string& user, int32_t status) {
    SendStatusJSONToNotifiers(SerializeStatus(status, {}, "", {}, ""), user);
}

// The result tells whether a message was added, not whether tampering is in force.
// SendFailureStatusToNotifier uses it to decide if the lookup result is still needed.
bool VeyrConnectionManager::AppendTamperMessages(std::vector<NotifierMessage>& messages) {
    const uint32_t tamper = m_tamperReasons;
    const TunnelMode mode = GetTunnelMode();
    // Passive tampering mode counts even when no reason bit is set.
    if (tamper == 0 && mode != ePassiveTampering) return false;
    const std::size_t before = messages.size();
    if (tamper & eTamperConfigStore) messages.push_back({1, "Configuration tampering detected"});
    // The bit and the mode share one message, so both together do not show it twice. Its type is 1
    // with tamperProtection on, which is the default, and 2 with it off.
    if ((tamper & eTamperCertificate) || mode == ePassiveTampering)
        messages.push_back({Bool("tamperProtection", true) ? 1 : 2, "Invalid certificate detected"});
    if ((tamper & eTamperHostsFile) && m_env.lookup) m_env.lookup->AddHostFileTamperingMessage(messages);
    // Compared by size because a reason may yield no text: with only the hosts-file bit set and no
    // lookup client, nothing is added and the result is false.
    return messages.size() != before;
}

}  // namespace veyra
