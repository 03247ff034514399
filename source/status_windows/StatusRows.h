#pragma once
// The rows of the status window's message table: the agent's status messages, alerts (kind 1) first
// whatever order the document lists them in, plus one alert row about the system extension while it
// is not loaded, placed right after the other alerts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "status_us/StatusModels.h"

namespace veyra::status {

struct ExtensionState {
    bool needsToAllow = false;  // the extension is not loaded
    int32_t loadState = 2;      // 3: loading failed
    std::string loadDescription;
};

// Nothing when the status has no message list (no rows, not even the extension's).
std::optional<std::vector<StatusMessage>> BuildStatusRows(const VeyraStatus& status, const ExtensionState& extension);

}  // namespace veyra::status
