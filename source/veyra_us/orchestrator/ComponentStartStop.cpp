// Creation and start of the components in their fixed order, and their termination in reverse.

#include <boost/system/error_code.hpp>
#include <exception>
#include <mutex>

#include "ipc_us/uicomm_dsk/UIComm_dsk.h"
#include "logging/TraceLog.h"
#include "util/clock_us/Ticker.h"
#include "util/consoleuser_us/ConsoleUserInfoSignaler_dsk.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/har-utils_us/HarWriter.h"
#include "util/pcap_us/PcapWriter.h"
#include "util/threading_us/Scheduler.h"
#include "util/threading_us/ThreadPool.h"
#include "veyra_us/interceptor-comm/InterceptorComm.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/orchestrator/ComponentFactory.h"
#include "veyra_us/orchestrator/OrchestratorLog.h"

namespace veyra {

using boost::system::error_code;
using logging::eLogCritical;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogWarning;

namespace {
// Used both when a creation yields nothing and when the interceptor a step depends on is missing.
error_code NotCreated() { return util::MakeErrorCode(util::eObjectNotCreated); }
}  // namespace

// The interceptor step stands apart from the table because it takes an argument. A step that
// treats its component as optional returns success with an empty slot, so success here does not
// mean that every slot is filled.
error_code ComponentCoordinator::InitializeComponents(std::shared_ptr<InterceptorComm> interceptorComm) {
    // Must come before the steps: they look up components through GetInstance, which returns null
    // while this flag is set. InitBypassComponent, for example, would then miss the interceptor
    // and end the chain.
    s_terminating.store(false, std::memory_order_release);
    NoteComponentsChanged();
    // Held until the return, so the steps cannot interleave with the terminations in
    // TerminateComponents, which takes the same mutex.
    std::unique_lock lifecycle(m_lifecycleMutex);
    VEYRA_TRACE(eLogInfo, "Initializing Components");

    if (error_code ec = InitInterceptorComm(std::move(interceptorComm))) {
        VEYRA_TRACE(eLogCritical, "InitInterceptorComm failed(%d):%s", ec.value(), ec.message().c_str());
        return ec;
    }
    struct Step {
        error_code (ComponentCoordinator::*init)();
        const char* failure;
    };
    // The order matters: the UI, bypass and Tolk steps look up the interceptor, which is stored
    // before this table runs. Each text is used as a trace format, so it needs one %d and then one
    // %s to match the arguments below. A new step also needs its counterpart in kTerminations.
    static constexpr Step kSteps[] = {
        {&ComponentCoordinator::InitUIComm_dsk, "InitUIComm failed(%d):%s"},
        {&ComponentCoordinator::InitConsoleUserSignaler_dsk, "InitConsoleUserSignaler_dsk failed(%d):%s"},
        {&ComponentCoordinator::InitScheduler, "InitScheduler failed(%d):%s"},
        {&ComponentCoordinator::InitRTStats, "InitRTStats failed(%d):%s"},
        {&ComponentCoordinator::InitCDQComponent, "InitCDQComponent failed(%d):%s"},
        {&ComponentCoordinator::InitIdentityCache_dsk, "InitIdentityCache failed(%d):%s"},
        {&ComponentCoordinator::InitClientAuthData, "InitClientAuthData failed(%d):%s"},
        {&ComponentCoordinator::InitBypassComponent, "InitBypassComponent failed(%d):%s"},
        {&ComponentCoordinator::InitTolkComm, "InitTolkComm failed(%d):%s"},
        {&ComponentCoordinator::InitQaaComm_dsk, "InitQaaComm failed(%d):%s"},
        {&ComponentCoordinator::InitVeyrConnectionManager, "InitVeyrConnectionManager failed(%d):%s"},
        {&ComponentCoordinator::InitProxyComm_dsk, "InitProxyComm failed(%d):%s"},
        {&ComponentCoordinator::InitACComm_dsk, "InitACComm failed(%d):%s"},
    };
    for (const Step& step : kSteps) {
        if (error_code ec = (this->*step.init)()) {
            VEYRA_TRACE(eLogCritical, step.failure, ec.value(), ec.message().c_str());
            return ec;
        }
    }
    VEYRA_TRACE(eLogInfo, "All components initialized");
    return {};
}

// Stores a component: the slot changes under the exclusive component lock.
#define VEYRA_STORE(slot, value) \
    do {                         \
        AcquireExclusive();      \
        (slot) = (value);        \
        ReleaseExclusive();      \
    } while (0)

// If Initialize fails, the slot stays empty. If LoadInterceptor fails, the component is already
// stored, so TerminateComponents can still stop it.
error_code ComponentCoordinator::InitInterceptorComm(std::shared_ptr<InterceptorComm> interceptorComm) {
    VEYRA_TRACE(eLogInfo, "Initializing InterceptorComm");
    if (!interceptorComm) {
        VEYRA_TRACE(eLogError, "InterceptorComm not passed to Initializer");
        return NotCreated();
    }
    if (error_code ec = interceptorComm->Initialize()) return ec;
    VEYRA_STORE(m_pInterceptorComm, interceptorComm);
    // Runs after the store and outside the component lock, so other threads can already find the
    // component while the interceptor loads.
    return interceptorComm->LoadInterceptor();
}

// The UI is optional: an inactive interceptor or a failed creation leaves the slot empty and still
// counts as success.
error_code ComponentCoordinator::InitUIComm_dsk() {
    VEYRA_TRACE(eLogInfo, "Initializing UIComm");
    // Skips the UI only when an interceptor is found and reports itself inactive; if none is
    // found, creation goes ahead.
    if (const auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm);
        interceptor && !interceptor->IsInterceptorActive()) {
        VEYRA_TRACE(eLogInfo, "InterceptorComm has no UI component");
        return {};
    }
    auto uiComm = m_environment.factory->CreateUIComm(GetUICommDelegate(), m_pGlobalThreadPool);
    if (!uiComm) {
        VEYRA_TRACE(eLogWarning, "InitUIComm failed, continuing without UI");
        return {};
    }
    VEYRA_STORE(m_pUIComm, uiComm);
    return {};
}

