#pragma once
// The in-tunnel HTTP client and the direct client behind ServiceHttp: each request gets a client
// of its own on the tunnel's thread pool; in-tunnel requests use sockets bound to the tunnel
// interface, and a host the routing engine knows is reached at that address while the "Host"
// header keeps the name.

#include <memory>

#include "veyra_us/openvpn-comm/in-tunnel/InTunnelPorts.h"

namespace veyra::util {
class ThreadPool;
}

namespace veyra::openvpn {

// interceptor may be null (no mapping). pool may be null ("OpenVPNCommThreadPool", one thread).
std::shared_ptr<ServiceHttp> MakeServiceHttp(std::shared_ptr<TunnelInterceptorPort> interceptor, uint32_t tunnelId,
                                             std::shared_ptr<util::ThreadPool> pool);

}  // namespace veyra::openvpn
