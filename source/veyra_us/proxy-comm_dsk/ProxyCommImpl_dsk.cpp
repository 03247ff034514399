/*
 * Runs a local proxy on its own thread and points the system at it only after a test request
 * through it succeeds. Start checks the settings and hands over to StartProxy, whose thread
 * executes Run; Run binds the listener, posts DoTestRequest to a pool and then serves the event
 * loop. DoTestRequest either switches the system setting and sets m_active, or calls Stop.
 * m_componentLock guards the thread and the loop, and m_generation lets a queued task recognise
 * that its run has been replaced. Restart stops, counts the failure and asks the tunnel for a new
 * client context.
 */
#include "veyra_us/proxy-comm_dsk/ProxyCommImpl_dsk.h"

#include <pthread.h>

#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>

#include "logging/TraceLog.h"
#include "util/clock_us/Ticker.h"
#include "util/httpclient_us/BaseHttpClient.h"
#include "util/threading_us/HandedOverThreads.h"
#include "util/threading_us/ThreadGroup.h"
#include "util/threading_us/ThreadPool.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelServices.h"
#include "veyra_us/proxy-comm_dsk/Acceptor.h"
#include "veyra_us/proxy-comm_dsk/AgentStoreRecord.h"

namespace veyra {

using namespace logging;
using boost::asio::ip::tcp;

namespace {

// Stands in when the setting is not a plain number; a readable value is used but capped at the
// maximum below.
constexpr uint32_t kDefaultSessionFailureLimit = 3;
constexpr uint32_t kMaxSessionFailureLimit = 10;
constexpr std::chrono::seconds kTestRequestWait{15};
constexpr unsigned kListenerFailureCode = 14;
// Lies outside 200 to 299, so a request that is never answered fails the same check as a bad
// status.
constexpr unsigned kNoAnswerCode = 26;

std::string UnavailableText(unsigned code) { return "Accelerated Mode unavailable (" + std::to_string(code) + ")"; }

// Digits only, so "-1", " 5" and "" give the fallback rather than what stoul would make of them.
// "4294967296" is one past the 32-bit range and also gives the fallback.
uint32_t ParseUnsigned(const std::string& text, uint32_t fallback) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fallback;
    try {
        const unsigned long value = std::stoul(text);
        return value > 0xFFFFFFFFul ? fallback : static_cast<uint32_t>(value);
    } catch (const std::exception&) {
        // Reached by digit strings too long for unsigned long, where stoul throws out_of_range.
        return fallback;
    }
}

// Case matters: "True" and "YES" count as false, as does an empty text.
bool ParseBool(const std::string& text) { return text == "true" || text == "1" || text == "yes"; }

}  // namespace

// The peers are used without a null check everywhere else, so a component without them is refused
// here. The result has to be owned by a shared_ptr because Start and Run call shared_from_this and
// weak_from_this.
std::shared_ptr<ProxyComm_dsk> ProxyComm_dsk::CreateInstance(std::shared_ptr<util::ThreadPool> pool,
                                                             std::shared_ptr<ProxyCommPeers> peers) {
    if (!peers) return nullptr;
    return std::make_shared<ProxyCommImpl_dsk>(std::move(pool), std::move(peers));
}

ProxyCommImpl_dsk::ProxyCommImpl_dsk(std::shared_ptr<util::ThreadPool> pool, std::shared_ptr<ProxyCommPeers> peers)
    : m_peers(std::move(peers)),
      m_ioContext(std::make_unique<boost::asio::io_context>()),
      m_threadPool(std::move(pool)) {
    // The agent's start: a proxy store setting left from a run that ended without its stop goes back.
    RestoreStoreAfterSwitch("agent start");
}

ProxyCommImpl_dsk::~ProxyCommImpl_dsk() {
    // An owner that never stopped an active component: the store does not keep the agent's URL.
    if (m_active) RestoreStoreAfterSwitch("agent stop");
    // The owner stops the component first; a thread still here is ended rather than left running.
    if (m_proxyThread.joinable()) {
        // Set before the loop is stopped, so that Run sees a requested end and does not post a
        // clean-up for it.
        m_stopping = true;
        m_ioContext->stop();
        util::JoinOrHandOver(m_proxyThread);  // on itself: joined later, at the latest at exit
    }
}