// With multipleConcurrentUsers set, the slot stays empty without an error, so users of
// GetConsoleUserSignaler must expect an empty reference.
error_code ComponentCoordinator::InitConsoleUserSignaler_dsk() {
    VEYRA_TRACE(eLogInfo, "Initializing ConsoleUserSignaler");
    if (GetBoolSetting("multipleConcurrentUsers", false)) return {};
    auto signaler = m_environment.factory->GetConsoleUserSignaler(m_pGlobalThreadPool);
    if (!signaler) {
        VEYRA_TRACE(eLogError, "ConsoleUserSignaler creation failed");
        return NotCreated();
    }
    // Started before it is stored, so a lookup through the coordinator finds a signaler whose
    // Start has already returned.
    signaler->Start();
    VEYRA_STORE(m_pConsoleUserSignaler, signaler);
    return {};
}

error_code ComponentCoordinator::InitScheduler() {
    VEYRA_TRACE(eLogInfo, "Initializing Scheduler");
    std::shared_ptr<util::Scheduler> scheduler;
    // An exception from the constructor, Start or Trigger ends up as an empty pointer, so the one
    // null check below covers them all and the caller sees an ordinary error code.
    try {
        scheduler = std::make_shared<util::Scheduler>("VEYRA scheduler", util::GetDefaultTicker());
        scheduler->Start();
        if (scheduler->GetTaskCount() > 0) scheduler->Trigger();
    } catch (const std::exception& e) {
        VEYRA_TRACE(eLogError, "Exception: %s", e.what());
        scheduler.reset();
    }
    if (!scheduler) {
        VEYRA_TRACE(eLogError, "Scheduler creation failed");
        return NotCreated();
    }
    VEYRA_STORE(m_pSchedulerComponent, scheduler);
    return {};
}

// There are three ways to end without a stored component: statistics disabled (success), no
// component from the factory (error), and a database that is not open (success, with a diagnostic
// line).
error_code ComponentCoordinator::InitRTStats() {
    VEYRA_TRACE(eLogInfo, "Initializing RTStats");
    if (GetBoolSetting("disableStats", false)) {
        VEYRA_TRACE(eLogInfo, "DisableStats is true, will not start Stats.");
        return {};
    }
    auto stats = m_environment.factory->GetRTStatsComponent();
    if (!stats) {
        VEYRA_TRACE(eLogError, "RTStatsMgr creation failed");
        return NotCreated();
    }
    if (!stats->IsDatabaseOpen()) {
        // This local hold goes first; otherwise it would keep the component alive past the
        // factory's own release on the next line.
        stats.reset();
        m_environment.factory->ResetRTStatsComponent();
        detail::DiagLog("Could not connect to runtime stats database");
        return {};
    }
    stats->Start();
    VEYRA_STORE(m_pRTStatsComponent, stats);
    return {};
}

