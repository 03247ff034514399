#pragma once
// Where the adapters find the configuration coordinator: a fixed one (tests), or the process-wide
// one at the moment of each call (the service, whose coordinator is made once the diagnostic log
// exists).

#include <functional>
#include <memory>

namespace veyra::config {
class ConfigCoordinator;
}

namespace veyra::wiring {

using CoordinatorSource = std::function<std::shared_ptr<config::ConfigCoordinator>()>;

// The process-wide coordinator, writing its lines to the diagnostic log.
CoordinatorSource ProcessCoordinator();
// Always the given coordinator.
CoordinatorSource FixedCoordinator(std::shared_ptr<config::ConfigCoordinator> coordinator);

}  // namespace veyra::wiring
