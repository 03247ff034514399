#pragma once
// The authentication-connector comm: has the connector told that the console user logged on, by
// running the launcher tool in that user's name; driven by the lookup client.

namespace veyra {

class IACComm_dsk {
public:
    virtual ~IACComm_dsk() = default;
    // Starts the work-queue thread; queued requests are processed at once.
    virtual void Start() = 0;
    // True once Start has run.
    virtual bool IsStarted() const = 0;
    // Queues one logon and sets up its periodic repetition ("authConnectorTTL").
    virtual void RequestLogon() = 0;
    // The counterpart for a request to stop; nothing to do here.
    virtual void ClearRequests() = 0;
};

}  // namespace veyra
