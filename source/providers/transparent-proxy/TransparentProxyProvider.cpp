#include "providers/transparent-proxy/TransparentProxyProvider.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "logging/DiagnosticLogUS.h"
#include "logging/TraceLog.h"
#include "providers/transparent-proxy/KernelPassUpkeep.h"
#include "providers/transparent-proxy/RelayCpus.h"
#include "providers/transparent-proxy/SocketIdentity.h"
#include "providers/transparent-proxy/TproxyUdpFlow.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::provider {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// How long a caller waits for a change of the rules to be made on the queue.
constexpr std::chrono::seconds kSettingsChangeLimit{10};

std::size_t RelayThreadCount(std::size_t wanted) {
    if (wanted == 0) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        wanted = ::sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? static_cast<std::size_t>(CPU_COUNT(&cpus)) : 1;
    }
    return std::clamp<std::size_t>(wanted, 1, TransparentProxyProvider::kMaxRelayThreads);
}

std::mutex g_handlerLock;
std::function<bool(bool, uint16_t)> g_changeTunnelSettingsHandler;

void SetHandler(std::function<bool(bool, uint16_t)> handler) {
    std::lock_guard lock(g_handlerLock);
    g_changeTunnelSettingsHandler = std::move(handler);
}

// A limit of the interception, in the trace and in the diagnostic log (when the process has one).
void LogInterceptionNote(const std::string& note) {
    VEYRA_TRACE(logging::eLogWarning, "%s", note.c_str());
    try {
        logging::DiagnosticLogUS::Instance().Log(true, "%s", note.c_str());
    } catch (const std::exception&) {
        // No diagnostic log in this process: the trace holds the line.
    }
}

// A flow taken by a thread that already relays more flows than another one goes to the thread with
// the fewest: the CPU a connection comes from picks its thread, but an application that opens
// many connections from one CPU does not load one thread with all of them.
constexpr std::size_t kRelayLoadSpread = 2;

std::size_t LeastLoadedRelay(const std::vector<std::atomic<std::size_t>>& load, std::size_t home) {
    std::size_t least = home;
    for (std::size_t i = 0; i < load.size(); ++i)
        if (load[i].load(std::memory_order_relaxed) < load[least].load(std::memory_order_relaxed)) least = i;
    return load[home].load(std::memory_order_relaxed) >= load[least].load(std::memory_order_relaxed) + kRelayLoadSpread
               ? least
               : home;
}

// The accepted socket on another relay thread's context (where it stays when it cannot move).
tcp::socket MoveToRelay(tcp::socket socket, const tcp& protocol, asio::io_context& relay) {
    boost::system::error_code failed;
    const int fd = socket.release(failed);
    if (failed) return socket;
    tcp::socket moved(relay);
    moved.assign(protocol, fd, failed);
    if (failed) {
        ::close(fd);
        VEYRA_TRACE(logging::eLogWarning, "accepted connection could not move to another relay thread: %s",
                    failed.message().c_str());
    }
    return moved;
}

// The flow's place in the budget and on its relay thread, given back together when the copier
// lets the token go.
std::shared_ptr<void> PlaceOnRelay(std::shared_ptr<void> budget,
                                   std::shared_ptr<std::vector<std::atomic<std::size_t>>> load, std::size_t relay) {
    struct Placed {
        Placed(std::shared_ptr<void> held, std::shared_ptr<std::vector<std::atomic<std::size_t>>> counts,
               std::size_t thread)
            : budget(std::move(held)), load(std::move(counts)), relay(thread) {}
        ~Placed() { --(*load)[relay]; }
        std::shared_ptr<void> budget;
        std::shared_ptr<std::vector<std::atomic<std::size_t>>> load;
        std::size_t relay;
    };
    ++(*load)[relay];
    return std::make_shared<Placed>(std::move(budget), std::move(load), relay);
}

}  // namespace

// One TCP listener per relay thread and address family, all on the same port (SO_REUSEPORT).
struct TransparentProxyProvider::TcpListener {
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> pause;  // while out of descriptors
    platform::SocketTable* diag = nullptr;      // its relay thread's
    tcp::endpoint peer;                         // of the connection being accepted
    std::size_t relay = 0;                      // the thread it accepts on
};

// One context's report to the service's watch over its traffic loops: a timer on the context that
// reports each time it runs, so that a context stuck in a handler stops reporting.
struct TransparentProxyLoopReport {
    TransparentProxyLoopReport(asio::io_context& context, std::unique_ptr<util::LoopWatch::Loop> watched)
        : timer(context), loop(std::move(watched)) {}
    asio::steady_timer timer;
    std::unique_ptr<util::LoopWatch::Loop> loop;
};

namespace {
void ReportRunning(TransparentProxyLoopReport* report, std::chrono::milliseconds period) {
    report->loop->Ran();
    report->timer.expires_after(period);
    report->timer.async_wait([report, period](const boost::system::error_code& error) {
        if (!error) ReportRunning(report, period);
    });
}
}  // namespace