// Creating and storing is the whole start here, as it is for the identity cache, the client auth
// data, ProxyComm and ACComm. An empty pointer from the factory ends the chain.
error_code ComponentCoordinator::InitCDQComponent() {
    VEYRA_TRACE(eLogInfo, "Initializing CDQComponent");
    auto cdq = m_environment.factory->CreateCDQComponent();
    if (!cdq) {
        VEYRA_TRACE(eLogError, "CDQComponent creation failed");
        return NotCreated();
    }
    VEYRA_STORE(m_pCDQComponent, cdq);
    return {};
}

error_code ComponentCoordinator::InitIdentityCache_dsk() {
    VEYRA_TRACE(eLogInfo, "Initializing IdentityCache");
    auto cache = m_environment.factory->CreateIdentityCache();
    if (!cache) {
        VEYRA_TRACE(eLogError, "IdentityCache creation failed");
        return NotCreated();
    }
    VEYRA_STORE(m_pIdentityCache, cache);
    return {};
}

error_code ComponentCoordinator::InitClientAuthData() {
    VEYRA_TRACE(eLogInfo, "Initializing ClientAuthData");
    auto data = m_environment.factory->CreateClientAuthData();
    if (!data) {
        VEYRA_TRACE(eLogError, "ClientAuthData creation failed");
        return NotCreated();
    }
    VEYRA_STORE(m_pClientAuthData, data);
    return {};
}

error_code ComponentCoordinator::InitBypassComponent() {
    VEYRA_TRACE(eLogInfo, "Initializing BypassComponent");
    auto bypass = m_environment.factory->CreateBypassComponent(m_pGlobalThreadPool);
    if (!bypass) {
        VEYRA_TRACE(eLogError, "BypassComponent creation failed");
        return NotCreated();
    }
    // The interceptor is looked up only to enforce the order of the steps; nothing is called on
    // it. On failure the new bypass component is dropped without having been started.
    const auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm);
    if (!interceptor) {
        VEYRA_TRACE(eLogError, "Interceptor has not been initialized prior to bypass component");
        return NotCreated();
    }
    // The component takes the build's static bypass list; this build carries none.
    bypass->Startup(std::string());
    VEYRA_STORE(m_pBypassComponent, bypass);
    return {};
}

// Needs the interceptor in its slot, since the Tolk host is announced to it before Startup runs.
// The component is stored last, after Startup has returned.
error_code ComponentCoordinator::InitTolkComm() {
    VEYRA_TRACE(eLogInfo, "Initializing TolkComm");
    auto tolk = m_environment.factory->CreateTolkComm(m_pGlobalThreadPool);
    if (!tolk) {
        VEYRA_TRACE(eLogError, "TolkComm creation failed");
        return NotCreated();
    }
    const auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm);
    if (!interceptor) {
        VEYRA_TRACE(eLogError, "Interceptor has not been initialized prior to Tolk");
        return NotCreated();
    }
    // A failure here is only logged: the step carries on and can still succeed.
    if (const error_code ec = interceptor->SendServiceDomainBypass(tolk->GetTolkHost()))
        VEYRA_TRACE(eLogError, "SendServiceDomainBypass failed(%d):%s", ec.value(), ec.message().c_str());
    tolk->Startup();
    VEYRA_STORE(m_pTolkCommComponent, tolk);
    return {};
}

// Success is the only result of this step. Where there is no listener, the slot is emptied
// explicitly, so an instance left from an earlier initialization cannot stay in it.
error_code ComponentCoordinator::InitQaaComm_dsk() {
    if (!GetBoolSetting("qaa", false)) {
        VEYRA_TRACE(eLogInfo, "QaaComm not enabled");
        VEYRA_STORE(m_pQaaComm, nullptr);
        return {};
    }
    VEYRA_TRACE(eLogInfo, "Initializing QaaComm");
    auto qaa = m_environment.factory->CreateQaaComm();
    if (!qaa) {
        // A QA aid must never keep the agent from starting: its port may be taken (by any local
        // user), and the agent runs on without the listener.
        VEYRA_TRACE(eLogError, "QaaComm creation failed");
        detail::DiagLog("QA listener could not be started; the agent runs without it");
        VEYRA_STORE(m_pQaaComm, nullptr);
        return {};
    }
    VEYRA_STORE(m_pQaaComm, qaa);
    return {};
}

