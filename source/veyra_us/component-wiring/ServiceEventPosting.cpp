/*
 * Gives the statistics component its ways to a tunnel, the scheduler and the thread pool, and
 * passes requests for event posts on to it. The ports are functions that ask the coordinator on
 * each call, so they can be set before those components exist and yield null while one is missing.
 * The requests do nothing without a statistics component.
 */
#include "veyra_us/component-wiring/ServiceEventPosting.h"

#include <memory>
#include <string>
#include <utility>

#include "util/threading_us/Scheduler.h"
#include "util/threading_us/ThreadPool.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/rtstats/IRTStatsComponent.h"

namespace veyra::wiring {
namespace {

// The connection manager's tunnel, held weakly: a run never keeps a released tunnel alive.
class ManagerTunnel final : public EventPostingTunnel {
public:
    explicit ManagerTunnel(std::weak_ptr<ConnectionTunnel> tunnel) : m_tunnel(std::move(tunnel)) {}
    bool IsConnected() const override {
        // Each method locks the tunnel for its own call only, so answers can differ within one
        // run: IsConnected may say true and GetTunnelId then give 0 because the tunnel was
        // released in between.
        const auto tunnel = m_tunnel.lock();
        return tunnel && tunnel->IsConnected();
    }
    uint32_t GetTunnelId() const override {
        const auto tunnel = m_tunnel.lock();
        return tunnel ? tunnel->GetTunnelId() : 0;
    }
    std::string GetSignedOnUser() const override {
        const auto tunnel = m_tunnel.lock();
        return tunnel && tunnel->GetUser() ? tunnel->GetSignOnUserName() : std::string();
    }
    EventPostResult PostReportableEvents(const std::string& document) override {
        const auto tunnel = m_tunnel.lock();
        // A released tunnel counts as a refused post, so the caller gets a result and not an
        // exception.
        return tunnel ? tunnel->PostReportableEvents(document) : EventPostResult::refused;
    }

private:
    std::weak_ptr<ConnectionTunnel> m_tunnel;
};

std::shared_ptr<IRTStatsComponent> Statistics() { return FindComponent(&ComponentCoordinator::GetRTStatsComponent); }

}  // namespace

EventPostingPorts MakeServiceEventPostingPorts() {
    EventPostingPorts ports;
    ports.tunnel = []() -> std::shared_ptr<EventPostingTunnel> {
        const auto manager = std::dynamic_pointer_cast<VeyrConnectionManager>(
            FindComponent(&ComponentCoordinator::GetVeyrConnectionManager));
        if (!manager) return nullptr;
        std::weak_ptr<ConnectionTunnel> tunnel = manager->GetTunnelForPostingEvents();
        // Spares the caller a wrapper around a tunnel already gone; one released after this check
        // is caught by the wrapper's own locking.
        if (tunnel.expired()) return nullptr;
        return std::make_shared<ManagerTunnel>(std::move(tunnel));
    };
    ports.scheduler = [] { return FindComponent(&ComponentCoordinator::GetScheduler); };
    ports.pool = []() -> std::shared_ptr<util::ThreadPool> {
        // The lock must cover both the fetch of the raw coordinator pointer and its use. The
        // shared pointer to the pool is made before the lock is released and stays valid after it.
        std::shared_lock lock(ComponentCoordinator::GetInstanceMutex());
        ComponentCoordinator* coordinator = ComponentCoordinator::GetInstance();
        return coordinator ? coordinator->GlobalThreadPool() : nullptr;
    };
    return ports;
}

void RequestEventPost(bool immediately) {
    const auto statistics = Statistics();
    if (!statistics) return;
    if (immediately)
        statistics->TryToPostReportableEvents(true);
    else
        statistics->ScheduleReportableEventsPost();
}

void ReviewThroughputEventFrequency() {
    if (const auto statistics = Statistics()) statistics->ReviewThroughputEventFrequency();
}

}  // namespace veyra::wiring
