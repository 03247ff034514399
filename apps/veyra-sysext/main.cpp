// veyra-sysext: the agent service. It runs in the foreground (systemd starts it as a notify service;
// tests run it directly with VEYRA_ROOT), reports readiness once the orchestrator's start has begun,
// and ends on SIGQUIT, SIGTERM or SIGINT: exit code 0 after a clean stop, 1 when it could not start.
//
// Real here: the configuration coordinator (behind every configuration access), the lookup client,
// the identity cache, the client-authentication data, the bypass component, the connection manager
// with its OpenVPN-protocol tunnels and their in-tunnel services, the agent updater (a user's and a
// forced update), the interceptor comm on the core end of the command channel, the QA listener, the
// authentication-connector comm, the console-user signaler and the proxy comm with its local
// proxy (ServiceComponentFactory).
//
// The provider side runs in this process too: the packet-tunnel provider brings up the TUN device
// "veyra0" and starts the service routine on the bridge's thread, then the transparent proxy
// intercepts the machine's outbound flows (nftables table "veyra_tproxy"). Both stop after the
// service routine has ended, so a stopped agent leaves no rule, route or device behind, except its
// fail-closed interception rules, which stay and block until the next start replaces them. Needs
// CAP_NET_ADMIN and /dev/net/tun.
//
// "veyra-sysext --remove-interception [--force]" removes what a stopped or killed agent left of its
// interception: fail-open rules always (the unit runs it before each start and after each stop, so
// they never outlive the service), fail-closed rules only with --force (they block until the agent
// runs again, also after a stop; the uninstall forces their removal). Exit code 0, or 1 when
// something could not be removed.
//
// Under a watchdog (WatchdogSec= of the unit, WATCHDOG_USEC in the environment), the keep-alives
// (WATCHDOG=1) come from the loops that carry the traffic: the packet tunnel's read loop, the
// transparent proxy's queue, delivery and relay threads, and each tunnel's I/O loop report that
// they ran, and a keep-alive is sent, at a third of the watchdog's time, only while every one of
// them has run within that third. A stopped or stuck agent sends none, and systemd restarts it.
//
// Two settings of the service's environment point the agent at a cloud of its own (the lab, a
// private cloud); neither is needed for the public one:
//   VEYRA_TRUSTED_ROOTS    a PEM file of the certificates trusted for the lookup service, the
//                          cloud's web services and the datapods instead of the system's trust store
//   VEYRA_DATAPOD_DOMAIN   the domain whose hosts' certificates the datapods may present (".lab.test")

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "config/ConfigCoordinator.h"
#include "interception/InterceptionRules.h"
#include "kcomm/CommandChannel.h"
#include "netbind/AgentSocketMark.h"
#include "paths/PathResolver.h"
#include "providers/transparent-proxy/FlowBudget.h"
#include "providers/transparent-proxy/TransparentProxyProvider.h"
#include "util/http-courier_us_apl/TrustedRoots.h"
#include "util/threading_us/LoopWatch.h"
#include "util/threading_us/MemoryReturner.h"
#include "veyra_us/ac-comm_dsk/ACComm_dsk.h"
#include "veyra_us/component-wiring/CoordinatorConfigAccess.h"
#include "veyra_us/component-wiring/ProviderCoreServices.h"
#include "veyra_us/component-wiring/ServiceComponentFactory.h"
#include "veyra_us/component-wiring/ServiceForcedUpdater.h"
#include "veyra_us/component-wiring/ServiceInterceptorComm.h"
#include "veyra_us/component-wiring/ServiceProviders.h"
#include "veyra_us/component-wiring/ServiceTunnelServices.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/orchestrator/ServiceEntry.h"
#include "veyra_us/orchestrator/SignalHandler.h"
#include "veyra_us/qaa-comm_dsk/QaaComm_dsk.h"
#include "veyra_us/rtstats/DBRTStatsComponent.h"
#include "veyra_us/updater/AgentUpdaterComponent_dsk.h"

