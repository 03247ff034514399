#pragma once
// The registry through which the agent core's components are created, found and destroyed. It owns one
// slot per component, the core's three thread pools and the locks that make handing out components
// safe while other threads create or terminate them. The orchestrator is the one coordinator.
//
// A caller finds a component at the moment of use: hold GetInstanceMutex() shared, call GetInstance(),
// copy the weak reference from the getter, release the mutex and lock the weak reference for one call.

#include <array>
#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "veyra_us/orchestrator/OrchestratorEnvironment.h"

namespace veyra {

namespace util {
class ThreadPool;
class ConsoleUserInfoSignaler_dsk;
template <typename Unit>
class SchedulerT;
using Scheduler = SchedulerT<std::chrono::milliseconds>;
namespace pcap {
class Writer;
}
namespace har {
class Writer;
}
}  // namespace util

namespace config {
class IClientAuthData;
}

class InterceptorComm;
class UIComm_dsk;
class IRTStatsComponent;
class ICDQComponent;
class IdentityCache_dsk;
class ITolkComm;
class IBypassComponent;
class IVeyrConnectionManager;
class ProxyComm_dsk;
class IACComm_dsk;
class IQaaComm_dsk;
class UICommDelegate;
class VeyrConnectionManagerDelegate;

class ComponentCoordinator {
public:
    virtual UICommDelegate* GetUICommDelegate() = 0;
    virtual VeyrConnectionManagerDelegate* GetVeyrConnectionManagerDelegate() = 0;

    ComponentCoordinator(const ComponentCoordinator&) = delete;
    ComponentCoordinator& operator=(const ComponentCoordinator&) = delete;

    // The process-wide instance mutex: held shared by every caller of GetInstance while it uses the
    // result, exclusively only when the orchestrator singleton is released.
    static std::shared_mutex& GetInstanceMutex();
    // The coordinator (the orchestrator, created on first use), or null while components are being
    // terminated on another thread and after termination. Takes no lock and allocates nothing once
    // the orchestrator exists.
    static ComponentCoordinator* GetInstance();

    // Weak references to the components; empty when the slot is empty. They allocate nothing.
    std::weak_ptr<InterceptorComm> GetInterceptorComm();
    std::weak_ptr<UIComm_dsk> GetUIComm();
    std::weak_ptr<util::ConsoleUserInfoSignaler_dsk> GetConsoleUserSignaler();
    std::weak_ptr<util::pcap::Writer> GetPCAPWriter();
    std::weak_ptr<util::Scheduler> GetScheduler();
    std::weak_ptr<IRTStatsComponent> GetRTStatsComponent();
    std::weak_ptr<ICDQComponent> GetCDQComponent();
    std::weak_ptr<IdentityCache_dsk> GetIdentityCache();
    std::weak_ptr<config::IClientAuthData> GetClientAuthData();
    std::weak_ptr<ITolkComm> GetTolkComm();
    std::weak_ptr<IBypassComponent> GetBypassComponent();
    std::weak_ptr<IVeyrConnectionManager> GetVeyrConnectionManager();
    std::weak_ptr<ProxyComm_dsk> GetProxyComm();
    std::weak_ptr<util::har::Writer> GetHARWriter();
    std::weak_ptr<IACComm_dsk> GetACComm();
    std::weak_ptr<IQaaComm_dsk> GetQaaComm();

    // The pools: "GlobalThreadPool" (10 threads), "OutboundCmdThreadPool" and "InboundCmdThreadPool"
    // (1 thread each, commands in the order sent); the command pools are null where the program's
    // command channel runs the command threads (OrchestratorEnvironment::commandThreadsInChannel).
    const std::shared_ptr<util::ThreadPool>& GlobalThreadPool() const { return m_pGlobalThreadPool; }
    const std::shared_ptr<util::ThreadPool>& OutboundCmdThreadPool() const { return m_pOutboundCmdThreadPool; }
    const std::shared_ptr<util::ThreadPool>& InboundCmdThreadPool() const { return m_pInboundCmdThreadPool; }

    // Creates and starts the components in their fixed order; the first failure ends the chain with
    // its error (what was created stays for TerminateComponents).
    [[nodiscard]] boost::system::error_code InitializeComponents(std::shared_ptr<InterceptorComm> interceptorComm);
    // Stops and releases the components in the reverse order, waiting for threads that still hold one.
    void TerminateComponents();

    // The packet-capture and HAR writers, switched while the agent runs.
    [[nodiscard]] boost::system::error_code InitPCAPWriter();
    [[nodiscard]] boost::system::error_code InitHARWriter();
    bool TerminatePCAPWriter();
    bool TerminateHARWriter();

    // True when the component may be terminated: its use count is within the expected number, or it
    // has been refused often enough (refusal count above 9).
    static bool CheckForComponentUseCount(long useCount, long expected, uint32_t& refusalCount, const char* name);

    // Holds of the component lock, recursive per thread.
    void AcquireExclusive();
    void ReleaseExclusive();
    void AcquireShared();
    void ReleaseShared();

    const OrchestratorEnvironment& Environment() const { return m_environment; }

protected:
    explicit ComponentCoordinator(OrchestratorEnvironment environment);
    // Releases the pools (inbound, outbound, global), then the slots from the last to the first.
    ~ComponentCoordinator();