// Read from the settings at each call, so a changed value counts from the next check. "25" becomes
// 10, "abc" becomes 3, and "0" stays 0, which lets the first failure end the retries.
uint32_t ProxyCommImpl_dsk::SessionFailureLimit() {
    const uint32_t limit =
        ParseUnsigned(m_peers->GetConfig("maxAccModeSessionFailureRetryCount", "3"), kDefaultSessionFailureLimit);
    return std::min(limit, kMaxSessionFailureLimit);
}

bool ProxyCommImpl_dsk::IsSessionFailureLimitExceeded(uint32_t* limitOut) {
    const uint32_t limit = SessionFailureLimit();
    if (limitOut) *limitOut = limit;
    std::shared_lock lock(m_failCountLock);
    // Strictly greater: with a limit of 3, counts 1 to 3 still allow a start and count 4 does not.
    return m_sessionFailCount > limit;
}

uint32_t ProxyCommImpl_dsk::SessionFailCount() {
    std::shared_lock lock(m_failCountLock);
    return m_sessionFailCount;
}

// Each check that fails ends the start with a log entry and no error to the caller. Returning does
// not mean the proxy is in service: the listener and the test request follow on other threads.
void ProxyCommImpl_dsk::Start(std::shared_ptr<PacketStatsQueue> statsQueue, uint32_t tunnelId,
                              std::weak_ptr<ProxyCommTunnel> tunnel) {
    if (IsDisabledByUser()) {
        VEYRA_TRACE(eLogNotice, "Accelerated mode is disabled, won't start proxy comm");
        return;
    }
    VEYRA_TRACE(eLogInfo, "Starting ProxyComm");
    // True only once the test request has passed. A second start during the test gets past this
    // point and is turned away by the joinable check in StartProxy.
    if (IsRunning()) {
        VEYRA_TRACE(eLogNotice, "Accelerated mode is already running, won't start proxy comm again");
        return;
    }
    {
        // Stored before IsConfigured runs, because that asks for the session token through
        // m_tunnel.
        std::unique_lock lock(m_tunnelLock);
        m_statsQueue = std::move(statsQueue);
        m_tunnelId = tunnelId;
        m_tunnel = std::move(tunnel);
    }
    tcp::endpoint upstream;
    if (!IsConfigured(upstream)) return;
    uint32_t limit = 0;
    if (IsSessionFailureLimitExceeded(&limit)) {
        VEYRA_TRACE(eLogInfo, "Won't start proxyComm as it has already failed for %u times", limit);
        return;
    }
    StartProxy(upstream.address(), upstream.port());
    boost::signals2::connection connection;
    if (m_peers->SubscribeEtag(shared_from_this(), connection)) {
        // Assigning over a signals2 connection does not disconnect it, so the old subscription is
        // ended explicitly; otherwise both would stay connected.
        m_etagConnection.disconnect();
        m_etagConnection = connection;
    }
}

// The checks on settings and session come first and the name look-up last, since the look-up can
// block. The upstream argument is written only when the result is true.
bool ProxyCommImpl_dsk::IsConfigured(tcp::endpoint& upstream) {
    if (!ParseBool(m_peers->GetConfig("enableAccelerationProxy", "false"))) {
        VEYRA_TRACE(eLogNotice, "Not starting Local Proxy Service - enableAccelerationProxy is false");
        return false;
    }
    if (GetSessionToken().empty()) {
        VEYRA_TRACE(eLogNotice, "Not starting Local Proxy Service - sessionId not found.");
        return false;
    }
    if (ParseBool(m_peers->GetConfig("multipleConcurrentUsers", "false"))) {
        VEYRA_TRACE(eLogWarning, "Cannot start Local Proxy Service when running with multiple concurrent users");
        return false;
    }
    // This setting takes precedence over the address given to SetUpstreamAddress. "host" becomes
    // "host:443", while "host:8443" keeps its own port.
    std::string target = m_peers->GetConfig("upstreamProxy", "");
    if (!target.empty()) {
        if (target.find(':') == std::string::npos) target += ":443";
    } else {
        std::string address;
        {
            std::lock_guard lock(m_textLock);
            address = m_upstreamAddress;
        }
        if (address.empty()) {
            VEYRA_TRACE(eLogInfo, "Not starting Local Proxy Service - no upstream address set");
            return false;
        }
        // The address has to be a bare host: with a port of its own the text would have three
        // parts, which ResolveHostPort rejects.
        target = address + ":443";
    }
    // An error code converts to true when it holds an error, so this branch is the failure. Only
    // IPv4 results are asked for.
    if (ResolveHostPort(target, upstream, true)) {
        VEYRA_TRACE(eLogWarning, "Could not resolve upstream proxy %s", target.c_str());
        return false;
    }
    return true;
}

