/*
 * Sets the mark and then the device on a socket, stopping at the first setsockopt that fails and
 * returning its errno as a system error.
 */
#include "providers/flow-copier/OutboundSocket.h"

#include <sys/socket.h>

#include <cerrno>

namespace veyra::provider {

boost::system::error_code ApplyBinding(int fd, const OutboundBinding& binding) {
    if (binding.mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &binding.mark, sizeof(binding.mark)) != 0)
        return {errno, boost::system::system_category()};
    // The length leaves out the terminating null: "tun0" is passed with 4.
    if (!binding.device.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, binding.device.c_str(),
                                                static_cast<socklen_t>(binding.device.size())) != 0)
        return {errno, boost::system::system_category()};
    return {};
}

}  // namespace veyra::provider
