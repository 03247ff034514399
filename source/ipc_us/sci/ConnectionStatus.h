#pragma once
// The connection status shown to users: the agent publishes it to the status application as "cs" in
// its status document, and the status window shows a text and a colour for each value.

#include <cstdint>

namespace veyra {

enum ConnectionStatus : int32_t {
    eNotConnected = 0,
    eInitializing = 1,
    eConnecting = 2,
    eConnected = 3,
    ePassive = 4,
    eNoNetworkConnection = 5,
    eDisabledByAdministrator = 6,
    ePassiveDueToFailure = 7,
    eFailureModeOpen = 8,
    eFailureModeClosed = 9,
    eDisabledByUserStatus = 10,
    eTunnelFailed = 11,
    eNotFullyLoaded = 12,
    eConfigurationCorrupted = 13,
    eAccessDenied = 14,
    eAccessDeniedTolk = 15,
    eAuthenticating = 16,
};

}  // namespace veyra
