// veyra-sysext: the agent service. It runs in the foreground (systemd starts it as a notify service;
// tests run it directly with VEYRA_ROOT), reports readiness once the orchestrator's start has begun,
// and ends on SIGQUIT, SIGTERM or SIGINT: exit code 0 after a clean stop, 1 when it could not start.
//
// The components that are not built yet are the in-memory stand-ins of veyra_component_fakes; each is
// replaced here by its real implementation as it lands.

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "paths/PathResolver.h"
#include "veyra_us/ac-comm_dsk/ACComm_dsk.h"
#include "veyra_us/component-fakes/FakeComponents.h"
#include "veyra_us/orchestrator/PreferencesConfigAccess.h"
#include "veyra_us/orchestrator/ServiceEntry.h"
#include "veyra_us/orchestrator/SignalHandler.h"
#include "veyra_us/qaa-comm_dsk/QaaComm_dsk.h"

int main() {
    // First of all, before any thread exists: every thread inherits the mask, so a stop signal that
    // arrives early waits for the signal thread instead of killing the process.
    if (const int rc = veyra::SignalHandler::BlockHandledSignals(); rc != 0) {
        std::fprintf(stderr, "veyra-sysext: cannot block signals: %s\n", std::strerror(rc));
        return 1;
    }

    auto calls = std::make_shared<veyra::fake::CallLog>();
    veyra::ServiceOptions options;
    auto factory = std::make_shared<veyra::fake::FakeComponentFactory>(calls);
    factory->processConsoleUserSignaler = true;  // built: the real console session
    options.environment.factory = factory;
    auto config = std::make_shared<veyra::PreferencesConfigAccess>();
    options.environment.config = config;
    factory->qaaCommMaker = [config] { return veyra::QaaComm_dsk::Create(config); };
    factory->acCommMaker = [config](const std::string& host) { return veyra::ACComm_dsk::Create(host, config); };
    options.environment.crashReportDirectories = {veyra::platform::ResolveSystemPath("/var/lib/systemd/coredump"),
                                                  veyra::platform::ResolveSystemPath("/var/crash")};
    options.createInterceptorComm = [calls] {
        auto interceptor = std::make_shared<veyra::fake::FakeInterceptorComm>(calls);
        interceptor->onAppStartStatus = [](bool started) {
            if (started) sd_notify(0, "READY=1");
        };
        return interceptor;
    };
    options.reportStart = [](bool started) {
        if (!started) sd_notify(0, "STATUS=The service could not start");
    };
    return veyra::StartService(options);
}