void ProxyCommImpl_dsk::StartProxy(const boost::asio::ip::address& address, uint16_t port) {
    SetLastError("");
    std::unique_lock lock(m_componentLock);
    // A thread whose function has returned still counts as joinable until it is joined, so a Stop
    // has to come between two runs. Assigning over a joinable std::thread would terminate the
    // process.
    if (m_proxyThread.joinable()) {
        VEYRA_TRACE(eLogError, "Client Proxy already started.");
        return;
    }
    const uint32_t configuredPort = ParseUnsigned(m_peers->GetConfig("localProxyPort", "0"), 0);
    // A value such as 70000 does not fit a port and becomes 0 rather than being cut to 16 bits.
    // Run later replaces this with the port the listener really has.
    m_localProxyPort = configuredPort > 0xFFFF ? 0 : static_cast<uint16_t>(configuredPort);
    {
        std::unique_lock endpointLock(m_endpointLock);
        m_upstreamEndpoint = tcp::endpoint(address, port);
    }
    VEYRA_TRACE(eLogInfo, "Starting Client Proxy");
    if (m_peers->HasInterceptor())
        m_peers->AddIpBypass(address);
    else
        VEYRA_TRACE(eLogError, "Client Proxy error setting proxy port: interceptor comm uninitialized");
    // Each start serves on a fresh event loop: nothing of an earlier run's connections is resumed.
    if (m_ioContext->stopped()) m_ioContext = std::make_unique<boost::asio::io_context>();
    // Cleared before the thread exists; a leftover true would make Run take an unexpected end for
    // a requested one.
    m_stopping = false;
    // Tasks posted by Run carry this number. One queued in run 4 that executes during run 5 sees
    // the difference and does nothing.
    const uint64_t generation = ++m_generation;
    boost::asio::io_context& io = *m_ioContext;
    m_proxyThread = std::thread([this, &io, generation] { Run(io, generation); });
    util::LogThread(m_proxyThread, "ProxyComm");
}

