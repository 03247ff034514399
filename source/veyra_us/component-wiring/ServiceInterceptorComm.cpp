#include "veyra_us/component-wiring/ServiceInterceptorComm.h"

#include "kcomm/CommandChannel.h"
#include "kcomm/InterceptorCommNxt.h"
#include "veyra_us/component-wiring/CoordinatorConfigAccess.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"

namespace veyra::wiring {

std::shared_ptr<InterceptorCommImpl> CreateServiceInterceptorComm(const ServiceInterceptorOptions& options) {
    InterceptorCommDeps deps;
    app::InterceptorCommNxt::Hooks hooks;
    hooks.tunnelInterface = options.tunnelInterface ? options.tunnelInterface : [] { return std::string(); };
    hooks.appStartStatus = options.appStartStatus;
    if (auto config = options.config)
        hooks.configValue = [config](const std::string& key) { return config->GetConfigValue(key, ""); };
    deps.channel = app::InterceptorCommNxt::Create(options.channel, std::move(hooks));
    deps.peers = CreateCoordinatorPeers();
    deps.config = options.config;
    deps.configEvents = std::make_shared<CoordinatorConfigEvents>(options.coordinator);
    auto interceptor = InterceptorCommImpl::Create(std::move(deps));
    if (options.channel) options.channel->SetCore(interceptor);
    return interceptor;
}

}  // namespace veyra::wiring
