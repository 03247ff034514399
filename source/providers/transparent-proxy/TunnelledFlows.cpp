// The transparent proxy's relays of tunnelled flows when their tunnel goes.

#include "providers/transparent-proxy/TransparentProxyProvider.h"

namespace veyra::provider {

std::size_t TransparentProxyProvider::ResetTunnelledFlows(std::optional<uint32_t> uid,
                                                          const std::vector<uint32_t>& keep,
                                                          std::chrono::milliseconds wait) {
    const auto core = Core();
    return core ? core->ResetTunnelledFlows(uid, keep, wait) : 0;
}

}  // namespace veyra::provider