struct TransparentProxyProvider::Runtime {
    asio::io_context queue;     // "TransparentProxyProvider": listeners, flow core tables and copiers
    asio::io_context delivery;  // where new flows are decided whose owners take long to find
    asio::executor_work_guard<asio::io_context::executor_type> queueWork{queue.get_executor()};
    asio::executor_work_guard<asio::io_context::executor_type> deliveryWork{delivery.get_executor()};
    asio::steady_timer failModeTimer{queue};  // on queue
    std::thread queueThread;
    std::thread deliveryThread;
    // The TCP copiers, spread over these (each flow stays on one).
    std::vector<std::unique_ptr<asio::io_context>> relays;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> relayWork;
    std::vector<std::thread> relayThreads;
    // Where the relay threads run and which listener takes a connection.
    RelayCpuPlan placement;
    // The kernel's socket table, asked by each relay thread and by the queue (in the namespace the
    // proxy started in).
    std::vector<std::unique_ptr<platform::SocketTable>> relayDiag;
    std::unique_ptr<platform::SocketTable> queueDiag = platform::OpenMachineSocketTable();
    // One TCP listener per relay thread and address family, all on the same port
    // (SO_REUSEPORT): the kernel spreads new flows over them, and each flow is accepted, decided
    // and relayed on one thread.
    std::vector<TcpListener> tcpListeners;
    // The TCP flows each relay thread relays now (kept past the runtime by the flows' tokens).
    std::shared_ptr<std::vector<std::atomic<std::size_t>>> relayLoad;
    std::vector<std::unique_ptr<udp::socket>> udpListeners;
    // On queue: the flow of each application socket, with the socket's identity when known.
    struct UdpEntry {
        std::shared_ptr<TproxyUdpFlow> flow;
        std::optional<SocketIdentity> owner;
    };
    std::map<udp::endpoint, UdpEntry> udpFlows;
    std::shared_ptr<ReplySockets> replySockets;
    // On queue: the bytes the UDP flows hold queued, and the buffer each datagram is received into
    // (a queued datagram keeps only its own bytes).
    std::shared_ptr<QueuedDatagramBytes> udpQueued;
    std::vector<uint8_t> udpReceive = std::vector<uint8_t>(65536);
    std::shared_ptr<FlowBudget> budget;
    std::shared_ptr<PassThroughProviderCore> core;
    platform::InterceptionSettings applied;
    std::atomic<int64_t> nextFlowId{1};
    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
    bool ipv6 = false;
    // Every TCP listener has no-delay, which the sockets it accepts inherit.
    bool listenersNoDelay = true;
    // The policy's pass, the learned addresses and the passed flows' log (kept by callers from
    // other threads past the runtime: it schedules nothing once stopped).
    std::shared_ptr<KernelPassUpkeep> kernelPass;
    // Last: their timers go before the contexts they wait on (once the threads are joined).
    std::vector<std::unique_ptr<TransparentProxyLoopReport>> loopReports;
};

TransparentProxyProvider::TransparentProxyProvider(Dependencies dependencies) : m_deps(std::move(dependencies)) {
    if (!m_deps.rules) m_deps.rules = platform::GetInterceptionRules();
}

TransparentProxyProvider::~TransparentProxyProvider() { StopProxy(0); }

std::vector<platform::InterceptionRule> TransparentProxyProvider::FixedIncludeRules() {
    std::vector<platform::InterceptionRule> rules;
    for (int prefix = 8; prefix >= 1; --prefix)
        rules.push_back({std::to_string(1 << (8 - prefix)) + ".0.0.0", prefix, 0, 0});
    static const char* const kIpv6[] = {"1::",   "2::",   "4::",   "8::",   "10::",   "20::",   "40::",   "80::",
                                        "100::", "200::", "400::", "800::", "1000::", "2000::", "4000::", "8000::"};
    for (int i = 0; i < 16; ++i) rules.push_back({kIpv6[i], 16 - i, 0, 0});
    return rules;
}

platform::InterceptionSettings TransparentProxyProvider::MakeSettings(bool includeRules, uint16_t clientProxyPort) {
    VEYRA_TRACE(logging::eLogDebug, "changing settings with %s proxyPort %u", includeRules ? "true" : "false",
                clientProxyPort);
    platform::InterceptionSettings settings = m_deps.interception;
    settings.rules.clear();
    // The local proxy's own port stays out of capture: a connection to it relayed by this provider
    // would reach the proxy from the agent itself, and the proxy would no longer see which local
    // user and process made it (it serves one user's session, and bounds each user).
    if (includeRules)
        for (auto& rule : FixedIncludeRules()) settings.rules.push_back(rule);
    settings.failClosed = m_deps.failOpen ? !m_deps.failOpen() : false;
    if (settings.tunnelInterface.empty() && m_deps.storedTunnelInterface)
        settings.tunnelInterface = m_deps.storedTunnelInterface().value_or("");
    if (includeRules && m_deps.kernelPass) settings.kernelPass = m_deps.kernelPass();
    std::lock_guard lock(m_mutex);
    if (m_runtime) {
        settings.tcpPort = m_runtime->tcpPort;
        settings.udpPort = m_runtime->udpPort;
        settings.ipv6 = m_runtime->ipv6;
        if (includeRules && m_deps.kernelPass)
            settings.kernelPass = m_runtime->kernelPass->Installable(std::move(settings.kernelPass));
    }
    return settings;
}

