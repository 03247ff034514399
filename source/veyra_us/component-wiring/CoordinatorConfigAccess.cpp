/*
 * Gives access to configuration values and change events through a coordinator source, a function
 * called again for each operation. The source is either the process-wide instance or one fixed
 * coordinator. Without a coordinator, reads return the caller's default, writes report false and
 * subscriptions are skipped.
 */
#include "veyra_us/component-wiring/CoordinatorConfigAccess.h"

#include <utility>

#include "config/ConfigCoordinator.h"

namespace veyra::wiring {

CoordinatorSource ProcessCoordinator() {
    // Nothing is cached: the instance is requested on each call of the returned function.
    return [] { return config::ConfigCoordinator::GetInstance(true); };
}

CoordinatorSource FixedCoordinator(std::shared_ptr<config::ConfigCoordinator> coordinator) {
    // The closure shares ownership, so the coordinator lives as long as any copy of the source.
    return [coordinator = std::move(coordinator)] { return coordinator; };
}

CoordinatorConfigAccess::CoordinatorConfigAccess(CoordinatorSource coordinator)
    : m_coordinator(std::move(coordinator)) {}

std::string CoordinatorConfigAccess::GetConfigValue(const std::string& key, const std::string& defaultValue) {
    const auto coordinator = m_coordinator();
    return coordinator ? coordinator->GetConfig(key, defaultValue) : defaultValue;
}

bool CoordinatorConfigAccess::GetBoolConfig(const std::string& key, bool defaultValue) {
    const auto coordinator = m_coordinator();
    // The bool default selects the coordinator's bool reading of the key instead of the string
    // one.
    return coordinator ? coordinator->GetConfig(key, defaultValue) : defaultValue;
}

bool CoordinatorConfigAccess::RemoveConfig(const std::string& key) {
    const auto coordinator = m_coordinator();
    return coordinator && coordinator->RemoveConfig(key);
}

bool CoordinatorConfigAccess::SetConfig(const std::string& key, const std::string& value) {
    const auto coordinator = m_coordinator();
    return coordinator && coordinator->SetConfig(key, value);
}

bool CoordinatorConfigAccess::WriteStateDump() {
    const auto coordinator = m_coordinator();
    if (!coordinator) return false;
    coordinator->WriteToObufscatedFile();
    // True says that a coordinator was there to ask, not that the file was written.
    return true;
}

CoordinatorConfigEvents::CoordinatorConfigEvents(CoordinatorSource coordinator)
    : m_coordinator(std::move(coordinator)) {}

namespace {

// The handler's type selects the matching Subscribe. A handler that has already gone is skipped
// without notice, and the subscription result is dropped, so callers do not learn whether they are
// connected.
template <typename Handler>
void Connect(const CoordinatorSource& source, const std::weak_ptr<Handler>& handler) {
    const auto coordinator = source();
    const auto target = handler.lock();
    if (coordinator && target) (void)coordinator->Subscribe(target);
}

}  // namespace

void CoordinatorConfigEvents::ConnectForwardPorts(std::weak_ptr<config::ForwardPortHandler> handler) {
    Connect(m_coordinator, handler);
}

void CoordinatorConfigEvents::ConnectCSSettings(std::weak_ptr<config::CSSettingsHandler> handler) {
    Connect(m_coordinator, handler);
}

void CoordinatorConfigEvents::ConnectSettingsUsedByUI(std::weak_ptr<config::SettingsUsedByUIHandler> handler) {
    Connect(m_coordinator, handler);
}

std::vector<std::string> CoordinatorConfigEvents::GetDisableReasonsList() {
    const auto coordinator = m_coordinator();
    return coordinator ? coordinator->GetDisableReasonsList() : std::vector<std::string>{};
}

}  // namespace veyra::wiring
