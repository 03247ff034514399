#pragma once

#include "netbind/InterfaceBinder.h"

namespace veyra::platform {

// SO_BINDTODEVICE on the socket.
class SocketInterfaceBinder final : public InterfaceBinder {
public:
    [[nodiscard]] boost::system::error_code BindToInterface(int socket, const std::string& interfaceName) override;
};

}  // namespace veyra::platform
