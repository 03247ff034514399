#pragma once
// The agent-wide connection state kept by the connection manager. The tunnel sets some of these
// modes through its connection-manager interface, so this header stands alone (no library to link).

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
inline const char* TunnelModeName(int32_t mode) {
    static constexpr const char* kNames[] = {"eTunnelInitializing", "eTunnelShutdown",    "ePassiveNoNetwork",
                                             "ePassiveTampering",   "ePassiveByLocation", "eDisabledByUser",
                                             "eDisabledByAdmin",    "eTunnelConnected",   "eTunnelDenied",
                                             "eTunnelRetry",        "eTunnelFailed"};
    if (mode < eTunnelInitializing || mode > eTunnelFailedMode) {
        return "Unrecognized TunnelMode, code needs to be updated";
    }
    return kNames[mode];
}

// The driver operation mode's name as traced: 1 capture, 2 pass-through, 3 block.
inline const char* DriverModeName(uint8_t mode) {
    switch (mode) {
        case 1:
            return "Normal(capture)";
        case 2:
            return "Passthru";
        case 3:
            return "Block";
        default:
            return "Unknown";
    }
}

}  // namespace veyra
