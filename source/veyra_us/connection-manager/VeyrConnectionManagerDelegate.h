#pragma once
// What the connection manager calls on the orchestrator.

#include <cstdint>

namespace veyra {

class VeyrConnectionManagerDelegate {
public:
    virtual ~VeyrConnectionManagerDelegate() = default;
    virtual int32_t GetConnectionStatus() = 0;
    virtual bool IsShuttingDown() = 0;
};

}  // namespace veyra
