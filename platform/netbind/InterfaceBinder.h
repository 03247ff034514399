#pragma once
// Binding a socket to one network interface, so that its traffic leaves through that interface
// only (the tunnel's HTTP client binds its sockets to the tunnel interface).

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

namespace veyra::platform {

class InterfaceBinder {
public:
    virtual ~InterfaceBinder() = default;
    // Binds the open socket (a file descriptor) to the named interface.
    [[nodiscard]] virtual boost::system::error_code BindToInterface(int socket, const std::string& interfaceName) = 0;
};

// The agent's tunnel interface, to which the in-tunnel HTTP client binds its sockets: set by the
// packet-tunnel provider when it has brought the interface up, emptied when it stops (empty: no
// tunnel interface, and no in-tunnel socket may be opened).
void SetTunnelInterfaceName(const std::string& name);
std::string GetTunnelInterfaceName();

// The process-wide binder: the system's unless a test installed another.
std::shared_ptr<InterfaceBinder> GetInterfaceBinder();
void SetInterfaceBinder(std::shared_ptr<InterfaceBinder> binder);  // null restores the system's

}  // namespace veyra::platform
