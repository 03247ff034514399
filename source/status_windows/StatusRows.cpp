/*
 * Copies the agent's messages into table rows, alerts first, and adds the extension's own alert
 * when needed.
 */
#include "status_windows/StatusRows.h"

#include <algorithm>

namespace veyra::status {

std::optional<std::vector<StatusMessage>> BuildStatusRows(const VeyraStatus& status, const ExtensionState& extension) {
    if (!status.messagesArray) return std::nullopt;
    std::vector<StatusMessage> rows = *status.messagesArray;
    // The partition is stable, so both groups keep their order. Its result marks the end of the
    // alerts, and rows must not change before the insert below uses it.
    const auto alertsEnd =
        std::stable_partition(rows.begin(), rows.end(), [](const StatusMessage& row) { return row.type == 1; });
    if (!extension.needsToAllow) return rows;
    StatusMessage extensionRow;
    extensionRow.type = 1;
    extensionRow.message = extension.loadState == 3
                               ? "System extension loading failed with error: " + extension.loadDescription
                               : std::string("System extension needs authorization in System Preferences");
    rows.insert(alertsEnd, std::move(extensionRow));
    return rows;
}

}  // namespace veyra::status