namespace {

template <class Socket, class Endpoint>
boost::system::error_code OpenListener(Socket& socket, const Endpoint& endpoint, uint32_t agentMark,
                                       bool sharedPort = false) {
    boost::system::error_code error;
    socket.open(endpoint.protocol(), error);
    if (error) return error;
    socket.set_option(asio::socket_base::reuse_address(true), error);
    // Only sockets of the same user (the agent's) may share the port.
    const int on = 1;
    if (!error && sharedPort && ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0)
        error = {errno, boost::system::system_category()};
    if (!error) error = MakeTransparent(socket.native_handle(), endpoint.address().is_v6(), agentMark);
    if (!error && endpoint.address().is_v6()) socket.set_option(asio::ip::v6_only(true), error);
    if (!error) socket.bind(endpoint, error);
    return error;
}

// The original destination from a received datagram's control data.
std::optional<udp::endpoint> OriginalDestination(msghdr& message) {
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr; control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level == SOL_IP && control->cmsg_type == IP_ORIGDSTADDR) {
            sockaddr_in address{};
            std::memcpy(&address, CMSG_DATA(control), sizeof(address));
            return udp::endpoint(asio::ip::address_v4(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port));
        }
        if (control->cmsg_level == SOL_IPV6 && control->cmsg_type == IPV6_ORIGDSTADDR) {
            sockaddr_in6 address{};
            std::memcpy(&address, CMSG_DATA(control), sizeof(address));
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &address.sin6_addr, bytes.size());
            return udp::endpoint(asio::ip::address_v6(bytes), ntohs(address.sin6_port));
        }
    }
    return std::nullopt;
}

// The sender of a received datagram; none for an address family other than IPv4 and IPv6.
std::optional<udp::endpoint> SenderOf(const sockaddr_storage& from) {
    if (from.ss_family == AF_INET) {
        sockaddr_in address{};
        std::memcpy(&address, &from, sizeof(address));
        return udp::endpoint{asio::ip::address_v4(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port)};
    }
    if (from.ss_family == AF_INET6) {
        sockaddr_in6 address{};
        std::memcpy(&address, &from, sizeof(address));
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &address.sin6_addr, bytes.size());
        return udp::endpoint{asio::ip::address_v6(bytes), ntohs(address.sin6_port)};
    }
    return std::nullopt;
}

}  // namespace

boost::system::error_code TransparentProxyProvider::StartProxy() {
    std::lock_guard startStop(m_startStopLock);
    VEYRA_TRACE(logging::eLogDebug, "%s", "TransparentProxyProvider startProxy");
    if (IsStarted()) return util::MakeErrorCode(util::eAlreadyInitialized);
    if (m_deps.bridge == nullptr) return util::MakeErrorCode(util::eInvalidParameter);

    auto runtime = std::make_unique<Runtime>();
    OpenRelays(*runtime);
    // Listeners first: the rules name their ports.
    if (auto error = OpenListeners(*runtime)) {
        VEYRA_TRACE(logging::eLogError, "provider did not start, tunnel setup failed, error: %s %d (%s)",
                    error.category().name(), error.value(), error.message().c_str());
        return error;
    }
    MakeFlowCore(*runtime);

    {
        std::lock_guard lock(m_mutex);
        m_runtime = std::move(runtime);
    }
    platform::InterceptionSettings settings = MakeSettings(true, 0);
    std::string diagnostic;
    if (auto applied = m_deps.rules->Apply(settings, diagnostic)) {
        VEYRA_TRACE(logging::eLogError, "provider did not start, tunnel setup failed, error: %s %d (%s)",
                    applied.category().name(), applied.value(), diagnostic.c_str());
        std::lock_guard lock(m_mutex);
        m_runtime->kernelPass->Stop();
        m_runtime.reset();
        return applied;
    }
    if (!diagnostic.empty()) LogInterceptionNote(diagnostic);
    Runtime* rt = nullptr;
    {
        std::lock_guard lock(m_mutex);
        rt = m_runtime.get();
        rt->applied = settings;
    }

    // A TCP flow is accepted, decided and relayed on its listener's relay thread; UDP datagrams
    // are received on the queue and new UDP flows decided there or, when their owner takes long to
    // find, on the delivery thread.
    for (auto& listener : rt->tcpListeners) AcceptNext(rt, &listener);
    for (auto& listener : rt->udpListeners) ReceiveNext(rt, listener.get());
    asio::post(rt->queue, [this, rt] { WatchFailMode(rt); });
    StartThreads(*rt);

    SetHandler([this](bool includeRules, uint16_t port) { return HandleChangeTunnelSettings(includeRules, port); });
    VEYRA_TRACE(logging::eLogInfo, "%s", "NEAppProxyProvider started");
    return {};
}

void TransparentProxyProvider::OpenRelays(Runtime& runtime) {
    const std::size_t relayThreads = RelayThreadCount(m_deps.relayThreads);
    if (m_deps.relaysOnApplicationCpus) runtime.placement = PlanRelayCpus(AllowedCpus(), relayThreads);
    runtime.relayLoad = std::make_shared<std::vector<std::atomic<std::size_t>>>(relayThreads);
    for (std::size_t i = relayThreads; i > 0; --i) {
        runtime.relays.push_back(std::make_unique<asio::io_context>(1));
        runtime.relayWork.push_back(asio::make_work_guard(*runtime.relays.back()));
        runtime.relayDiag.push_back(platform::OpenMachineSocketTable());
        // The context's descriptors (its reactor) are opened now, not with the first flow.
        asio::steady_timer opened(*runtime.relays.back());
    }
}

