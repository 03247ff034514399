#pragma once
// The connection manager's forced update on the agent updater: the image announced in
// "latestVeyraUrl" is downloaded with its signature, then checked and started by an updater that
// has no user (nothing is published to a user). Both steps block the caller.

#include <memory>

#include "veyra_us/connection-manager/ConnectionManagerEnvironment.h"
#include "veyra_us/updater/AgentUpdaterEnvironment.h"

namespace veyra::wiring {

// environment: the updater's surroundings (empty members: the process's own).
std::shared_ptr<ForcedUpdater> CreateServiceForcedUpdater(AgentUpdaterEnvironment environment = {});

}  // namespace veyra::wiring