// A manager whose Start fails is not stored; it is released on return, and TerminateComponents
// finds an empty slot.
error_code ComponentCoordinator::InitVeyrConnectionManager() {
    VEYRA_TRACE(eLogInfo, "Initializing VeyrConnectionManager");
    auto manager =
        m_environment.factory->CreateVeyrConnectionManager(GetVeyrConnectionManagerDelegate(), m_pGlobalThreadPool);
    if (!manager) {
        VEYRA_TRACE(eLogError, "VeyrConnectionManager creation failed");
        return NotCreated();
    }
    if (const error_code ec = manager->Start()) {
        VEYRA_TRACE(eLogError, "VeyrConnectionManager produced error on Start: %d - %s", ec.value(),
                    ec.message().c_str());
        return ec;
    }
    VEYRA_STORE(m_pVeyrConnectionManager, manager);
    // Leaves the slot holding the component without this function's extra reference. The collector
    // is then started through an ordinary lookup, and if that finds nothing the step still
    // succeeds.
    manager.reset();
    if (const auto stored = FindComponent(&ComponentCoordinator::GetVeyrConnectionManager))
        stored->StartProxyInfoCollector();
    return {};
}

error_code ComponentCoordinator::InitProxyComm_dsk() {
    VEYRA_TRACE(eLogInfo, "Initializing ProxyComm");
    auto proxy = m_environment.factory->CreateProxyComm(m_pGlobalThreadPool);
    if (!proxy) {
        VEYRA_TRACE(eLogError, "ProxyComm creation failed");
        return NotCreated();
    }
    VEYRA_STORE(m_pProxyComm, proxy);
    return {};
}

error_code ComponentCoordinator::InitACComm_dsk() {
    VEYRA_TRACE(eLogInfo, "Initializing ACComm");
    // Without a configured host the factory is given an empty string; the step itself does not
    // treat that as an error.
    auto acComm = m_environment.factory->CreateACComm(GetSetting("authConnectorHost", std::string()));
    if (!acComm) {
        VEYRA_TRACE(eLogError, "ACComm creation failed");
        return NotCreated();
    }
    VEYRA_STORE(m_pACComm, acComm);
    return {};
}

#undef VEYRA_STORE

// ---- termination ----

bool ComponentCoordinator::CheckForComponentUseCount(long useCount, long expected, uint32_t& refusalCount,
                                                     const char* name) {
    // The expected number includes the slot's own hold, so 1 means that nobody else holds the
    // component.
    if (useCount <= expected) return true;
    // With a count that starts at 1, nine checks are refused (counts 1 to 9) and the tenth, at 10,
    // passes whatever the use count is. This function does not set the count back, so later checks
    // with the same counter pass at once.
    if (refusalCount <= 9) {
        VEYRA_TRACE(eLogInfo, "Component %s is still shared in other thread with use count: %ld", name, useCount);
        ++refusalCount;
        return false;
    }
    VEYRA_TRACE(eLogWarning, "Tried %u times, still other thread is sharing component %s", 10u, name);
    return true;
}

// Empties a slot in two phases: the use count is checked and the pointer moved out under the
// exclusive lock, then the component is stopped without it. An empty slot counts as done, which
// makes repeated calls harmless. False means that the component is still in use, nothing has
// changed but the refusal count, and the caller should try again later.
template <typename T, typename StopFn>
bool ComponentCoordinator::TerminateSlot(std::shared_ptr<T>& slot, Slot index, long expected, const char* name,
                                         const char* info, StopFn&& stop) {
    AcquireExclusive();
    if (!slot) {
        ReleaseExclusive();
        return true;
    }
    // No thread can copy the slot while the exclusive lock is held, but weak references handed out
    // earlier can still be locked, so the count is a snapshot.
    if (!CheckForComponentUseCount(slot.use_count(), expected, m_refusalCounts[index], name)) {
        ReleaseExclusive();
        return false;
    }
    VEYRA_TRACE(eLogInfo, "%s", info);
    // From here on the getters return an empty reference, while this local pointer keeps the
    // component alive for its stop call.
    std::shared_ptr<T> kept = std::move(slot);
    ReleaseExclusive();
    // Runs without the component lock, so threads that need the coordinator's slots are not held
    // up by a slow stop. If the check passed only because of repeated refusals, other holders keep
    // the object alive after it has been stopped.
    stop(*kept);
    return true;
}

