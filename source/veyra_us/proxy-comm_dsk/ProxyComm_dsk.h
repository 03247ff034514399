#pragma once
// The proxy comm: points the system proxy at the local accelerating proxy.

namespace veyra {

class ProxyComm_dsk {
public:
    virtual ~ProxyComm_dsk() = default;
    virtual void SetDisabledByUser(bool disabled) = 0;
    virtual bool IsDisabledByUser() = 0;
    // Stops the local proxy; with true it also resets the proxy's failure count.
    virtual void Stop(bool resetFailureCount) = 0;
};

}  // namespace veyra