// Body of the proxy thread: binds the listener, announces its port, posts the test request and
// serves until the loop ends. It must not wait for m_componentLock, because Stop holds that lock
// while joining this thread.
void ProxyCommImpl_dsk::Run(boost::asio::io_context& io, uint64_t generation) {
    ::pthread_setname_np(::pthread_self(), "ProxyComm");
    // The loop is fresh (StartProxy replaces a stopped one); a stop that came before this point
    // keeps it stopped, so that the join of that stop returns.
    tcp::endpoint upstream;
    {
        std::shared_lock lock(m_endpointLock);
        upstream = m_upstreamEndpoint;
    }
    std::shared_ptr<proxycomm::Acceptor> acceptor;
    uint32_t tunnelId = m_tunnelId;
    std::shared_ptr<PacketStatsQueue> statsQueue;
    uint32_t servedUid = 0;
    {
        std::shared_lock lock(m_tunnelLock);
        statsQueue = m_statsQueue;
        // The tunnel is held weakly and may be gone by now; the uid then stays 0.
        if (const auto tunnel = m_tunnel.lock()) servedUid = tunnel->ServedUid();
    }
    try {
        acceptor = std::make_shared<proxycomm::Acceptor>(io, upstream, m_localProxyPort.load(), statsQueue, tunnelId,
                                                         m_peers->MakeAcceptorOptions(servedUid));
    } catch (const boost::system::system_error& error) {
        VEYRA_TRACE(eLogError, "Client Proxy listener: %s", error.what());
    }
    // The null check has to come first: a constructor that threw leaves the pointer empty. Nothing
    // has been sent to the interceptor or switched at this point, so reporting the error is
    // enough.
    if (!acceptor || !acceptor->IsOpen() || acceptor->LocalEndpoint().port() == 0) {
        VEYRA_TRACE(eLogError, "Client Proxy failed to start");
        SetLastError(UnavailableText(kListenerFailureCode));
        m_peers->Diagnostic(UnavailableText(kListenerFailureCode));
        return;
    }
    {
        // The local pointer keeps the listener alive until this function returns, even if the
        // member is reset earlier.
        std::lock_guard lock(m_acceptorLock);
        m_acceptor = acceptor;
    }
    // The configured value may have been 0, so the bound port is stored before the interceptor and
    // the test request use it.
    m_localProxyPort = acceptor->LocalEndpoint().port();
    VEYRA_TRACE(eLogInfo, "Client proxy sending proxy port %d to kernel", m_localProxyPort.load());
    if (m_peers->HasInterceptor()) {
        if (const auto error = m_peers->SendProxyPort(m_localProxyPort)) {
            VEYRA_TRACE(eLogError, "Client Proxy error setting proxy port: %d - %s", error.value(),
                        error.message().c_str());
            return;
        }
    } else {
        VEYRA_TRACE(eLogError, "Client Proxy error setting proxy port: interceptor comm uninitialized");
    }
    m_active = false;
    std::weak_ptr<ProxyComm_dsk> weak = weak_from_this();
    // Runs on the pool because this thread is about to enter io.run(), which has to serve that
    // very request. The weak pointer keeps a queued task from prolonging the component's life.
    PostToGlobalPool([weak, generation] {
        const auto self = std::static_pointer_cast<ProxyCommImpl_dsk>(weak.lock());
        if (self && self->m_generation == generation) self->DoTestRequest();
    });
    VEYRA_TRACE(eLogInfo, "Client Proxy started on port %d forwarding to %s:%d", m_localProxyPort.load(),
                upstream.address().to_string().c_str(), upstream.port());
    try {
        // Returns when the loop is stopped or has no work left. An exception from a handler comes
        // out here and is caught, since one leaving a thread function would terminate the process.
        io.run();
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "Client Proxy event loop failed: %s", error.what());
    } catch (...) {
        VEYRA_TRACE(eLogError, "Client Proxy event loop failed");
    }
    VEYRA_TRACE(eLogInfo, "ioContext successfully completed");
    if (!m_stopping) {
        // Nobody asked for this end: the system must not keep pointing at a PAC URL that no longer
        // answers, so the proxy is stopped (and the user's settings put back) from the pool.
        m_peers->Diagnostic("Accelerated mode ended: the local proxy stopped serving; restoring the proxy settings");
        // Posted rather than called, so that another thread can join this one. The generation
        // check keeps a late clean-up from stopping a newer run.
        if (!PostToGlobalPool([weak, generation] {
                const auto self = std::static_pointer_cast<ProxyCommImpl_dsk>(weak.lock());
                if (self && self->m_generation == generation) self->Stop(false);
            }))
            VEYRA_TRACE(eLogError, "Client Proxy ended with no pool to clean up");
    }
}

// A false result means the task was dropped. Run logs that for its clean-up; Handle ignores it and
// the PAC update is simply not made.
bool ProxyCommImpl_dsk::PostToGlobalPool(std::function<void()> task) {
    const auto pool = m_peers->GlobalPool();
    if (!pool) return false;
    pool->Post(std::move(task));
    return true;
}

