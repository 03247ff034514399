/*
 * Holds the process-wide orchestrator and drives its life from eNotStarted through eStarting,
 * eRunning and eStopping to eStopped. Start claims the first transition and initializes the
 * components, Run hands the calling thread to the interceptor, and Stop tears things down in a
 * fixed order before waking WaitUntilStopped. The state sits behind m_stateLock, and once it
 * reaches eStopping, IsShuttingDown makes status changes and notifications return early. The
 * singleton and the environment have file-level mutexes of their own.
 */
#include "veyra_us/orchestrator/VeyraOrchestrator.h"

#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/http_us/BaseHttpTransport.h"
#include "veyra_us/connection-manager/IVeyrConnectionManager.h"
#include "veyra_us/interceptor-comm/InterceptorComm.h"
#include "veyra_us/orchestrator/ComponentFactory.h"
#include "veyra_us/orchestrator/ConfigAccess.h"
#include "veyra_us/orchestrator/OrchestratorLog.h"
#include "veyra_us/tolk-comm/ITolkComm.h"
#include "veyra_us/updater/AgentUpdaterComponent_dsk.h"

namespace veyra {

using boost::system::error_code;
using logging::eLogCritical;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogWarning;

namespace {

std::mutex g_singletonMutex;  // serialises creation and release of the singleton
std::shared_ptr<VeyraOrchestrator> g_singleton;
// A copy of g_singleton's pointer for reading without the mutex. It owns nothing, and is written
// only with g_singletonMutex held.
std::atomic<VeyraOrchestrator*> g_rawSingleton{nullptr};
std::mutex g_environmentMutex;
OrchestratorEnvironment g_environment;

}  // namespace

const char* ConnectionStatusName(int32_t status) noexcept {
    static constexpr const char* kNames[] = {"Not connected",
                                             "Initializing",
                                             "Connecting",
                                             "Connected",
                                             "Passive",
                                             "No network connection",
                                             "Disabled by administrator",
                                             "Passive due to failure",
                                             "Failure mode: open",
                                             "Failure mode: closed",
                                             "Disabled by User",
                                             "Tunnel failed",
                                             "Not fully loaded",
                                             "Configuration corrupted",
                                             "Access to Veyr denied",
                                             "Access to Veyr denied (Tolk)",
                                             "Authenticating"};
    // The names are indexed by status, so the table must keep the order of the enumeration and end
    // at eAuthenticating. Status 3 gives "Connected"; -1 or a value past the end gives the
    // fallback text instead of reading outside the array.
    if (status < 0 || status > eAuthenticating) return "Unrecognized ConnectionStatus, code needs to be updated";
    return kNames[status];
}

void VeyraOrchestrator::SetEnvironment(OrchestratorEnvironment environment) {
    std::lock_guard lock(g_environmentMutex);
    g_environment = std::move(environment);
}

// Creates the orchestrator on first use. Create runs with g_singletonMutex held, and that mutex is
// not recursive, so nothing called during construction may call GetInstance or FindInstance on the
// same thread.
std::shared_ptr<VeyraOrchestrator> VeyraOrchestrator::GetInstance() {
    std::lock_guard lock(g_singletonMutex);
    if (!g_singleton) {
        g_singleton = Create();
        g_rawSingleton.store(g_singleton.get(), std::memory_order_release);
    }
    return g_singleton;
}

// Returns null rather than creating an instance, and the returned pointer keeps the orchestrator
// alive while the caller uses it.
std::shared_ptr<VeyraOrchestrator> VeyraOrchestrator::FindInstance() {
    std::lock_guard lock(g_singletonMutex);
    return g_singleton;
}

// Takes no lock and no reference: the pointer is usable only while something else keeps the
// orchestrator alive, and it is null before creation and after ResetInstance.
VeyraOrchestrator* VeyraOrchestrator::PeekInstance() noexcept { return g_rawSingleton.load(std::memory_order_acquire); }

void VeyraOrchestrator::ResetInstance() {
    std::shared_ptr<VeyraOrchestrator> released;
    {
        // The instance mutex is taken first and the singleton mutex second; code that needs both
        // must keep this order to avoid a deadlock.
        std::unique_lock instanceLock(GetInstanceMutex());
        std::lock_guard lock(g_singletonMutex);
        g_rawSingleton.store(nullptr, std::memory_order_release);
        // Swapping moves the reference into the local, so the mutexes are free by the time a last
        // reference runs the destructor. A later GetInstance creates a new orchestrator.
        released.swap(g_singleton);
    }
    NoteComponentsChanged();
    // Destroyed here (outside the locks) unless another thread still holds it.
}

void VeyraOrchestrator::DestroyedSignal::Set() {
    {
        std::lock_guard lock(m_mutex);
        m_set = true;
    }
    m_changed.notify_all();
}

bool VeyraOrchestrator::DestroyedSignal::WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // The predicate covers a Set that came before the wait as well as spurious wakeups. The result
    // is false only if the flag is still unset when the timeout ends.
    return m_changed.wait_for(lock, timeout, [this] { return m_set; });
}