boost::system::error_code TransparentProxyProvider::OpenTcpListeners(Runtime& runtime, const asio::ip::address& address,
                                                                     uint16_t port) {
    boost::system::error_code error;
    for (std::size_t i = 0; i < runtime.relays.size(); ++i) {
        TcpListener listener{std::make_unique<tcp::acceptor>(*runtime.relays[i]),
                             std::make_unique<asio::steady_timer>(*runtime.relays[i]),
                             runtime.relayDiag[i].get(),
                             {},
                             i};
        error = OpenListener(*listener.acceptor, tcp::endpoint(address, port), m_deps.interception.agentMark, true);
        if (!error) listener.acceptor->listen(asio::socket_base::max_listen_connections, error);
        if (error) return error;
        // Set once here, instead of on each accepted socket: the kernel copies it to them.
        boost::system::error_code noDelay;
        listener.acceptor->set_option(tcp::no_delay(true), noDelay);
        if (noDelay) runtime.listenersNoDelay = false;
        port = listener.acceptor->local_endpoint().port();
        runtime.tcpListeners.push_back(std::move(listener));
    }
    // The listeners of the family are one group now: a connection goes to the thread of the
    // CPU that handled its first packet. Without the picker the kernel's hash picks.
    if (!runtime.placement.steering.empty()) {
        if (auto failed =
                AttachSteering(runtime.tcpListeners.back().acceptor->native_handle(), runtime.placement.steering))
            VEYRA_TRACE(logging::eLogWarning, "TCP flows spread over the relay threads by hash: %s",
                        failed.message().c_str());
    }
    return error;
}

boost::system::error_code TransparentProxyProvider::OpenListeners(Runtime& runtime) {
    const uint32_t agentMark = m_deps.interception.agentMark;
    auto udp4 = std::make_unique<udp::socket>(runtime.queue);
    boost::system::error_code error =
        OpenTcpListeners(runtime, asio::ip::address_v4::loopback(), m_deps.interception.tcpPort);
    if (!error)
        error = OpenListener(*udp4, udp::endpoint(asio::ip::address_v4::loopback(), m_deps.interception.udpPort),
                             agentMark);
    const int on = 1;
    if (!error && ::setsockopt(udp4->native_handle(), SOL_IP, IP_RECVORIGDSTADDR, &on, sizeof(on)) != 0)
        error = {errno, boost::system::system_category()};
    if (error) return error;
    runtime.tcpPort = runtime.tcpListeners.front().acceptor->local_endpoint().port();
    runtime.udpPort = udp4->local_endpoint().port();
    runtime.udpListeners.push_back(std::move(udp4));
    // IPv6 on the same ports when the machine has it.
    if (m_deps.interception.ipv6) {
        const std::size_t v4Listeners = runtime.tcpListeners.size();
        auto udp6 = std::make_unique<udp::socket>(runtime.queue);
        boost::system::error_code v6 = OpenTcpListeners(runtime, asio::ip::address_v6::loopback(), runtime.tcpPort);
        if (!v6) v6 = OpenListener(*udp6, udp::endpoint(asio::ip::address_v6::loopback(), runtime.udpPort), agentMark);
        if (!v6 && ::setsockopt(udp6->native_handle(), SOL_IPV6, IPV6_RECVORIGDSTADDR, &on, sizeof(on)) != 0)
            v6 = {errno, boost::system::system_category()};
        if (!v6) {
            runtime.udpListeners.push_back(std::move(udp6));
            runtime.ipv6 = true;
        } else {
            runtime.tcpListeners.resize(v4Listeners);
            LogInterceptionNote("IPv6 flows cannot be diverted (no listener on ::1: " + v6.message() +
                                "); IPv6 traffic to the intercepted networks is dropped");
        }
    }
    return {};
}

void TransparentProxyProvider::MakeFlowCore(Runtime& runtime) {
    const uint32_t agentMark = m_deps.interception.agentMark;
    PassThroughProviderCore::Dependencies coreDeps;
    coreDeps.bridge = m_deps.bridge;
    coreDeps.queue = runtime.queue.get_executor();
    coreDeps.resolvedTunnelInterface = m_deps.resolvedTunnelInterface;
    coreDeps.storedTunnelInterface = m_deps.storedTunnelInterface;
    coreDeps.agentMark = agentMark;
    coreDeps.udpLimits = m_deps.udpLimits;
    coreDeps.tcpLimits = m_deps.tcpLimits;
    if (runtime.listenersNoDelay) coreDeps.tcpLimits.flowNoDelay = false;
    coreDeps.dnsDecisionWait = m_deps.dnsDecisionWait;
    for (auto& listener : runtime.tcpListeners) {
        const tcp::endpoint endpoint = listener.acceptor->local_endpoint();
        if (std::find(coreDeps.tcpListeners.begin(), coreDeps.tcpListeners.end(), endpoint) ==
            coreDeps.tcpListeners.end())
            coreDeps.tcpListeners.push_back(endpoint);
    }
    for (auto& listener : runtime.udpListeners) coreDeps.udpListeners.push_back(listener->local_endpoint());
    runtime.core = PassThroughProviderCore::Create(std::move(coreDeps));
    runtime.budget = FlowBudget::Create(m_deps.flowLimits ? *m_deps.flowLimits : FlowBudget::FromDescriptorLimit());
    runtime.replySockets = std::make_shared<ReplySockets>(runtime.queue.get_executor(), agentMark);
    KernelPassUpkeep::Dependencies pass;
    pass.queue = &runtime.queue;
    pass.delivery = &runtime.delivery;
    pass.bridge = m_deps.bridge;
    pass.rules = m_deps.rules;
    pass.kernelPass = m_deps.kernelPass;
    pass.events = m_deps.connectionEvents ? m_deps.connectionEvents : platform::CreateMachineConnectionEvents();
    pass.core = runtime.core;
    pass.applied = [this]() -> std::optional<platform::InterceptionSettings> {
        std::lock_guard lock(m_mutex);
        if (!m_runtime) return std::nullopt;
        return m_runtime->applied;
    };
    pass.apply = [this](const platform::InterceptionSettings& settings) { return ApplyChange(settings); };
    pass.nextFlowId = [rt = &runtime] { return rt->nextFlowId++; };
    pass.logNewFlow = [this](int64_t flowId, const char* protocol, const asio::ip::address& address, uint16_t port,
                             int32_t pid, std::optional<uint32_t> owner) {
        CheckForLoggingNewFlow(flowId, protocol, address, port, pid, owner);
    };
    runtime.kernelPass = std::make_shared<KernelPassUpkeep>(std::move(pass));
    runtime.udpQueued = std::make_shared<QueuedDatagramBytes>(m_deps.udpQueueLimits);
    VEYRA_TRACE(logging::eLogInfo, "transparent proxy relays at most %zu flows, %zu per user",
                runtime.budget->GetLimits().total, runtime.budget->GetLimits().perUser);
}

