/*
 * Turns the model's stored texts into decoded settings, status and an icon kind. Each parse method
 * fetches the text anew and decodes it into a temporary, so a failed decode never leaves a
 * half-filled record. ParseStatusInfo also writes the connection status back to the model, or
 * takes it from there when the text is empty, before deriving the icon.
 */
#include "status_us/StatusHolder.h"

#include "logging/TraceLog.h"
#include "status_us/VeyraModel.h"

namespace veyra::status {

ConnStatusIcon IconKindFor(int64_t connectionStatus) {
    // Indexed by connection status: 3 gives connected, 2 and 8 give open, 5 gives passive and 12
    // disconnected.
    static constexpr ConnStatusIcon kIcons[17] = {
        eIconDisconnected, eIconPassive,      eIconOpen,         eIconConnected,    eIconPassive,     eIconPassive,
        eIconPassive,      eIconPassive,      eIconOpen,         eIconDisconnected, eIconPassive,     eIconDisconnected,
        eIconDisconnected, eIconDisconnected, eIconDisconnected, eIconDisconnected, eIconDisconnected};
    return connectionStatus >= 0 && connectionStatus <= 16 ? kIcons[connectionStatus] : eIconDisconnected;
}

// m_icon is computed from m_status, which must therefore stay declared before it.
StatusHolder::StatusHolder(std::shared_ptr<VeyraModel> model)
    : m_model(std::move(model)), m_icon(IconKindFor(m_status.connectionStatus)) {}

bool StatusHolder::ParseSettings() {
    const std::string text = m_model->GetSettingsJSON();
    if (text.empty()) return false;
    auto settings = DecodeSettingsUsedByUI(text);
    if (!settings) {
        VEYRA_TRACE(logging::eLogError, "Parsing settings JSON failed");
        return false;
    }
    m_settings = std::move(*settings);
    return true;
}

bool StatusHolder::ParseStatusInfo() {
    const std::string text = m_model->GetStatusInfoJSON();
    std::optional<VeyraStatus> status;
    if (!text.empty()) status = DecodeVeyraStatus(text);
    if (status) {
        m_status = std::move(*status);
        m_model->SetConnectionStatus(m_status.connectionStatus);
    } else {
        if (!text.empty()) {
            VEYRA_TRACE(logging::eLogError, "Parsing status info JSON failed");
            m_model->SetConnectionStatus(0);
        }
        // Without a document the model's status stands (12 or 5 once the connection is lost).
        m_status.connectionStatus = text.empty() ? m_model->GetConnectionStatus() : 0;
        // Only the messages are dropped; the connect time and mode texts of the last decoded
        // document remain.
        if (m_status.messagesArray) m_status.messagesArray->clear();
    }
    const ConnStatusIcon icon = IconKindFor(m_status.connectionStatus);
    if (icon == m_icon) return false;
    m_icon = icon;
    return true;
}

}  // namespace veyra::status