// First hides the coordinator from other threads, then quiets the sources of background work, and
// only then empties the slots one by one. It returns no error: a slot that still refuses after its
// attempts is left as it is and the next one follows.
void ComponentCoordinator::TerminateComponents() {
    std::unique_lock lifecycle(m_lifecycleMutex);
    s_terminating.store(true, std::memory_order_release);
    // The flag changes what FindComponent returns, so cached lookups have to be told as well.
    NoteComponentsChanged();
    // The terminations below still use the coordinator; TerminateVeyrConnectionManager, for one,
    // calls FindComponent, which would come back empty on this thread without the flag.
    detail::t_isTerminatingThread = true;
    VEYRA_TRACE(eLogInfo, "Terminating Components");

    // The pool, the scheduler and the tunnel monitors are stopped before any slot is checked,
    // because work running there could hold components and keep their use counts up. The pool
    // needs no null check: the constructor creates it in every configuration.
    m_pGlobalThreadPool->Stop();
    // The reference lives only as long as this if statement, so it no longer counts when
    // TerminateScheduler compares the use count with 1.
    if (const auto scheduler = GetScheduler().lock(); scheduler && scheduler->GetState() == util::AutoMonitor::eRunning)
        scheduler->Stop();
    if (const auto manager = GetVeyrConnectionManager().lock()) manager->StopTunnelMonitors();

    // The exact reverse of the start order, with the interceptor last because other components
    // depend on it. The packet-capture writer comes first although no start step creates it, since
    // it can be switched on while the agent runs.
    static constexpr bool (ComponentCoordinator::*kTerminations[])() = {
        &ComponentCoordinator::TerminatePCAPWriter,
        &ComponentCoordinator::TerminateACComm_dsk,
        &ComponentCoordinator::TerminateProxyComm_dsk,
        &ComponentCoordinator::TerminateVeyrConnectionManager,
        &ComponentCoordinator::TerminateQaaComm_dsk,
        &ComponentCoordinator::TerminateTolkComm,
        &ComponentCoordinator::TerminateBypassComponent,
        &ComponentCoordinator::TerminateClientAuthData,
        &ComponentCoordinator::TerminateIdentityCache_dsk,
        &ComponentCoordinator::TerminateCDQComponent,
        &ComponentCoordinator::TerminateRTStats,
        &ComponentCoordinator::TerminateScheduler,
        &ComponentCoordinator::TerminateConsoleUserSignaler_dsk,
        &ComponentCoordinator::TerminateUIComm_dsk,
        &ComponentCoordinator::TerminateInterceptorComm,
    };
    for (const auto terminate : kTerminations) {
        // Ten attempts fit the limit in CheckForComponentUseCount: with a fresh count, nine
        // refusals cost nine waits of 500 ms, 4.5 seconds in all, and the tenth attempt goes
        // through even if the component is still shared.
        for (int attempt = 0; attempt < 10; ++attempt) {
            if ((this->*terminate)()) break;
            Sleep(std::chrono::milliseconds(500));
        }
    }
    // s_terminating stays set, so from here this thread is refused by GetInstance like the others
    // until the next initialization.
    detail::t_isTerminatingThread = false;
    VEYRA_TRACE(eLogInfo, "All components terminated");
}

// There is nothing to stop; releasing the slot's hold is the whole termination. The same goes for
// the other slots that pass an empty function.
bool ComponentCoordinator::TerminateACComm_dsk() {
    return TerminateSlot(m_pACComm, eACCommSlot, 1, "m_pACComm", "Terminating ACComm", [](IACComm_dsk&) {});
}

bool ComponentCoordinator::TerminateProxyComm_dsk() {
    return TerminateSlot(m_pProxyComm, eProxyCommSlot, 1, "m_pProxyComm", "Terminating ProxyComm",
                         [](ProxyComm_dsk& proxy) { proxy.Stop(true); });
}

bool ComponentCoordinator::TerminateVeyrConnectionManager() {
    // The lookup's reference ends with this if statement; if it lived on, the use count would be
    // at least 2 and the check against 1 below would refuse. The collector is stopped again on
    // each retry.
    if (const auto manager = FindComponent(&ComponentCoordinator::GetVeyrConnectionManager))
        manager->StopProxyInfoCollector();
    return TerminateSlot(m_pVeyrConnectionManager, eConnectionManagerSlot, 1, "m_pVeyrConnectionManager",
                         "Terminating VeyrConnectionManager",
                         [](IVeyrConnectionManager& manager) { (void)manager.Stop(); });
}