void TransparentProxyProvider::AcceptNext(Runtime* rt, TcpListener* listener) {
    tcp::acceptor* acceptor = listener->acceptor.get();
    // The application's end comes with the accept itself.
    acceptor->async_accept(listener->peer, [this, rt, listener, acceptor](const boost::system::error_code& accepted,
                                                                          tcp::socket socket) {
        if (accepted == asio::error::operation_aborted || !acceptor->is_open()) return;
        if (accepted == asio::error::no_descriptors || accepted.value() == ENFILE ||
            accepted == asio::error::no_buffer_space || accepted == asio::error::no_memory) {
            // Out of descriptors: the waiting connection stays in the backlog; accepting
            // again at once would only spin.
            VEYRA_TRACE(logging::eLogError, "transparent proxy cannot accept: %s, pausing", accepted.message().c_str());
            listener->pause->expires_after(m_deps.acceptPause);
            listener->pause->async_wait([this, rt, listener](const boost::system::error_code& waited) {
                if (!waited && listener->acceptor->is_open()) AcceptNext(rt, listener);
            });
            return;
        }
        if (!accepted) HandleAccepted(rt, listener, std::move(socket));
        AcceptNext(rt, listener);
    });
}

void TransparentProxyProvider::HandleAccepted(Runtime* rt, TcpListener* listener, tcp::socket socket) {
    boost::system::error_code local;
    const tcp::endpoint destination = socket.local_endpoint(local);
    const tcp::endpoint application = listener->peer;
    std::shared_ptr<void> budget;
    std::optional<SocketIdentity> owner;
    if (!local) {
        owner = FindSocketIdentity(*listener->diag, 6, application.address(), application.port(), destination.address(),
                                   destination.port());
        budget = rt->budget->Acquire(owner ? std::optional<uint32_t>(owner->uid) : std::nullopt);
        if (!budget) {
            // Over the budget: refused at once, the application sees a reset.
            VEYRA_TRACE(logging::eLogWarning, "TCP flow from %s refused: %zu flows relayed, %zu of uid %d",
                        application.address().to_string().c_str(), rt->budget->InUse(),
                        rt->budget->InUse(owner ? std::optional<uint32_t>(owner->uid) : std::nullopt),
                        owner ? static_cast<int>(owner->uid) : -1);
            boost::system::error_code ignored;
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
        }
    }
    if (budget && !rt->placement.steering.empty()) {
        const std::size_t relay = LeastLoadedRelay(*rt->relayLoad, listener->relay);
        if (relay != listener->relay)
            socket = MoveToRelay(std::move(socket), destination.protocol(), *rt->relays[relay]);
        budget = PlaceOnRelay(std::move(budget), rt->relayLoad,
                              socket.get_executor() == rt->relays[relay]->get_executor() ? relay : listener->relay);
    }
    if (!budget) return;
    const int64_t flowId = rt->nextFlowId++;
    // The owner's process, from the socket the kernel just named.
    const int32_t pid = rt->core->GetPid(6, application.address(), application.port(), destination.address(),
                                         destination.port(), owner ? owner->inode : 0, owner ? owner->uid : 0);
    CheckForLoggingNewFlow(flowId, "tcp", destination.address(), destination.port(), pid,
                           owner ? std::optional<uint32_t>(owner->uid) : std::nullopt);
    (void)rt->core->handleNewTCPFlow({std::move(socket), application, destination, flowId, std::move(budget), pid,
                                      owner ? std::optional<uint32_t>(owner->uid) : std::nullopt});
}

void TransparentProxyProvider::ReceiveNext(Runtime* rt, udp::socket* listener) {
    listener->async_wait(udp::socket::wait_read, [this, rt, listener](const boost::system::error_code& waited) {
        if (waited == asio::error::operation_aborted || !listener->is_open()) return;
        for (int burst = 0; burst < 64; ++burst) {
            sockaddr_storage from{};
            alignas(cmsghdr) uint8_t control[256];
            iovec io{rt->udpReceive.data(), rt->udpReceive.size()};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof(from);
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            const ssize_t got = ::recvmsg(listener->native_handle(), &message, MSG_DONTWAIT);
            if (got < 0) break;
            Bytes data(rt->udpReceive.begin(), rt->udpReceive.begin() + got);
            const auto destination = OriginalDestination(message);
            const auto application = SenderOf(from);
            if (!application || !destination) continue;
            HandleDatagram(rt, std::move(data), *application, *destination);
        }
        ReceiveNext(rt, listener);
    });
}