    // Settings through the configuration access; defaults without one.
    std::string GetSetting(const char* key, const std::string& defaultValue) const;
    bool GetBoolSetting(const char* key, bool defaultValue) const;
    bool RemoveSetting(const char* key) const;
    void Sleep(std::chrono::milliseconds duration) const;

private:
    enum Slot : int {
        eInterceptorCommSlot,
        eUICommSlot,
        eConsoleUserSignalerSlot,
        ePCAPWriterSlot,
        eSchedulerSlot,
        eRTStatsSlot,
        eCDQSlot,
        eIdentityCacheSlot,
        eClientAuthDataSlot,
        eTolkCommSlot,
        eBypassSlot,
        eConnectionManagerSlot,
        eProxyCommSlot,
        eHARWriterSlot,
        eACCommSlot,
        eQaaCommSlot,
        eSlotCount,
    };

    template <typename T>
    std::weak_ptr<T> Get(const std::shared_ptr<T>& slot);
    template <typename T, typename StopFn>
    bool TerminateSlot(std::shared_ptr<T>& slot, Slot index, long expected, const char* name, const char* info,
                       StopFn&& stop);

    boost::system::error_code InitInterceptorComm(std::shared_ptr<InterceptorComm> interceptorComm);
    boost::system::error_code InitUIComm_dsk();
    boost::system::error_code InitConsoleUserSignaler_dsk();
    boost::system::error_code InitScheduler();
    boost::system::error_code InitRTStats();
    boost::system::error_code InitCDQComponent();
    boost::system::error_code InitIdentityCache_dsk();
    boost::system::error_code InitClientAuthData();
    boost::system::error_code InitBypassComponent();
    boost::system::error_code InitTolkComm();
    boost::system::error_code InitQaaComm_dsk();
    boost::system::error_code InitVeyrConnectionManager();
    boost::system::error_code InitProxyComm_dsk();
    boost::system::error_code InitACComm_dsk();

    bool TerminateACComm_dsk();
    bool TerminateProxyComm_dsk();
    bool TerminateVeyrConnectionManager();
    bool TerminateQaaComm_dsk();
    bool TerminateTolkComm();
    bool TerminateBypassComponent();
    bool TerminateClientAuthData();
    bool TerminateIdentityCache_dsk();
    bool TerminateCDQComponent();
    bool TerminateRTStats();
    bool TerminateScheduler();
    bool TerminateConsoleUserSignaler_dsk();
    bool TerminateUIComm_dsk();
    bool TerminateInterceptorComm();

    // Whether the capture file path may be written: inside the data directory, in a folder owned by
    // this process's user and writable by nobody else. Writes a diagnostic line when it refuses.
    bool IsCapturePathAllowed(const std::string& path) const;

    std::shared_mutex m_componentMutex;
    std::shared_mutex m_lifecycleMutex;

    std::shared_ptr<InterceptorComm> m_pInterceptorComm;
    std::shared_ptr<UIComm_dsk> m_pUIComm;
    std::shared_ptr<util::ConsoleUserInfoSignaler_dsk> m_pConsoleUserSignaler;
    std::shared_ptr<util::pcap::Writer> m_pPCAPWriter;
    std::shared_ptr<util::Scheduler> m_pSchedulerComponent;
    std::shared_ptr<IRTStatsComponent> m_pRTStatsComponent;
    std::shared_ptr<ICDQComponent> m_pCDQComponent;
    std::shared_ptr<IdentityCache_dsk> m_pIdentityCache;
    std::shared_ptr<config::IClientAuthData> m_pClientAuthData;
    std::shared_ptr<ITolkComm> m_pTolkCommComponent;
    std::shared_ptr<IBypassComponent> m_pBypassComponent;
    std::shared_ptr<IVeyrConnectionManager> m_pVeyrConnectionManager;
    std::shared_ptr<ProxyComm_dsk> m_pProxyComm;
    std::shared_ptr<util::har::Writer> m_pHARWriter;
    std::shared_ptr<IACComm_dsk> m_pACComm;
    std::shared_ptr<IQaaComm_dsk> m_pQaaComm;

    std::shared_ptr<util::ThreadPool> m_pGlobalThreadPool;
    std::shared_ptr<util::ThreadPool> m_pOutboundCmdThreadPool;
    std::shared_ptr<util::ThreadPool> m_pInboundCmdThreadPool;

    // Refusals per slot, starting at 1; touched only under the exclusive component lock.
    std::array<uint32_t, eSlotCount> m_refusalCounts;

    OrchestratorEnvironment m_environment;

    friend class ComponentCoordinatorTestAccess;

public:
    // Changes whenever what FindComponent finds may have changed: a slot was stored or released, an
    // instance was made or released, termination began or ended. What a thread found at one value
    // is still what it would find while the value stays.
    static uint64_t ComponentsGeneration() noexcept { return s_componentsGeneration.load(std::memory_order_acquire); }

protected:
    static void NoteComponentsChanged() noexcept { s_componentsGeneration.fetch_add(1, std::memory_order_acq_rel); }

    // Set when termination begins, cleared when an initialisation begins.
    static std::atomic<bool> s_terminating;
    static std::atomic<uint64_t> s_componentsGeneration;
};

// Steps 1 to 4 of the access sequence for the two most used components. Nothing on this platform
// calls FindVeyrConnectionManager; it stays beside GetInterceptorComm as part of the interface.
std::weak_ptr<IVeyrConnectionManager> FindVeyrConnectionManager();
std::weak_ptr<InterceptorComm> GetInterceptorComm();

// The whole access sequence: the component, or empty when it is not available.
template <typename T>
std::shared_ptr<T> FindComponent(std::weak_ptr<T> (ComponentCoordinator::*getter)()) {
    std::weak_ptr<T> weak;
    {
        std::shared_lock lock(ComponentCoordinator::GetInstanceMutex());
        if (ComponentCoordinator* coordinator = ComponentCoordinator::GetInstance()) weak = (coordinator->*getter)();
    }
    return weak.lock();
}

}  // namespace veyra
