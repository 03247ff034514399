#pragma once
// The part of the client-authentication data that handles a response: the client-authentication
// component implements it next to config::IClientAuthData, and the orchestrator reaches it through the
// component it finds in the coordinator.

#include <cstdint>
#include <sstream>
#include <string>

namespace veyra {

class ClientAuthResponseHandler {
public:
    virtual ~ClientAuthResponseHandler() = default;
    // 0 success, 1 deny, 2 retry, 3 passive, 4 error.
    virtual int32_t HandleClientAuthResponse(std::stringstream& response, uint32_t tunnelId,
                                             const std::string& tunnelUser) = 0;
};

}  // namespace veyra