void TransparentProxyProvider::HandleDatagram(Runtime* rt, Bytes data, const udp::endpoint& application,
                                              const udp::endpoint& destination) {
    if (rt->core->IsOwnListener(destination.address(), destination.port(), 17)) {
        // Sent straight to a listener: relaying it would only reach the listener again.
        VEYRA_TRACE(logging::eLogWarning, "UDP datagram from %s to the proxy's own listener dropped",
                    application.address().to_string().c_str());
        return;
    }
    // A flow belongs to one application socket: a datagram from the same port but
    // another socket (the first one closed, another process bound the port) starts a
    // flow of its own, decided for its own process.
    const auto owner = FindSocketIdentity(*rt->queueDiag, 17, application.address(), application.port(),
                                          destination.address(), destination.port());
    auto found = rt->udpFlows.find(application);
    if (found != rt->udpFlows.end() && !found->second.flow->IsClosed()) {
        if (!owner || !found->second.owner || *owner == *found->second.owner) {
            found->second.flow->Push(std::move(data), destination);
            return;
        }
        VEYRA_TRACE(logging::eLogInfo, "UDP flow from %s:%u has a new owning socket",
                    application.address().to_string().c_str(), application.port());
        auto old = found->second.flow;
        rt->udpFlows.erase(found);
        old->close({});
    }
    if (rt->udpFlows.size() >= m_deps.maxUdpFlows) {
        VEYRA_TRACE(logging::eLogWarning, "%zu UDP flows, datagram from %s dropped", rt->udpFlows.size(),
                    application.address().to_string().c_str());
        return;
    }
    auto budget = rt->budget->Acquire(owner ? std::optional<uint32_t>(owner->uid) : std::nullopt);
    if (!budget) {
        VEYRA_TRACE(logging::eLogWarning, "UDP flow from %s refused: %zu flows relayed",
                    application.address().to_string().c_str(), rt->budget->InUse());
        return;
    }
    StartUdpFlow(rt, std::move(data), application, destination, std::move(budget), owner);
}

void TransparentProxyProvider::StartUdpFlow(Runtime* rt, Bytes data, const udp::endpoint& application,
                                            const udp::endpoint& destination, std::shared_ptr<void> budget,
                                            const std::optional<SocketIdentity>& owner) {
    const std::optional<uint32_t> uid = owner ? std::optional<uint32_t>(owner->uid) : std::nullopt;
    auto flow = std::make_shared<TproxyUdpFlow>(rt->queue.get_executor(), application, rt->replySockets, nullptr,
                                                rt->udpQueued, uid);
    std::weak_ptr<TproxyUdpFlow> weakFlow = flow;
    flow->SetOnClose([rt, application, weakFlow] {
        auto entry = rt->udpFlows.find(application);
        if (entry != rt->udpFlows.end() && entry->second.flow == weakFlow.lock()) rt->udpFlows.erase(entry);
    });
    flow->Push(std::move(data), destination);
    rt->udpFlows[application] = {flow, owner};
    const int64_t flowId = rt->nextFlowId++;
    auto start = [this, rt, flow, application, destination, flowId, uid](std::shared_ptr<void> held, int32_t pid) {
        CheckForLoggingNewFlow(flowId, "udp", destination.address(), destination.port(), pid, uid);
        (void)rt->core->handleNewUDPFlow({flow, application, destination, flowId, std::move(held), pid, uid});
    };
    // A flow whose owner a quick look finds (a process of recent flows, or the user's newest
    // process: every name lookup is a new flow) is decided here at once, with no other thread
    // woken for it and none to hand it back. The others are decided on the delivery thread: the
    // owner may take long to find, and meanwhile the queue goes on receiving for every flow.
    if (owner)
        if (const auto pid = rt->core->GetQuickPid(17, application.address(), application.port(), destination.address(),
                                                   destination.port(), owner->inode, owner->uid))
            return start(std::move(budget), *pid);
    asio::post(rt->delivery,
               [rt, application, destination, owner, budget = std::move(budget), start = std::move(start)]() mutable {
                   start(std::move(budget),
                         rt->core->GetPid(17, application.address(), application.port(), destination.address(),
                                          destination.port(), owner ? owner->inode : 0, owner ? owner->uid : 0));
               });
}

void TransparentProxyProvider::StartThreads(Runtime& runtime) {
    Runtime* rt = &runtime;
    if (m_deps.loops) {
        const auto report = [rt, period = m_deps.loops->ReportPeriod(), loops = m_deps.loops](asio::io_context& context,
                                                                                              const std::string& name) {
            rt->loopReports.push_back(std::make_unique<TransparentProxyLoopReport>(context, loops->Register(name)));
            asio::post(context, [report = rt->loopReports.back().get(), period] { ReportRunning(report, period); });
        };
        report(rt->queue, "transparent proxy queue");
        report(rt->delivery, "transparent proxy delivery");
        for (std::size_t i = 0; i < rt->relays.size(); ++i)
            report(*rt->relays[i], "transparent proxy relay " + std::to_string(i));
    }
    rt->queueThread = std::thread([rt] { rt->queue.run(); });
    for (std::size_t i = 0; i < rt->relays.size(); ++i) {
        const std::vector<int> cpus =
            i < rt->placement.threadCpus.size() ? rt->placement.threadCpus[i] : std::vector<int>();
        rt->relayThreads.emplace_back([context = rt->relays[i].get(), cpus, all = rt->placement.cpus] {
            if (auto failed = KeepThreadOn(cpus))
                VEYRA_TRACE(logging::eLogWarning, "relay thread not kept on its CPUs: %s", failed.message().c_str());
            // A thread that moves bulk data may run on any CPU while it does: kept on the CPUs of
            // its applications it would take CPU time from them, where an idle CPU could do it.
            if (!cpus.empty())
                TcpFlowCopier::WatchSplicingOnThisThread(
                    [cpus, all](bool busy) { (void)KeepThreadOn(busy ? all : cpus); });
            context->run();
        });
    }
    rt->deliveryThread = std::thread([rt] { rt->delivery.run(); });
}

