#pragma once
// The connection status shown to users (published to the status application as "cs").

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

// "Not connected" ... "Authenticating"; any other value names itself unrecognized.
const char* ConnectionStatusName(int32_t status) noexcept;

}  // namespace veyra
