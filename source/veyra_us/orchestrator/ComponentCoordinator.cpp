/*
 * Builds and tears down the component registry and answers lookups in it. A lookup goes from a
 * free function through GetInstance to a getter, which copies a slot into a weak reference under
 * the component lock; the caller then locks that reference for its own use. Two per-thread
 * counters make the component lock recursive, so an acquire must be matched by a release on the
 * same thread, in nested order. When the last exclusive hold ends, the components generation
 * advances, which tells cached lookups that a slot may have changed.
 */
#include "veyra_us/orchestrator/ComponentCoordinator.h"

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "ipc_us/uicomm_dsk/UIComm_dsk.h"
#include "logging/DiagnosticLogUS.h"
#include "logging/TraceLog.h"
#include "util/consoleuser_us/ConsoleUserInfoSignaler_dsk.h"
#include "util/har-utils_us/HarWriter.h"
#include "util/pcap_us/PcapWriter.h"
#include "util/threading_us/Scheduler.h"
#include "util/threading_us/ThreadPool.h"
#include "veyra_us/interceptor-comm/InterceptorComm.h"
#include "veyra_us/orchestrator/ComponentFactory.h"
#include "veyra_us/orchestrator/ConfigAccess.h"
#include "veyra_us/orchestrator/OrchestratorLog.h"
#include "veyra_us/orchestrator/VeyraOrchestrator.h"