void TransparentProxyProvider::StopProxy(int reason) {
    std::lock_guard startStop(m_startStopLock);
    std::unique_ptr<Runtime> runtime;
    {
        std::lock_guard lock(m_mutex);
        runtime = std::move(m_runtime);
    }
    if (!runtime) return;
    runtime->kernelPass->Stop();
    VEYRA_TRACE(logging::eLogDebug, "NEAppProxyProvider stopProxy called with reason: %d", reason);
    // The process-wide entry no longer reaches a stopped provider.
    SetHandler(nullptr);
    // No new flow is decided after this point; the copiers then stop, each on its thread.
    runtime->deliveryWork.reset();
    runtime->delivery.stop();
    if (runtime->deliveryThread.joinable()) runtime->deliveryThread.join();
    Runtime* rt = runtime.get();
    {
        // Each TCP listener closes on its relay thread, where its flows are decided.
        std::vector<std::promise<void>> closed(rt->tcpListeners.size());
        for (std::size_t i = 0; i < rt->tcpListeners.size(); ++i) {
            TcpListener* listener = &rt->tcpListeners[i];
            asio::post(listener->acceptor->get_executor(), [listener, done = &closed[i]] {
                boost::system::error_code ignored;
                listener->acceptor->close(ignored);
                listener->pause->cancel();
                done->set_value();
            });
        }
        for (auto& done : closed) done.get_future().wait();
    }
    std::promise<void> stopped;
    asio::post(rt->queue, [rt, &stopped] {
        rt->failModeTimer.cancel();
        rt->kernelPass->CloseOnQueue();
        for (auto& listener : rt->udpListeners) {
            boost::system::error_code ignored;
            listener->close(ignored);
        }
        rt->core->stop([rt, &stopped] {
            auto flows = std::move(rt->udpFlows);
            rt->udpFlows.clear();
            for (auto& [endpoint, entry] : flows) entry.flow->close({});
            stopped.set_value();
        });
    });
    stopped.get_future().wait();
    runtime->queueWork.reset();
    runtime->queue.stop();
    if (runtime->queueThread.joinable()) runtime->queueThread.join();
    // Every copier has stopped: what is left on the relay threads are aborted waits.
    for (auto& work : runtime->relayWork) work.reset();
    for (auto& relay : runtime->relays) relay->stop();
    for (auto& thread : runtime->relayThreads)
        if (thread.joinable()) thread.join();
    // Removed once nothing can apply them again (a settings change runs on the queue). Fail-closed
    // rules stay: with nothing to divert to, they block until the next start replaces them.
    const bool failClosed = m_deps.failOpen ? !m_deps.failOpen() : false;
    if (failClosed) {
        std::string diagnostic;
        platform::InterceptionSettings closed = runtime->applied;
        closed.failClosed = true;
        if (auto error =
                runtime->applied.failClosed ? boost::system::error_code{} : m_deps.rules->Apply(closed, diagnostic))
            VEYRA_TRACE(logging::eLogError, "fail-closed interception could not be left in force: %s",
                        diagnostic.c_str());
        else
            VEYRA_TRACE(logging::eLogNotice, "%s",
                        "Fail-closed interception rules stay in force and block until the next start");
    } else if (auto removed = m_deps.rules->Remove(runtime->applied)) {
        VEYRA_TRACE(logging::eLogError, "interception could not be removed: %s", removed.message().c_str());
    }
    VEYRA_TRACE(logging::eLogInfo, "%s", "NEAppProxyProvider did stop");
}

bool TransparentProxyProvider::IsStarted() {
    std::lock_guard lock(m_mutex);
    return m_runtime != nullptr;
}

bool TransparentProxyProvider::HandleChangeTunnelSettings(bool includeRules, uint16_t clientProxyPort) {
    // Made on the queue, in order with the other changes of the rules; the caller goes on once the
    // change is in force (what the operation mode that asked for it reports, "connected" among
    // them, then holds for new flows), unless it runs on the queue itself. A change that a stopping
    // queue drops ends the wait as well (its promise is broken).
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> changed = done->get_future();
    {
        std::lock_guard lock(m_mutex);
        if (!m_runtime) return false;
        if (m_runtime->queue.get_executor().running_in_this_thread()) done.reset();
        asio::post(m_runtime->queue, [this, includeRules, clientProxyPort, done] {
            {
                std::lock_guard check(m_mutex);
                if (!m_runtime) return;
            }
            if (ApplyChange(MakeSettings(includeRules, clientProxyPort)))
                VEYRA_TRACE(logging::eLogInfo, "%s", "AppProxyProvider did setup tunnel.");
            if (done) done->set_value();
        });
    }
    if (done && changed.wait_for(kSettingsChangeLimit) != std::future_status::ready)
        VEYRA_TRACE(logging::eLogWarning, "%s", "The change of the interception rules is still waiting on the queue");
    return true;
}