OrchestratorEnvironment detail::CurrentEnvironment() {
    // Returns a copy made under the lock, so a later SetEnvironment does not alter what the caller
    // already holds.
    std::lock_guard lock(g_environmentMutex);
    return g_environment;
}

VeyraOrchestrator::VeyraOrchestrator(OrchestratorEnvironment environment)
    : ComponentCoordinator(std::move(environment)), m_stoppedMutex(std::make_shared<std::mutex>()) {
    if (Environment().factory) Environment().factory->RemoveVeyraHostFile();
}

// SQLite wants every connection closed before its shutdown. This body runs before the members and
// the base class are destroyed, so no connection may be left for them to close.
VeyraOrchestrator::~VeyraOrchestrator() { sqlite3_shutdown(); }

std::chrono::system_clock::time_point VeyraOrchestrator::Now() const {
    return Environment().now ? Environment().now() : std::chrono::system_clock::now();
}

bool VeyraOrchestrator::SetSetting(const char* key, const std::string& value) const {
    // False means either that there is no configuration object or that SetConfig itself reported
    // failure.
    return Environment().config && Environment().config->SetConfig(key, value);
}

error_code VeyraOrchestrator::Start(std::shared_ptr<InterceptorComm> interceptorComm) {
    if (!interceptorComm) {
        VEYRA_TRACE(eLogError, "Missing interceptor comm");
        return util::MakeErrorCode(util::eInvalidParameter);
    }
    VEYRA_TRACE(eLogInfo, "Starting orchestrator");
    {
        std::unique_lock lock(m_stateLock);
        // Check and change happen under one exclusive lock, so only one of several concurrent
        // calls can move on to eStarting. The lock is dropped before logging.
        if (m_state != eNotStarted) {
            lock.unlock();
            VEYRA_TRACE(eLogError, "Skipping orchestrator start as its already running");
            return util::MakeErrorCode(util::eServiceStopped);
        }
        // Set by a Stop that arrived before the start and asked to be remembered; the state then
        // stays eNotStarted.
        if (m_stopBeforeStart) {
            lock.unlock();
            VEYRA_TRACE(eLogInfo, "Skipping orchestrator start as the service has been stopped");
            return util::MakeErrorCode(util::eServiceStopped);
        }
        m_state = eStarting;
    }
    // Only the start that is actually going ahead tells the waiter that the start has begun.
    interceptorComm->SetAppStartStatus(true);
    interceptorComm->ResolveServiceDomains();
    // The pointer is moved away here, so the calls that need it have to come before this line.
    return InitializeComponents(std::move(interceptorComm));
}

error_code VeyraOrchestrator::Run() {
    {
        std::unique_lock lock(m_stateLock);
        // Only a Run that follows a successful claim by Start gets through; a second Run finds
        // eRunning, and one after Stop finds eStopping or eStopped.
        if (m_state != eStarting) {
            lock.unlock();
            VEYRA_TRACE(eLogInfo, "Skipping Run as orchestrator is not in Starting state.");
            return util::MakeErrorCode(util::eTunnelInvalidState);
        }
        m_state = eRunning;
    }
    auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm);
    if (!interceptor) {
        VEYRA_TRACE(eLogCritical, "InterceptorComm component does not exist");
        return util::MakeErrorCode(util::eTunnelInvalidState);
    }
    VEYRA_TRACE(eLogInfo, "Running InterceptorComm");
    const error_code result = interceptor->Run();
    VEYRA_TRACE(eLogInfo, "InterceptorComm->Run returned with %d(%s)", result.value(), result.message().c_str());
    interceptor.reset();
    return result;
}

