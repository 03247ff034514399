#pragma once
// What the machine's proxy store held for a network service before the agent pointed it at its
// own PAC URL, kept in "apc-store.json" in the data directory, so that the agent puts it back when
// accelerated mode ends, when it stops, and at its next start after it ended without doing so. It
// does not depend on a console user (the per-user record of SavedProxySettings.h does).
//
// The file: {"primary":<text or null>,"services":{"<service>":{"exists":<bool>,"enable":<number
// or null>,"url":<text or null>}}}, written 0600 as a new file renamed over the old one, before the
// store is changed. Only the first value seen for a service is kept: later switches (after a
// bypass change) leave it alone.

#include <string>

namespace veyra {

inline constexpr const char* kAgentStoreRecordFileName = "apc-store.json";

std::string GetAgentStoreRecordPath();

// Records the service's setting as the store holds it now, unless it is recorded already. A PAC
// URL of the agent's own (left from an earlier run) is recorded as no automatic proxy. False when
// the record could not be written: the store must then not be changed.
[[nodiscard]] bool RememberStoreBeforeSwitch(const std::string& service);

// For each recorded service whose store entry still holds a PAC URL of the agent, puts the recorded
// setting back (and the primary service); a service that had no PAC URL gets an empty one, switched
// off. An entry somebody else changed since is left alone. The record is then removed. Without a
// record, a primary service that names a PAC URL of the agent is switched off and its URL emptied.
// True when a record was found.
bool RestoreStoreAfterSwitch(const char* occasion);

}  // namespace veyra
