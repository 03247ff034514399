#pragma once
// The service's interceptor comm: the real one, on the core end of the in-process command channel,
// with the coordinator's configuration and change events and the coordinator's components as peers.
// The provider end of the channel (the packet-tunnel provider's relay) attaches to the same channel.

#include <functional>
#include <memory>
#include <string>

#include "veyra_us/component-wiring/CoordinatorSource.h"

namespace veyra {
class ConfigAccess;
class InterceptorCommImpl;
}  // namespace veyra

namespace veyra::kcomm {
class CommandChannel;
}

namespace veyra::wiring {

struct ServiceInterceptorOptions {
    std::shared_ptr<kcomm::CommandChannel> channel;
    std::shared_ptr<ConfigAccess> config;
    CoordinatorSource coordinator = ProcessCoordinator();
    // The packet tunnel's interface name (empty until it is known).
    std::function<std::string()> tunnelInterface;
    // The core's start report for the provider's start handshake.
    std::function<void(bool)> appStartStatus;
};

std::shared_ptr<InterceptorCommImpl> CreateServiceInterceptorComm(const ServiceInterceptorOptions& options);

}  // namespace veyra::wiring