bool VeyraOrchestrator::Stop(bool rememberIfNotStarted) {
    {
        std::unique_lock lock(m_stateLock);
        if (m_state == eNotStarted && rememberIfNotStarted) m_stopBeforeStart = true;
        // Only the call that moves the state to eStopping does the teardown and returns true. A
        // second caller gets false at once, possibly while the first is still working, and must
        // use WaitUntilStopped to see the end.
        if (m_state == eNotStarted || m_state == eStopping || m_state == eStopped) return false;
        m_state = eStopping;
    }
    VEYRA_TRACE(eLogInfo, "Stopping orchestrator");
    // Asked first because the answer and the event both need the connection manager, which has to
    // be reached before the components are terminated.
    if (IsTunnelConnected()) {
        if (const auto manager = FindComponent(&ComponentCoordinator::GetVeyrConnectionManager))
            manager->LogDisconnectionEvent("Shutdown", "", "Shutdown", "", 0);
    }
    SetPacketCapture(false);
    TerminateHARWriter();
    if (const auto tolk = FindComponent(&ComponentCoordinator::GetTolkComm)) tolk->SetShutdownImminent(true);
    if (const auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm))
        interceptor->UnloadInterceptor();
    else
        VEYRA_TRACE(eLogError, "Failed to call DisconnectFromIntercept");
    ReleaseAgentUpdater();
    util::http::DisableHttpTransports();
    Sleep(std::chrono::milliseconds(200));
    TerminateComponents();
    // Comes last, so a waiter released by eStopped knows that TerminateComponents has returned.
    SetState(eStopped);
    return true;
}

bool VeyraOrchestrator::WaitUntilStopped(std::chrono::milliseconds timeout) {
    std::unique_lock lock(*m_stoppedMutex);
    // GetState takes m_stateLock while the stopped mutex is held. SetState never holds the two
    // together, so they cannot deadlock.
    return m_stopped.wait_for(lock, timeout, [this] { return GetState() == eStopped; });
}

OrchestratorState VeyraOrchestrator::GetState() {
    std::shared_lock lock(m_stateLock);
    return static_cast<OrchestratorState>(m_state);
}

void VeyraOrchestrator::SetState(OrchestratorState state) {
    {
        std::unique_lock lock(m_stateLock);
        m_state = state;
    }
    // Taking and releasing the empty lock closes a gap: a waiter that read the old state but is
    // not yet waiting still holds the mutex, so the notification cannot slip in between and be
    // lost.
    if (state == eStopped) {
        { std::lock_guard lock(*m_stoppedMutex); }
        m_stopped.notify_all();
    }
}

bool VeyraOrchestrator::IsShuttingDown() {
    std::shared_lock lock(m_stateLock);
    return m_state == eStopping || m_state == eStopped;
}

int32_t VeyraOrchestrator::GetConnectionStatus() {
    std::shared_lock lock(m_connectionStatusLock);
    return m_connectionStatus;
}

void VeyraOrchestrator::SetConnectionStatus(int32_t status) {
    if (IsShuttingDown()) return;
    if (const auto manager = FindComponent(&ComponentCoordinator::GetVeyrConnectionManager)) {
        // Only eNotConnected is refined, using the tunnel mode: a retrying tunnel is stored as
        // eConnecting, and a denied one as eFailureModeClosed if the tamper reason is not 0. Other
        // statuses are stored as passed in.
        if (status == eNotConnected) {
            switch (manager->GetTunnelMode()) {
                case eDisabledByUser:
                    status = eDisabledByUserStatus;
                    break;
                case eTunnelRetry:
                    status = eConnecting;
                    break;
                case eTunnelDenied:
                    status = manager->GetTamperDetectionReason() != 0 ? eFailureModeClosed : eNotConnected;
                    break;
                default:
                    status = eNotConnected;
                    break;
            }
        }
    } else {
        VEYRA_TRACE(eLogWarning, "Connection status %d stored without a connection manager", status);
    }
    // Locked only for the assignment, so the manager is never called with this lock held.
    std::unique_lock lock(m_connectionStatusLock);
    m_connectionStatus = status;
}

bool VeyraOrchestrator::IsTunnelConnected() {
    const auto manager = FindComponent(&ComponentCoordinator::GetVeyrConnectionManager);
    if (!manager) {
        VEYRA_TRACE(eLogWarning, "Tunnel is not connected because there is no connection manager");
        return false;
    }
    return manager->GetTunnelMode() == eTunnelConnected;
}

error_code VeyraOrchestrator::SendCommandToInterceptor(uint32_t command, const util::AutoBuffer* buffer) {
    const auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm);
    // A missing interceptor is reported as an invalid tunnel state, the same code Run uses for
    // that case.
    if (!interceptor) return util::MakeErrorCode(util::eTunnelInvalidState);
    return interceptor->SendCommand(command, buffer);
}

void VeyraOrchestrator::NotifyUser(const std::string& title, const std::string& message, const std::string& user) {
    if (IsShuttingDown()) return;
    if (const auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm))
        interceptor->NotifyUser(title, message, std::string(), user);
}

}  // namespace veyra