bool ComponentCoordinator::TerminateQaaComm_dsk() {
    return TerminateSlot(m_pQaaComm, eQaaCommSlot, 1, "m_pQaaComm", "Terminating QaaComm", [](IQaaComm_dsk&) {});
}

bool ComponentCoordinator::TerminateTolkComm() {
    return TerminateSlot(m_pTolkCommComponent, eTolkCommSlot, 1, "m_pTolkCommComponent", "Terminating TolkComm",
                         [](ITolkComm& tolk) { tolk.Shutdown(); });
}

bool ComponentCoordinator::TerminateBypassComponent() {
    return TerminateSlot(m_pBypassComponent, eBypassSlot, 1, "m_pBypassComponent", "Terminating BypassComponent",
                         [](IBypassComponent& bypass) { bypass.Stop(); });
}

bool ComponentCoordinator::TerminateClientAuthData() {
    return TerminateSlot(m_pClientAuthData, eClientAuthDataSlot, 1, "m_pClientAuthData", "Terminating ClientAuthData",
                         [](config::IClientAuthData&) {});
}

bool ComponentCoordinator::TerminateIdentityCache_dsk() {
    return TerminateSlot(m_pIdentityCache, eIdentityCacheSlot, 1, "m_pIdentityCache", "Terminating IdentityCache",
                         [](IdentityCache_dsk&) {});
}

bool ComponentCoordinator::TerminateCDQComponent() {
    return TerminateSlot(m_pCDQComponent, eCDQSlot, 1, "m_pCDQComponent", "Terminating CDQComponent",
                         [](ICDQComponent&) {});
}

// Two holds are expected, the slot's and the factory's process-wide one.
bool ComponentCoordinator::TerminateRTStats() {
    const bool done = TerminateSlot(m_pRTStatsComponent, eRTStatsSlot, 2, "m_pRTStatsComponent", "Terminating RTStats",
                                    [](IRTStatsComponent& stats) { stats.Stop(); });
    // The factory lets go only after the slot has been emptied; on a refusal it keeps its hold for
    // the next attempt. An empty slot also counts as done, so this runs even when statistics were
    // disabled.
    if (done) m_environment.factory->ResetRTStatsComponent();
    return done;
}

// Passes no stop call because TerminateComponents has already stopped a running scheduler before
// the slots are emptied.
bool ComponentCoordinator::TerminateScheduler() {
    return TerminateSlot(m_pSchedulerComponent, eSchedulerSlot, 1, "m_pSchedulerComponent", "Terminating Scheduler",
                         [](util::Scheduler&) {});
}

// Follows the pattern of TerminateRTStats: up to two holds are accepted, and the factory's is
// released once the slot is empty.
bool ComponentCoordinator::TerminateConsoleUserSignaler_dsk() {
    const bool done = TerminateSlot(m_pConsoleUserSignaler, eConsoleUserSignalerSlot, 2, "m_pConsoleUserSignaler",
                                    "Terminating ConsoleUserSignaler",
                                    [](util::ConsoleUserInfoSignaler_dsk& signaler) { signaler.Stop(); });
    if (done) m_environment.factory->ReleaseConsoleUserSignaler();
    return done;
}

bool ComponentCoordinator::TerminateUIComm_dsk() {
    return TerminateSlot(m_pUIComm, eUICommSlot, 1, "m_pUIComm", "Terminating UIComm", [](UIComm_dsk&) {});
}

// Does by hand what TerminateSlot does, but in another order: Stop runs while the exclusive lock
// is held and the slot is still filled. Up to three holds are accepted here, so the object may
// outlive this call.
bool ComponentCoordinator::TerminateInterceptorComm() {
    AcquireExclusive();
    if (!m_pInterceptorComm) {
        ReleaseExclusive();
        return true;
    }
    if (!CheckForComponentUseCount(m_pInterceptorComm.use_count(), 3, m_refusalCounts[eInterceptorCommSlot],
                                   "m_pInterceptorComm")) {
        ReleaseExclusive();
        return false;
    }
    VEYRA_TRACE(eLogInfo, "Terminating InterceptorComm");
    // Other threads that ask for any component wait until Stop returns. A call back into the
    // getters on this same thread does not block, since the lock is recursive per thread.
    m_pInterceptorComm->Stop();
    // The local pointer outlasts the ReleaseExclusive call, so if this is the last hold, the
    // destructor runs after the lock has been given up.
    std::shared_ptr<InterceptorComm> kept = std::move(m_pInterceptorComm);
    ReleaseExclusive();
    return true;
}

}  // namespace veyra
