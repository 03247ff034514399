#pragma once
// The agent-wide connection state kept by the connection manager.

#include <cstdint>

namespace veyra {

enum TunnelMode : int32_t {
    eTunnelInitializing = 0,
    eTunnelShutdown = 1,
    ePassiveNoNetwork = 2,
    ePassiveTampering = 3,
    ePassiveByLocation = 4,
    eDisabledByUser = 5,
    eDisabledByAdmin = 6,
    eTunnelConnected = 7,
    eTunnelDenied = 8,
    eTunnelRetry = 9,
    // Traced as "eTunnelFailed"; that enumerator name belongs to the connection status in this namespace.
    eTunnelFailedMode = 10,
};

// The enumerator's name; "Unrecognized TunnelMode, code needs to be updated" for any other value.
const char* TunnelModeName(int32_t mode);

}  // namespace veyra
