#pragma once
// The connection manager: keeps a tunnel per user up with datapod failover. The orchestrator creates,
// starts and stops it and asks it for the tunnel mode.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

#include "veyra_us/connection-manager/TunnelMode.h"

namespace veyra {

class IVeyrConnectionManager {
public:
    virtual ~IVeyrConnectionManager() = default;

    // Starts the monitoring; a failure makes the coordinator drop the manager and fail its start.
    [[nodiscard]] virtual boost::system::error_code Start() = 0;
    // Sets the mode to shutdown, disconnects its signals and stops its monitor.
    virtual boost::system::error_code Stop() = 0;
    virtual void StartProxyInfoCollector() = 0;
    virtual void StopProxyInfoCollector() = 0;
    // Stops the client-context monitor of every tunnel.
    virtual void StopTunnelMonitors() = 0;

    virtual TunnelMode GetTunnelMode() = 0;
    // Non-zero while a tamper detection is in force.
    virtual uint32_t GetTamperDetectionReason() = 0;
    // Posts a disconnect event for every tunnel.
    virtual void LogDisconnectionEvent(const std::string& text1, const std::string& text2, const std::string& text3,
                                       const std::string& text4, int number) = 0;
    // Writes the tunnel mode and per-tunnel bytes and bandwidth to the diagnostic log.
    virtual void DumpStatistics() = 0;
    virtual void TryToReconnect(const std::string& user) = 0;
    virtual void SetDisabledByUserName(const std::string& user) = 0;
    virtual void SetDisableReason(const std::string& reason) = 0;
    virtual void DisableByUser(int value) = 0;
    virtual void EnableByUser() = 0;
};

}  // namespace veyra