// Sends one request through the local proxy and decides whether the run goes into service. Call it
// without m_componentLock, since both the failure path and the switching take it.
void ProxyCommImpl_dsk::DoTestRequest() {
    // Remembered now and compared again after the wait, during which the run may have been stopped
    // or replaced.
    const uint64_t generation = m_generation;
    const uint16_t port = m_localProxyPort;
    const std::string podHost = m_peers->GetConfig(openvpn::kPodHostSetting, openvpn::kDefaultPodHost);
    unsigned code = kNoAnswerCode;
    {
        util::PacHttpClient client(util::HttpProtocol::http, "127.0.0.1", port, m_threadPool, util::GetDefaultTicker());
        util::HeaderMap headers;
        headers["Host"] = podHost;
        std::future<util::HttpResponse> pending;
        try {
            // The connection goes to the loopback port, while the absolute URL and the Host header
            // name the target, as in a request to an HTTP proxy.
            pending = client(util::HttpMethod::GET, "http://" + podHost + "/api/v1/check_auth", headers);
        } catch (const std::exception& error) {
            VEYRA_TRACE(eLogError, "Test request could not be sent: %s", error.what());
        }
        // If sending threw, the future has no state, and waiting on it would be undefined; valid()
        // is therefore tested first. After 15 seconds without an answer the code stays
        // kNoAnswerCode.
        if (pending.valid() && pending.wait_for(kTestRequestWait) == std::future_status::ready) {
            util::HttpResponse response;
            try {
                response = pending.get();
                // A transport error and an HTTP status share one number, which the user sees on
                // failure: status 407 gives "Accelerated Mode unavailable (407)".
                code = response.error ? static_cast<unsigned>(response.error.value()) : response.status;
            } catch (const std::exception&) {
                code = kNoAnswerCode;
            }
        }
    }
    const bool success = code >= 200 && code <= 299;
    if (!success) {
        SetLastError(UnavailableText(code));
        m_peers->Diagnostic(UnavailableText(code));
        // The failure count is kept as it is: a failed test neither adds to it nor clears it.
        Stop(false);
        return;
    }
    tcp::endpoint upstream;
    {
        std::shared_lock lock(m_endpointLock);
        upstream = m_upstreamEndpoint;
    }
    std::string name;
    std::string id;
    m_peers->FindNetworkService(upstream.address(), name, id);
    // A stop that came while the test ran wins: the system is never pointed at a proxy that is gone.
    std::shared_lock lock(m_componentLock);
    // The shared lock is held until m_active is set. A Stop arriving meanwhile waits for it and
    // then finds m_active true, so it puts the setting back.
    if (m_generation != generation || !m_proxyThread.joinable() || m_stopping) return;
    m_networkServiceName = name;
    m_networkServiceId = id;
    // Has to precede the switch; afterwards the existing setting would already be the local PAC
    // URL.
    SaveExistingProxyConfiguration();
    SetAutoProxyConfiguration();
    // Active once the system points at the local proxy: a stop from now on puts the setting back.
    m_active = true;
}

// Undoes a run in order: subscription, system setting, interceptor, loop, thread, listener. The
// setting goes back while the proxy still serves, so the system is not left pointing at a closed
// port.
void ProxyCommImpl_dsk::Stop(bool resetFailureCount) {
    // Asked before locking because IsRunning takes the same mutex, which is not recursive.
    const bool wasRunning = IsRunning();
    std::unique_lock lock(m_componentLock);
    // The settings' ETag subscription holds the component: a stopped one is released (a start
    // subscribes again).
    m_etagConnection.disconnect();
    // SetDisabledByUser passes true, giving the user a fresh set of retries. Restart and the
    // failure paths pass false, or the limit would never be reached.
    if (resetFailureCount) {
        VEYRA_TRACE(eLogInfo, "Reset session fail count");
        std::unique_lock failLock(m_failCountLock);
        m_sessionFailCount = 0;
    }
    // A component that was never started still goes on the first time, since a new loop does not
    // count as stopped. That loop is then stopped below and replaced by the next StartProxy.
    if (m_ioContext->stopped() && !m_proxyThread.joinable()) {
        VEYRA_TRACE(eLogError, "Called Stop when Client Proxy not yet started");
        return;
    }
    VEYRA_TRACE(eLogInfo, "Stopping Client Proxy");
    // Also a switch that finished between the look above and the lock is put back.
    if (wasRunning || m_active)
        ReviewProxyConfiguration();
    else
        RestoreStoreAfterSwitch("accelerated mode ended");
    tcp::endpoint upstream;
    {
        std::shared_lock endpointLock(m_endpointLock);
        upstream = m_upstreamEndpoint;
    }
    if (m_peers->HasInterceptor()) {
        if (const auto error = m_peers->SendProxyPort(0))
            VEYRA_TRACE(eLogError, "Client Proxy error clearing kernel proxy port: %d - %s", error.value(),
                        error.message().c_str());
        // The address is unspecified until a first start has set it, and then there is no bypass
        // to remove.
        if (!upstream.address().is_unspecified()) m_peers->RemoveIpBypass(upstream.address());
    } else {
        VEYRA_TRACE(eLogError, "Client Proxy error setting proxy port: interceptor comm uninitialized");
    }
    // Must be set before the loop stops: Run tests it as soon as io.run() returns and would
    // otherwise post a second Stop.
    m_stopping = true;
    m_active = false;
    m_ioContext->stop();
    // The join happens with m_componentLock held, so work on the proxy thread that needs the lock
    // has to go through a pool, as RestartInThreadPool does.
    if (m_proxyThread.joinable()) {
        try {
            util::JoinOrHandOver(m_proxyThread);  // on itself: joined later, at the latest at exit
        } catch (const std::exception& error) {
            VEYRA_TRACE(eLogError, "Client Proxy unexpected join exception %s", error.what());
        } catch (...) {
            VEYRA_TRACE(eLogError, "Client Proxy preventing unhandled join exception");
        }
    }
    // The listener goes once its thread is gone (its sockets belong to that thread's loop).
    std::lock_guard acceptorLock(m_acceptorLock);
    m_acceptor.reset();
}

