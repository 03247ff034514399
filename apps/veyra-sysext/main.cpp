// veyra-sysext: the agent service. It runs in the foreground (systemd starts it as a notify service;
// tests run it directly with VEYRA_ROOT), reports readiness once the orchestrator's start has begun,
// and ends on SIGQUIT, SIGTERM or SIGINT: exit code 0 after a clean stop, 1 when it could not start.
//
// Real here: the configuration coordinator (behind every configuration access), the lookup client,
// the identity cache, the bypass component, the connection manager with its OpenVPN-protocol
// tunnels, the agent updater (a user's and a forced update), the interceptor comm on the core end of
// the command channel, the QA listener, the authentication-connector comm and the console-user
// signaler. The components that are not built yet are the in-memory stand-ins of
// veyra_component_fakes; ServiceComponentFactory says where each real one plugs in (CDQ component,
// statistics, UI comm, proxy comm). The provider side (packet-tunnel provider on TUN, transparent proxy) attaches to
// `channel` below once its relay is built.

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "config/ConfigCoordinator.h"
#include "kcomm/CommandChannel.h"
#include "paths/PathResolver.h"
#include "veyra_us/ac-comm_dsk/ACComm_dsk.h"
#include "veyra_us/component-fakes/FakeComponents.h"
#include "veyra_us/component-wiring/CoordinatorConfigAccess.h"
#include "veyra_us/component-wiring/ServiceComponentFactory.h"
#include "veyra_us/component-wiring/ServiceForcedUpdater.h"
#include "veyra_us/component-wiring/ServiceInterceptorComm.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"
#include "veyra_us/orchestrator/ServiceEntry.h"
#include "veyra_us/orchestrator/SignalHandler.h"
#include "veyra_us/qaa-comm_dsk/QaaComm_dsk.h"
#include "veyra_us/updater/AgentUpdaterComponent_dsk.h"

int main() {
    // First of all, before any thread exists: every thread inherits the mask, so a stop signal that
    // arrives early waits for the signal thread instead of killing the process.
    if (const int rc = veyra::SignalHandler::BlockHandledSignals(); rc != 0) {
        std::fprintf(stderr, "veyra-sysext: cannot block signals: %s\n", std::strerror(rc));
        return 1;
    }

    auto calls = std::make_shared<veyra::fake::CallLog>();
    veyra::ServiceOptions options;
    // The coordinator is made on first use, after the service has created the diagnostic log.
    auto config = std::make_shared<veyra::wiring::CoordinatorConfigAccess>();
    options.environment.config = config;

    auto standIns = std::make_shared<veyra::fake::FakeComponentFactory>(calls);
    standIns->processConsoleUserSignaler = true;  // built: the real console session
    standIns->qaaCommMaker = [config] { return veyra::QaaComm_dsk::Create(config); };
    standIns->acCommMaker = [config](const std::string& host) { return veyra::ACComm_dsk::Create(host, config); };
    veyra::wiring::ServiceComponentOptions components;
    components.standIns = standIns;
    components.config = config;
    components.forcedUpdater = veyra::wiring::CreateServiceForcedUpdater();
    options.environment.factory = std::make_shared<veyra::wiring::ServiceComponentFactory>(components);

    options.environment.createUpdater = [](const std::string& user) {
        return veyra::AgentUpdaterComponent_dsk::Create(user);
    };
    options.environment.crashReportDirectories = {veyra::platform::ResolveSystemPath("/var/lib/systemd/coredump"),
                                                  veyra::platform::ResolveSystemPath("/var/crash")};

    // The in-process command channel between the core and the providers. The provider end (the
    // packet-tunnel provider's relay, then the transparent proxy's) plugs in here with
    // channel->SetProvider(...); until then commands to the provider are dropped. Once the relay
    // has started the packet-tunnel provider, wiring::StartTransparentProxyAfterPacketTunnel(relay
    // bridge, packet tunnel, options) sets the agent's socket mark and starts the transparent proxy;
    // its Stop(reason) stops the proxy and then the packet tunnel.
    auto channel = veyra::kcomm::CommandChannel::Create();
    options.createInterceptorComm = [channel, config]() -> std::shared_ptr<veyra::InterceptorComm> {
        veyra::wiring::ServiceInterceptorOptions interceptorOptions;
        interceptorOptions.channel = channel;
        interceptorOptions.config = config;
        auto interceptor = veyra::wiring::CreateServiceInterceptorComm(interceptorOptions);
        interceptor->onAppStartStatus = [](bool started) {
            if (started) sd_notify(0, "READY=1");
        };
        return interceptor;
    };
    options.reportStart = [](bool started) {
        if (!started) sd_notify(0, "STATUS=The service could not start");
    };
    const int result = veyra::StartService(options);
    channel->Stop();
    veyra::config::ConfigCoordinator::ResetInstance();
    return result;
}
