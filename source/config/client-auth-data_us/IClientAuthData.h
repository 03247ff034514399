#pragma once
// The client-authentication data: builds the request sent after a tunnel's key exchange and handles
// its response.

#include <cstdint>
#include <sstream>
#include <string>

namespace veyra::config {

// The result of handling a client-authentication response.
enum ClientAuthResult : int32_t {
    eCASuccess = 0,
    eCADeny = 1,  // also "BLOCK", any other or missing status, and a response that is not XML
    eCARetry = 2,
    eCAPassive = 3,
    eCAError = 4,
};

class IClientAuthData {
public:
    virtual ~IClientAuthData() = default;

    // Fills request with the ClientAuthRequest document; leaves it untouched when the customer ID
    // is unset.
    virtual void GetClientAuthRequestXML(const std::string& /*agentType*/, const std::string& /*accessType*/,
                                         const std::string& /*bearerToken*/, const std::string& /*sessionToken*/,
                                         const std::string& /*clientIp*/, std::string& /*request*/) {}
    // The result of a ClientAuthResponse document; tunnel id and user appear only in log lines.
    virtual ClientAuthResult HandleClientAuthResponse(std::stringstream& /*response*/, uint32_t /*tunnelId*/,
                                                      const std::string& /*tunnelUser*/) {
        return eCADeny;
    }
};

}  // namespace veyra::config