namespace veyra {

namespace detail {

// Formats into a fixed buffer, so text beyond 4095 characters is cut off. The result is handed on
// as an argument of "%s", which keeps percent signs in it from being read as format directives a
// second time.
void DiagLog(const char* format, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // A negative length is an encoding error, after which the buffer's contents cannot be relied
    // on.
    if (length < 0) return;
    try {
        logging::DiagnosticLogUS::Instance().Log(true, "%s", buffer);
    } catch (const std::logic_error&) {
        // No diagnostic log yet: the line is skipped.
    }
}

}  // namespace detail

namespace {
// This thread's holds of the one coordinator's component lock.
thread_local int32_t t_exclusiveDepth = 0;
// Stays above zero while the same thread also holds the lock exclusively; ReleaseExclusive reads
// it to know that a shared lock must be taken back.
thread_local int32_t t_sharedDepth = 0;
}  // namespace

namespace detail {
// Lets the thread inside TerminateComponents still reach the coordinator while s_terminating hides
// it from the other threads.
thread_local bool t_isTerminatingThread = false;
}
std::atomic<bool> ComponentCoordinator::s_terminating{false};
std::atomic<uint64_t> ComponentCoordinator::s_componentsGeneration{1};

std::shared_mutex& ComponentCoordinator::GetInstanceMutex() {
    // It is never deleted, so threads and static destructors that run late in the process can
    // still lock it.
    static std::shared_mutex* const mutex = new std::shared_mutex();  // lives until the process ends
    return *mutex;
}

ComponentCoordinator* ComponentCoordinator::GetInstance() {
    // TerminateComponents clears the thread's flag at its end but leaves s_terminating set, so
    // from then on even that thread gets null, until InitializeComponents clears s_terminating.
    if (s_terminating.load(std::memory_order_acquire) && !detail::t_isTerminatingThread) return nullptr;
    if (VeyraOrchestrator* existing = VeyraOrchestrator::PeekInstance()) return existing;
    return VeyraOrchestrator::GetInstance().get();
}

ComponentCoordinator::ComponentCoordinator(OrchestratorEnvironment environment)
    : m_environment(std::move(environment)) {
    m_refusalCounts.fill(1);
    m_pGlobalThreadPool = std::make_shared<util::ThreadPool>("GlobalThreadPool", 10);
    if (!m_environment.commandThreadsInChannel) {
        m_pOutboundCmdThreadPool = std::make_shared<util::ThreadPool>("OutboundCmdThreadPool", 1);
        m_pInboundCmdThreadPool = std::make_shared<util::ThreadPool>("InboundCmdThreadPool", 1);
    }
    NoteComponentsChanged();
}

// The slots are dropped here without a stop call and without the component lock. Stopping is the
// job of TerminateComponents, and no other thread may still be using the coordinator at this
// point.
ComponentCoordinator::~ComponentCoordinator() {
    NoteComponentsChanged();
    m_pInboundCmdThreadPool.reset();
    m_pOutboundCmdThreadPool.reset();
    m_pGlobalThreadPool.reset();
    m_pQaaComm.reset();
    m_pACComm.reset();
    m_pHARWriter.reset();
    m_pProxyComm.reset();
    m_pVeyrConnectionManager.reset();
    m_pBypassComponent.reset();
    m_pTolkCommComponent.reset();
    m_pClientAuthData.reset();
    m_pIdentityCache.reset();
    m_pCDQComponent.reset();
    m_pRTStatsComponent.reset();
    m_pSchedulerComponent.reset();
    m_pPCAPWriter.reset();
    m_pConsoleUserSignaler.reset();
    m_pUIComm.reset();
    m_pInterceptorComm.reset();
}

// Inside an exclusive hold a shared request just deepens that hold, because std::shared_mutex must
// not be locked again by the thread that owns it. Otherwise the first shared hold locks and
// further ones are counted.
void ComponentCoordinator::AcquireShared() {
    if (t_exclusiveDepth > 0) {
        ++t_exclusiveDepth;
        return;
    }
    if (t_sharedDepth == 0) m_componentMutex.lock_shared();
    ++t_sharedDepth;
}

// Mirrors AcquireShared. A shared hold taken before an exclusive one must be released after it, or
// this would count down the wrong depth.
void ComponentCoordinator::ReleaseShared() {
    if (t_exclusiveDepth > 0) {
        ReleaseExclusive();
        return;
    }
    if (--t_sharedDepth == 0) m_componentMutex.unlock_shared();
}

// A shared_mutex cannot be upgraded, so the thread first gives up its shared lock; keeping it
// would make lock() wait for itself. Another thread may change slots in between, so what was read
// under the shared hold must be read again.
void ComponentCoordinator::AcquireExclusive() {
    if (t_exclusiveDepth == 0) {
        if (t_sharedDepth > 0) m_componentMutex.unlock_shared();
        m_componentMutex.lock();
    }
    ++t_exclusiveDepth;
}

// Example: with one shared hold, AcquireExclusive swaps the shared lock for the exclusive one and
// the depth becomes 1. This call brings it to 0, unlocks and takes the shared lock back, since
// t_sharedDepth is still 1.
void ComponentCoordinator::ReleaseExclusive() {
    if (--t_exclusiveDepth == 0) {
        // A slot may have changed: the packet paths' cached lookups look again.
        NoteComponentsChanged();
        // The generation has already advanced here, so no thread can get the lock and see a
        // changed slot under the old number.
        m_componentMutex.unlock();
        if (t_sharedDepth > 0) m_componentMutex.lock_shared();
    }
}

// The slot comes in by reference so that it is read only after the lock is held. A weak copy does
// not add to the use count that termination compares with the expected number.
template <typename T>
std::weak_ptr<T> ComponentCoordinator::Get(const std::shared_ptr<T>& slot) {
    AcquireShared();
    std::weak_ptr<T> weak(slot);
    ReleaseShared();
    return weak;
}

std::weak_ptr<InterceptorComm> ComponentCoordinator::GetInterceptorComm() { return Get(m_pInterceptorComm); }
std::weak_ptr<UIComm_dsk> ComponentCoordinator::GetUIComm() { return Get(m_pUIComm); }
std::weak_ptr<util::ConsoleUserInfoSignaler_dsk> ComponentCoordinator::GetConsoleUserSignaler() {
    return Get(m_pConsoleUserSignaler);
}
std::weak_ptr<util::pcap::Writer> ComponentCoordinator::GetPCAPWriter() { return Get(m_pPCAPWriter); }
std::weak_ptr<util::Scheduler> ComponentCoordinator::GetScheduler() { return Get(m_pSchedulerComponent); }
std::weak_ptr<IRTStatsComponent> ComponentCoordinator::GetRTStatsComponent() { return Get(m_pRTStatsComponent); }
std::weak_ptr<ICDQComponent> ComponentCoordinator::GetCDQComponent() { return Get(m_pCDQComponent); }
std::weak_ptr<IdentityCache_dsk> ComponentCoordinator::GetIdentityCache() { return Get(m_pIdentityCache); }
std::weak_ptr<config::IClientAuthData> ComponentCoordinator::GetClientAuthData() { return Get(m_pClientAuthData); }
std::weak_ptr<ITolkComm> ComponentCoordinator::GetTolkComm() { return Get(m_pTolkCommComponent); }
std::weak_ptr<IBypassComponent> ComponentCoordinator::GetBypassComponent() { return Get(m_pBypassComponent); }
std::weak_ptr<IVeyrConnectionManager> ComponentCoordinator::GetVeyrConnectionManager() {
    return Get(m_pVeyrConnectionManager);
}
std::weak_ptr<ProxyComm_dsk> ComponentCoordinator::GetProxyComm() { return Get(m_pProxyComm); }
std::weak_ptr<util::har::Writer> ComponentCoordinator::GetHARWriter() { return Get(m_pHARWriter); }
std::weak_ptr<IACComm_dsk> ComponentCoordinator::GetACComm() { return Get(m_pACComm); }
std::weak_ptr<IQaaComm_dsk> ComponentCoordinator::GetQaaComm() { return Get(m_pQaaComm); }

std::string ComponentCoordinator::GetSetting(const char* key, const std::string& defaultValue) const {
    return m_environment.config ? m_environment.config->GetConfigValue(key, defaultValue) : defaultValue;
}

bool ComponentCoordinator::GetBoolSetting(const char* key, bool defaultValue) const {
    return m_environment.config ? m_environment.config->GetBoolConfig(key, defaultValue) : defaultValue;
}

bool ComponentCoordinator::RemoveSetting(const char* key) const {
    return m_environment.config && m_environment.config->RemoveConfig(key);
}

// TerminateComponents waits through this between its attempts, so an environment that supplies its
// own sleep decides how long those waits take.
void ComponentCoordinator::Sleep(std::chrono::milliseconds duration) const {
    if (m_environment.sleep)
        m_environment.sleep(duration);
    else
        std::this_thread::sleep_for(duration);
}

std::weak_ptr<IVeyrConnectionManager> FindVeyrConnectionManager() {
    std::shared_lock lock(ComponentCoordinator::GetInstanceMutex());
    ComponentCoordinator* coordinator = ComponentCoordinator::GetInstance();
    return coordinator ? coordinator->GetVeyrConnectionManager() : std::weak_ptr<IVeyrConnectionManager>();
}

// The instance mutex is held only until the return, so the weak reference may leave this function
// but the coordinator pointer may not.
std::weak_ptr<InterceptorComm> GetInterceptorComm() {
    std::shared_lock lock(ComponentCoordinator::GetInstanceMutex());
    ComponentCoordinator* coordinator = ComponentCoordinator::GetInstance();
    return coordinator ? coordinator->GetInterceptorComm() : std::weak_ptr<InterceptorComm>();
}

}  // namespace veyra
