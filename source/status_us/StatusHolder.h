#pragma once
// What the interface code holds of the agent's documents: the current settings and status decoded
// from the model's kept texts, and the status icon's kind derived from the status. The model's
// connection status and the icon always tell the same state, a lost connection included.

#include <cstdint>
#include <memory>

#include "status_us/StatusModels.h"

namespace veyra::status {

class VeyraModel;

// The status item's icon kinds.
enum ConnStatusIcon : int { eIconDisconnected = 0, eIconConnected = 1, eIconPassive = 2, eIconOpen = 3 };

// The icon kind of a connection status (0 to 16); any other value is disconnected.
ConnStatusIcon IconKindFor(int64_t connectionStatus);

class StatusHolder {
public:
    explicit StatusHolder(std::shared_ptr<VeyraModel> model);

    // The model's settings document: an empty one is ignored, one that does not decode is logged
    // ("Parsing settings JSON failed") and leaves the current settings. True when replaced.
    bool ParseSettings();
    // The model's status document: a decoded one replaces the current status and sets the model's
    // connection status; one that does not decode ("Parsing status info JSON failed") sets both to 0;
    // an empty one (the connection to the agent is lost, or nothing came yet) takes the model's own
    // connection status. The message list is emptied in the last two cases. True when the icon kind
    // changed.
    bool ParseStatusInfo();

    const SettingsUsedByUI& CurrentSettings() const { return m_settings; }
    const VeyraStatus& CurrentStatus() const { return m_status; }
    ConnStatusIcon Icon() const { return m_icon; }

private:
    std::shared_ptr<VeyraModel> m_model;
    SettingsUsedByUI m_settings;
    VeyraStatus m_status;
    ConnStatusIcon m_icon;
};

}  // namespace veyra::status
