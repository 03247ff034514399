#include "veyra_us/component-wiring/ServiceInterceptorComm.h"

#include "kcomm/CommandChannel.h"
#include "kcomm/InterceptorCommNxt.h"
#include "veyra_us/component-wiring/CoordinatorConfigAccess.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"

namespace veyra::wiring {

std::shared_ptr<InterceptorCommImpl> CreateServiceInterceptorComm(const ServiceInterceptorOptions& options) {
    InterceptorCommDeps deps;
    auto tunnelInterface = options.tunnelInterface ? options.tunnelInterface : [] { return std::string(); };
    app::InterceptorCommNxt::Hooks hooks;
    hooks.tunnelInterface = std::move(tunnelInterface);
    deps.channel = app::InterceptorCommNxt::Create(options.channel, std::move(hooks));
    deps.peers = CreateCoordinatorPeers();
    deps.config = options.config;
    deps.configEvents = std::make_shared<CoordinatorConfigEvents>(options.coordinator);
    auto interceptor = InterceptorCommImpl::Create(std::move(deps));
    if (options.channel) options.channel->SetCore(interceptor);
    return interceptor;
}

}  // namespace veyra::wiring