// Moves the restart off the calling thread, so Stop can join the proxy thread even when the
// request came from there. Without a pool nothing is restarted.
void ProxyCommImpl_dsk::RestartInThreadPool() {
    std::weak_ptr<ProxyComm_dsk> weak = weak_from_this();
    if (!m_threadPool) return;
    m_threadPool->Post([weak] {
        if (const auto self = std::static_pointer_cast<ProxyCommImpl_dsk>(weak.lock())) self->Restart();
    });
}

// Does not call Start itself; it only asks the tunnel to send the client context.
void ProxyCommImpl_dsk::Restart() {
    VEYRA_TRACE(eLogInfo, "Restart ProxyComm");
    Stop(false);
    uint32_t count = 0;
    {
        std::unique_lock lock(m_failCountLock);
        // Counted after Stop(false), which leaves the number alone. With the limit at 3, the first
        // three restarts reach the tunnel and the fourth ends with the diagnostic.
        count = ++m_sessionFailCount;
    }
    VEYRA_TRACE(eLogInfo, "Session fail count is %s", std::to_string(count).c_str());
    uint32_t limit = 0;
    if (IsSessionFailureLimitExceeded(&limit)) {
        VEYRA_TRACE(eLogInfo, "Won't restart proxyComm as it has already failed for %u times", limit);
        m_peers->Diagnostic("Accelerated mode stopped: the session was refused " + std::to_string(count) + " times");
        return;
    }
    std::shared_ptr<ProxyCommTunnel> tunnel;
    {
        std::shared_lock lock(m_tunnelLock);
        tunnel = m_tunnel.lock();
    }
    // Outside the lock: the answer may start the proxy again on this very thread.
    if (tunnel)
        tunnel->SendClientContextToZq();
    else
        VEYRA_TRACE(eLogInfo, "tunnelId %u is not available", m_tunnelId.load());
}

// The tunnel is pinned under the lock but called outside it. A tunnel that is gone gives an empty
// token, which IsConfigured treats as a reason not to start.
std::string ProxyCommImpl_dsk::GetSessionToken() {
    std::shared_ptr<ProxyCommTunnel> tunnel;
    {
        std::shared_lock lock(m_tunnelLock);
        tunnel = m_tunnel.lock();
    }
    if (tunnel) return tunnel->GetSessionToken();
    VEYRA_TRACE(eLogInfo, "tunnelId %u is not available in proxyComm", m_tunnelId.load());
    return {};
}

void ProxyCommImpl_dsk::SetDisabledByUser(bool disabled) {
    std::unique_lock lock(m_disabledLock);
    if (m_disabledByUser == disabled) return;
    if (disabled) {
        VEYRA_TRACE(eLogNotice, "Accelerated mode disabled by user - stopping proxy comm");
        // Runs with m_disabledLock held, so a concurrent Start waits at its first check and then
        // sees the flag as true.
        Stop(true);
        m_disabledByUser = true;
        return;
    }
    VEYRA_TRACE(eLogNotice, "Accelerated mode enabled by user - starting proxy comm");
    m_disabledByUser = false;
    // Start begins with IsDisabledByUser, which locks the same mutex; keeping it here would
    // deadlock.
    lock.unlock();
    std::shared_ptr<PacketStatsQueue> statsQueue;
    std::weak_ptr<ProxyCommTunnel> tunnel;
    {
        // Copied out in a scope of its own because Start locks m_tunnelLock exclusively to store
        // the same values again.
        std::shared_lock tunnelLock(m_tunnelLock);
        statsQueue = m_statsQueue;
        tunnel = m_tunnel;
    }
    Start(statsQueue, m_tunnelId, tunnel);
}

