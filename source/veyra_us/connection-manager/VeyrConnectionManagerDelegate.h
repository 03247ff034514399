#pragma once
// What the connection manager and the tunnel client call on the orchestrator: cloud events, connection
// errors, client-authentication responses and changes of the system's proxy settings.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <sstream>
#include <string>

namespace veyra::util {
class AutoBuffer;
}

namespace veyra {

// The kinds of cloud events; the buffer each one carries is given with the kind.
enum CloudEventKind : int32_t {
    eInjectInboundPacket = 1,   // an IP packet from the tunnel
    eInjectOutboundPacket = 2,  // an IP packet
    eStatusInitializing = 3,
    eStatusConnected = 4,
    eStatusFromTunnelMode = 5,
    eStatusFailOpen = 6,
    eStatusFailClosed = 7,
    eStatusPassive = 8,
    eStatusNoNetwork = 9,
    eStatusDisabledByAdmin = 10,
    eStatusPassiveFailure = 11,
    eStatusDisabledByUser = 12,
    eUserSignOnResult = 13,     // 32-bit result (network order) at 0, for some results a user name from 4
    eDriverOperationMode = 14,  // 8-bit mode at 0
    eStatusConnecting = 15,
    eStatusTunnelFailed = 16,
    eStatusConfigCorrupted = 17,
    eStatusAccessDenied = 18,
    eStatusTolkAccessDenied = 19,
    eSendAllTraffic = 20,  // the payload of the send-all-traffic command
};

// The result of handling a client-authentication response: 0 success, 1 deny, 2 retry, 3 passive,
// 4 error; 5 (kClientAuthNotHandled) when the response was not handled at all.
constexpr int32_t kClientAuthNotHandled = 5;

class VeyrConnectionManagerDelegate {
public:
    virtual ~VeyrConnectionManagerDelegate() = default;
    // A numbered cloud event with its buffer (null when it has none).
    virtual void HandleCloudEvent(int kind, const util::AutoBuffer* buffer) = 0;
    // The response text, the tunnel id and the tunnel user as the tunnel received them.
    virtual int32_t HandleClientAuthEvent(std::stringstream& response, uint32_t tunnelId,
                                          const std::string& tunnelUser) = 0;
    virtual void HandleCloudError(const boost::system::error_code& error) = 0;
    // The system proxy list as the connection manager packs it.
    virtual void HandleProxyInfoChange(const util::AutoBuffer* buffer) = 0;
    virtual int32_t GetConnectionStatus() = 0;
    virtual bool IsShuttingDown() = 0;
};

}  // namespace veyra
