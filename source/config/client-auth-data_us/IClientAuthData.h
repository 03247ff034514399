#pragma once
// The client-authentication data: builds the request sent after a tunnel's key exchange and handles
// its response.

namespace veyra::config {

class IClientAuthData {
public:
    virtual ~IClientAuthData() = default;
};

}  // namespace veyra::config