namespace {

int RemoveInterception(bool force) {
    // The names the service installs its interception under.
    const veyra::platform::InterceptionSettings settings = veyra::wiring::TransparentProxyOptions{}.interception;
    std::string report;
    const auto rules = veyra::platform::GetInterceptionRules();
    const bool removed =
        veyra::provider::TransparentProxyProvider::RemoveLeftInterception(*rules, settings, force, report);
    std::fprintf(removed ? stdout : stderr, "veyra-sysext: %s\n", report.c_str());
    return removed ? 0 : 1;
}

// Makes the folders of a fixed path below the machine root one after the other (mode 0755, as the
// system's own /run is), so that a machine root that lacks a parent (a fresh root without /run)
// gets it too. Folders that exist are left as they are.
void MakeFolders(const std::string& root, const std::string& fixedPath) {
    std::string path = root;
    for (std::size_t at = 1; at <= fixedPath.size(); ++at) {
        if (at != fixedPath.size() && fixedPath[at] != '/') continue;
        path = root + fixedPath.substr(0, at);
        (void)::mkdir(path.c_str(), 0755);
    }
}

// "/run/veyra-agent/veyra-sysext.pid" (under VEYRA_ROOT): how the launcher tool finds the running
// service when systemd does not run it. Written when the service starts, removed when it ends; only
// in the agent's own directory (root's, not writable by others).
class ServicePidFile {
public:
    ServicePidFile() {
        const std::string directory = veyra::platform::ResolveSystemPath("/run/veyra-agent");
        MakeFolders(veyra::platform::GetPathResolver()->Root(), "/run/veyra-agent");
        struct stat info {};
        if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
            (info.st_mode & 022) != 0)
            return;
        const std::string temporary = directory + "/.veyra-sysext.pid";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return;
        const std::string text = std::to_string(::getpid()) + "\n";
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::fchmod(fd, 0644);
        ::close(fd);
        if (written && ::rename(temporary.c_str(), (directory + "/veyra-sysext.pid").c_str()) == 0)
            m_path = directory + "/veyra-sysext.pid";
        else
            ::unlink(temporary.c_str());
    }
    ~ServicePidFile() {
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    ServicePidFile(const ServicePidFile&) = delete;
    ServicePidFile& operator=(const ServicePidFile&) = delete;

private:
    std::string m_path;
};

// The providers as the status applications see and stop them (command 2020 of the service-control
// interface, which checks who may stop them). The interface exists before the providers object is
// made and may outlive it: until then and after, both read as disconnected.
class ServiceProviderControl final : public veyra::ProviderControl {
public:
    void Attach(std::shared_ptr<veyra::wiring::ServiceProviders> providers) {
        std::lock_guard lock(m_mutex);
        m_providers = std::move(providers);
    }
    veyra::ProviderStates States() override {
        std::lock_guard lock(m_mutex);
        return m_providers ? m_providers->States() : veyra::ProviderStates{};
    }
    // As an operator stops the service: the signal thread stops the routine, then the proxy and the
    // packet tunnel stop in that order.
    void Stop(const veyra::UIRequestPeer&) override { ::kill(::getpid(), SIGTERM); }

private:
    std::mutex m_mutex;
    std::shared_ptr<veyra::wiring::ServiceProviders> m_providers;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string command = argv[1];
        const bool force = argc == 3 && std::strcmp(argv[2], "--force") == 0;
        if (command == "--remove-interception" && (argc == 2 || force)) return RemoveInterception(force);
        std::fprintf(stderr, "usage: veyra-sysext [--remove-interception [--force]]\n");
        return 2;
    }

    // First of all, before any thread exists: every thread inherits the mask, so a stop signal that
    // arrives early waits for the signal thread instead of killing the process.
    if (const int rc = veyra::SignalHandler::BlockHandledSignals(); rc != 0) {
        std::fprintf(stderr, "veyra-sysext: cannot block signals: %s\n", std::strerror(rc));
        return 1;
    }

    const ServicePidFile pidFile;

    // Room for the relayed flows; the proxy sizes its flow budget by what is granted.
    (void)veyra::provider::FlowBudget::RaiseDescriptorLimit(65536);
    // The interception's nftables connection, opened while the descriptor numbers are low and
    // before any other thread exists (the library waits on its socket with select(), which takes
    // only numbers below FD_SETSIZE; the relayed flows take thousands).
    const std::shared_ptr<veyra::platform::InterceptionRules> interceptionRules =
        veyra::platform::GetInterceptionRules();

    // What bursts of flows freed goes back to the system instead of staying with the process.
    veyra::util::MemoryReturner memoryReturner;
    memoryReturner.Start();

    // The watchdog's keep-alives, from the traffic loops (none without a watchdog). Its variables
    // are not handed on to the programs the agent starts.
    std::shared_ptr<veyra::util::LoopWatch> loops;
    if (uint64_t watchdogUsec = 0; sd_watchdog_enabled(1, &watchdogUsec) > 0 && watchdogUsec >= 3000) {
        loops = veyra::util::LoopWatch::Create(std::chrono::milliseconds(watchdogUsec / 3000),
                                               [] { sd_notify(0, "WATCHDOG=1"); });
    }

    veyra::ServiceOptions options;
    // The coordinator is made on first use, after the service has created the diagnostic log.
    auto config = std::make_shared<veyra::wiring::CoordinatorConfigAccess>();
    options.environment.config = config;
    // The command channel below runs the core's command threads.
    options.environment.commandThreadsInChannel = true;