void ProxyCommImpl_dsk::Handle(const EventType&) {
    if (!IsRunning()) return;
    VEYRA_TRACE(eLogInfo, "Bypasses changed, updating PAC path");
    std::weak_ptr<ProxyComm_dsk> weak = weak_from_this();
    // The check above is only an early way out. The component may stop before the task runs, so
    // the state is tested again there under the lock.
    PostToGlobalPool([weak] {
        const auto self = std::static_pointer_cast<ProxyCommImpl_dsk>(weak.lock());
        if (!self) return;
        // Not after a stop: the review has put the user's setting back by then.
        std::shared_lock lock(self->m_componentLock);
        if (self->m_active && self->m_proxyThread.joinable() && !self->m_stopping) self->SetAutoProxyConfiguration();
    });
}

// False while a run is still being tested, even though its thread exists. Callers must not hold
// m_componentLock.
bool ProxyCommImpl_dsk::IsRunning() {
    if (!m_active) return false;
    std::shared_lock lock(m_componentLock);
    return m_proxyThread.joinable();
}

bool ProxyCommImpl_dsk::IsDisabledByUser() {
    std::shared_lock lock(m_disabledLock);
    return m_disabledByUser;
}

std::string ProxyCommImpl_dsk::GetLastErrorMessage() {
    std::lock_guard lock(m_textLock);
    return m_lastErrorMessage;
}

void ProxyCommImpl_dsk::SetLastError(const std::string& text) {
    std::lock_guard lock(m_textLock);
    m_lastErrorMessage = text;
}

// Takes effect at the next start; a run in progress keeps the endpoint it copied.
void ProxyCommImpl_dsk::SetUpstreamAddress(const std::string& address) {
    std::lock_guard lock(m_textLock);
    m_upstreamAddress = address;
}

// Gives the unspecified address and port 0 until the test has passed, although StartProxy has
// already stored the real endpoint.
tcp::endpoint ProxyCommImpl_dsk::GetUpstreamEndpoint() {
    if (!m_active) return tcp::endpoint(boost::asio::ip::address_v4::any(), 0);
    std::shared_lock lock(m_endpointLock);
    return m_upstreamEndpoint;
}

// Blocks for the look-up and writes the endpoint only on success. "host:443" gives two parts,
// "host" alone gives port 0, and "a:b:c" is refused with EINVAL.
boost::system::error_code ResolveHostPort(const std::string& text, tcp::endpoint& endpoint, bool ipv4Only) {
    // Adjacent separators merge; a leading or trailing one leaves an empty part ("::1" is "" and "1").
    std::vector<std::string> parts;
    boost::algorithm::split(parts, text, boost::algorithm::is_any_of(":"), boost::algorithm::token_compress_on);
    if (parts.empty() || parts.size() > 2) return {EINVAL, boost::system::generic_category()};
    // The system resolver would take an empty host for a local address: no host is no address.
    if (parts[0].empty()) return boost::asio::error::host_not_found;
    // Look-up errors come back through the error code; the handler is for the loop and resolver
    // objects, whose construction can throw.
    try {
        boost::asio::io_context io;
        tcp::resolver resolver(io);
        boost::system::error_code error;
        const std::string service = parts.size() == 2 ? parts[1] : std::string();
        const auto results = ipv4Only ? resolver.resolve(tcp::v4(), parts[0], service, error)
                                      : resolver.resolve(parts[0], service, error);
        if (error) return error;
        if (results.empty()) return boost::asio::error::host_not_found;
        // Takes the first result only; further addresses of the same host are not tried.
        endpoint = results.begin()->endpoint();
        return {};
    } catch (const boost::system::system_error& failure) {
        // Without a descriptor for the reactor the look-up fails; nothing else does.
        return failure.code();
    }
}

}  // namespace veyra
