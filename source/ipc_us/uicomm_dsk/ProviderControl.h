#pragma once
// The agent's two providers (the packet tunnel, and the transparent proxy over it) as the status
// applications see them through the service-control interface (command 2020): their states, and
// their stop. Starting them is starting the service itself, which is the service manager's.

#include <cstdint>

#include "ipc_us/uicomm_dsk/UICommDelegate.h"

namespace veyra {

// A provider's state, numbered as the status application numbers a provider session's status.
enum ProviderState : int32_t {
    eProviderInvalid = 0,
    eProviderDisconnected = 1,
    eProviderConnecting = 2,
    eProviderConnected = 3,
    eProviderReasserting = 4,
    eProviderDisconnecting = 5,
};

struct ProviderStates {
    int32_t tunnel = eProviderDisconnected;
    int32_t proxy = eProviderDisconnected;
};

class ProviderControl {
public:
    virtual ~ProviderControl() = default;
    virtual ProviderStates States() = 0;
    // Stops the proxy, then the packet tunnel, which ends the service; returns at once.
    virtual void Stop(const UIRequestPeer& peer) = 0;
};

}  // namespace veyra
