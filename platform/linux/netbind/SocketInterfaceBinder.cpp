/*
 * Ties sockets to a network interface by name and keeps two process-wide values: the binder in use
 * and the name of the tunnel interface. One mutex guards both, and the getters return copies, so
 * callers hold no lock while they use them.
 */
#include "linux/netbind/SocketInterfaceBinder.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include "logging/TraceLog.h"

namespace veyra::platform {

boost::system::error_code SocketInterfaceBinder::BindToInterface(int socket, const std::string& interfaceName) {
    // The kernel takes names shorter than IFNAMSIZ; an empty name would remove the binding.
    if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ)
        return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    // The length includes the terminating zero byte.
    if (::setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, interfaceName.c_str(),
                     static_cast<socklen_t>(interfaceName.size() + 1)) != 0) {
        // Saved at once, because the trace call may change errno.
        const int error = errno;
        VEYRA_TRACE(logging::eLogError, "Binding socket to interface %s failed: errno %d", interfaceName.c_str(),
                    error);
        return boost::system::error_code(error, boost::system::system_category());
    }
    return {};
}

namespace {
std::mutex g_binderMutex;
std::shared_ptr<InterfaceBinder> g_binder;
std::string g_tunnelInterface;  // under g_binderMutex
}  // namespace

void SetTunnelInterfaceName(const std::string& name) {
    std::lock_guard lock(g_binderMutex);
    g_tunnelInterface = name;
}

std::string GetTunnelInterfaceName() {
    std::lock_guard lock(g_binderMutex);
    return g_tunnelInterface;
}

std::shared_ptr<InterfaceBinder> GetInterfaceBinder() {
    std::lock_guard lock(g_binderMutex);
    // The default binder is created on first use, and again after SetInterfaceBinder was given a
    // null pointer.
    if (!g_binder) g_binder = std::make_shared<SocketInterfaceBinder>();
    return g_binder;
}

void SetInterfaceBinder(std::shared_ptr<InterfaceBinder> binder) {
    std::lock_guard lock(g_binderMutex);
    g_binder = std::move(binder);
}

}  // namespace veyra::platform