bool TransparentProxyProvider::ApplyChange(const platform::InterceptionSettings& settings) {
    std::string diagnostic;
    if (auto error = m_deps.rules->Apply(settings, diagnostic)) {
        VEYRA_TRACE(logging::eLogError, "AppProxyProvider tunnel setup failed, error: %s %d (%s)",
                    error.category().name(), error.value(), diagnostic.c_str());
        // A failed change leaves the earlier rules in force.
        std::string again;
        std::lock_guard relock(m_mutex);
        if (m_runtime) (void)m_deps.rules->Apply(m_runtime->applied, again);
        return false;
    }
    if (!diagnostic.empty()) LogInterceptionNote(diagnostic);
    std::lock_guard relock(m_mutex);
    if (m_runtime) m_runtime->applied = settings;
    return true;
}

void TransparentProxyProvider::WatchFailMode(Runtime* rt) {
    const bool failClosed = m_deps.failOpen ? !m_deps.failOpen() : false;
    platform::InterceptionSettings settings;
    {
        std::lock_guard lock(m_mutex);
        if (m_runtime.get() != rt) return;
        settings = rt->applied;
    }
    if (settings.failClosed != failClosed) {
        settings.failClosed = failClosed;
        if (ApplyChange(settings))
            VEYRA_TRACE(logging::eLogNotice, "Interception rules now fail %s", failClosed ? "closed" : "open");
    }
    rt->kernelPass->Check();
    rt->kernelPass->WatchConnectionEvents();
    rt->failModeTimer.expires_after(std::chrono::seconds(1));
    rt->failModeTimer.async_wait([this, rt](const boost::system::error_code& waited) {
        if (!waited) WatchFailMode(rt);
    });
}

std::shared_ptr<KernelPassUpkeep> TransparentProxyProvider::KernelPass() {
    std::lock_guard lock(m_mutex);
    return m_runtime ? m_runtime->kernelPass : nullptr;
}

void TransparentProxyProvider::KernelPassChanged() {
    if (auto pass = KernelPass()) pass->Changed();
}

bool TransparentProxyProvider::Learn(const std::vector<platform::LearnedAddress>& addresses) {
    auto pass = KernelPass();
    return pass && pass->Learn(addresses);
}

void TransparentProxyProvider::Forget(bool toProxy, const std::string& address) {
    if (auto pass = KernelPass()) pass->Forget(toProxy, address);
}

bool TransparentProxyProvider::RemoveLeftInterception(platform::InterceptionRules& rules,
                                                      const platform::InterceptionSettings& settings, bool force,
                                                      std::string& report) {
    const std::optional<bool> failClosed = rules.InstalledFailClosed(settings);
    if (failClosed.value_or(false) && !force) {
        report = "the fail-closed interception rules (table inet " + settings.tableName +
                 ") stay in force and block the intercepted traffic until the agent runs again";
        return true;
    }
    if (auto error = rules.Remove(settings)) {
        report = "the interception rules could not be removed: " + error.message();
        return false;
    }
    report = failClosed ? "the interception rules left behind (table inet " + settings.tableName + ") were removed"
                        : "no interception rules were left behind";
    return true;
}

bool TransparentProxyProvider::ChangeTunnelSettings(bool includeRules, uint16_t clientProxyPort) {
    std::function<bool(bool, uint16_t)> handler;
    {
        std::lock_guard lock(g_handlerLock);
        handler = g_changeTunnelSettingsHandler;
    }
    return handler ? handler(includeRules, clientProxyPort) : false;
}

void TransparentProxyProvider::CheckForLoggingNewFlow(int64_t flowId, const char* protocol,
                                                      const boost::asio::ip::address& address, uint16_t port,
                                                      int32_t pid, std::optional<uint32_t> owner) {
    if (!m_deps.bridge->flowLoggingEnabled()) return;
    m_deps.bridge->sendNewFlowLog(flowId, protocol, address, port, pid, owner);
    VEYRA_TRACE(logging::eLogInfo, "New Flow: %s %d", protocol, pid);
}

uint16_t TransparentProxyProvider::TcpPort() {
    std::lock_guard lock(m_mutex);
    return m_runtime ? m_runtime->tcpPort : 0;
}

uint16_t TransparentProxyProvider::UdpPort() {
    std::lock_guard lock(m_mutex);
    return m_runtime ? m_runtime->udpPort : 0;
}

std::shared_ptr<FlowBudget> TransparentProxyProvider::Budget() {
    std::lock_guard lock(m_mutex);
    return m_runtime ? m_runtime->budget : nullptr;
}

TransparentProxyProvider::UdpQueueState TransparentProxyProvider::UdpQueue(std::optional<uint32_t> uid) {
    // Not stopped meanwhile: the answer comes from the queue.
    std::lock_guard startStop(m_startStopLock);
    Runtime* rt = nullptr;
    {
        std::lock_guard lock(m_mutex);
        rt = m_runtime.get();
    }
    if (rt == nullptr) return {};
    std::promise<UdpQueueState> state;
    asio::post(rt->queue, [rt, uid, &state] {
        state.set_value({rt->udpQueued->Queued(), rt->udpQueued->Queued(uid), rt->udpQueued->Dropped()});
    });
    return state.get_future().get();
}

std::shared_ptr<PassThroughProviderCore> TransparentProxyProvider::Core() {
    std::lock_guard lock(m_mutex);
    return m_runtime ? m_runtime->core : nullptr;
}

}  // namespace veyra::provider
