#pragma once
// The QA automation status listener on 127.0.0.1; started and stopped by the connection manager.

#include <string>

namespace veyra {

class IQaaComm_dsk {
public:
    virtual ~IQaaComm_dsk() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void SetStatus(const std::string& statusJson) = 0;
};

}  // namespace veyra
