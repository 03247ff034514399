#pragma once
// The authentication-connector comm: logon and logoff messages to the connector host.

namespace veyra {

class IACComm_dsk {
public:
    virtual ~IACComm_dsk() = default;
};

}  // namespace veyra
