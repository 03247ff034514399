#pragma once
// The agent-wide connection state kept by the connection manager.

#include <cstdint>

namespace veyra {

enum TunnelMode : int32_t {
    eDisabledByUser = 5,
    eTunnelConnected = 7,
    eTunnelDenied = 8,
    eTunnelRetry = 9,
};

}  // namespace veyra