    veyra::wiring::ServiceComponentOptions components;
    components.qaaComm = [config] { return veyra::QaaComm_dsk::Create(config); };
    // The launcher tool is installed beside the service.
    veyra::ACComm_dsk::Options acOptions;
    std::error_code ownPathError;
    const std::filesystem::path ownPath = std::filesystem::read_symlink("/proc/self/exe", ownPathError);
    if (!ownPathError) acOptions.launcherPath = (ownPath.parent_path() / "veyrad").string();
    acOptions.scheduler = [] { return veyra::FindComponent(&veyra::ComponentCoordinator::GetScheduler); };
    components.acComm = [config, acOptions](const std::string& host) {
        return veyra::ACComm_dsk::Create(host, config, acOptions);
    };
    components.config = config;
    components.forcedUpdater = veyra::wiring::CreateServiceForcedUpdater();
    if (const char* roots = std::getenv("VEYRA_TRUSTED_ROOTS"); roots != nullptr && *roots != '\0') {
        components.trustedRootsFile = roots;
        veyra::util::UseTrustedRoots(roots);
    }
    if (const char* domain = std::getenv("VEYRA_DATAPOD_DOMAIN"); domain != nullptr && *domain != '\0')
        components.datapodDomain = domain;
    auto providerControl = std::make_shared<ServiceProviderControl>();
    components.providerControl = providerControl;
    components.loops = loops;
    options.environment.factory = std::make_shared<veyra::wiring::ServiceComponentFactory>(components);

    options.environment.createUpdater = [](const std::string& user) {
        return veyra::AgentUpdaterComponent_dsk::Create(user);
    };
    options.environment.crashReportDirectories = {veyra::platform::ResolveSystemPath("/var/lib/systemd/coredump"),
                                                  veyra::platform::ResolveSystemPath("/var/crash")};

    // The in-process command channel between the core and the providers.
    auto channel = veyra::kcomm::CommandChannel::Create();
    veyra::wiring::ServiceProvidersOptions providerOptions;
    providerOptions.channel = channel;
    // The core's components as the providers reach them (each found at the moment of use).
    const veyra::wiring::ProviderCoreServices coreServices = veyra::wiring::MakeProviderCoreServices();
    providerOptions.core = coreServices.core.get();
    providerOptions.identity = coreServices.identity.get();
    providerOptions.connection = coreServices.connection.get();
    providerOptions.resolver = coreServices.resolver.get();
    providerOptions.settings = coreServices.settings.get();
    providerOptions.loops = loops;
    providerOptions.proxy.rules = interceptionRules;
    // The agent's own sockets carry its mark from the start: the proxy's rules never take them.
    veyra::platform::SetAgentSocketMark(providerOptions.proxy.interception.agentMark);
    auto providers = std::make_shared<veyra::wiring::ServiceProviders>(providerOptions);
    providerControl->Attach(providers);

    options.createInterceptorComm = [channel, config, providers]() -> std::shared_ptr<veyra::InterceptorComm> {
        veyra::wiring::ServiceInterceptorOptions interceptorOptions;
        interceptorOptions.channel = channel;
        interceptorOptions.config = config;
        interceptorOptions.tunnelInterface = [providers] { return providers->TunnelInterface(); };
        interceptorOptions.appStartStatus = [providers](bool started) { providers->ReportAppStart(started); };
        auto interceptor = veyra::wiring::CreateServiceInterceptorComm(interceptorOptions);
        // The start report has read the routing settings and waited for the proxy's start.
        interceptor->onAppStartStatus = [](bool started) {
            if (started) sd_notify(0, "READY=1");
        };
        return interceptor;
    };
    options.reportStart = [providers](bool started) {
        if (started) return;
        providers->ReportAppStart(false);
        sd_notify(0, "STATUS=The service could not start");
    };
    std::string error;
    // The provider side stops the service (a proxy that could not start) as an operator would: the
    // orchestrator may not exist yet this early, and the stop signal then waits for its signal thread.
    const int result = providers->Run([&options] { return veyra::StartService(options); },
                                      [] {
                                          veyra::StopService();
                                          ::kill(::getpid(), SIGTERM);
                                      },
                                      error);
    if (!error.empty()) {
        std::fprintf(stderr, "veyra-sysext: %s\n", error.c_str());
        sd_notifyf(0, "STATUS=%s", error.c_str());
    }
    channel->Stop();
    providerControl->Attach(nullptr);
    providers.reset();
    // The statistics component closes its database and removes its logging sinks here, while the
    // logging library still exists: a component made during an early stop, after the coordinator's
    // teardown, would otherwise be destroyed among the static objects, after that library's core.
    veyra::rtstats::ResetInstance();
    veyra::config::ConfigCoordinator::ResetInstance();
    return result;
}
