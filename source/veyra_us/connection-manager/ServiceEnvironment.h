#pragma once
// The parts of the connection manager's environment that the service takes from the process itself:
// configuration through the configuration coordinator, the diagnostic log, the clocks, the logged-on
// users and the global thread pool. The program adds the tunnels, the lookup client, the identity
// cache, the other components and (once it exists) the updater.

#include <memory>

#include "veyra_us/connection-manager/ConnectionManagerEnvironment.h"

namespace veyra::util {
class ThreadPool;
}

namespace veyra {

// Settings from the process-wide configuration coordinator (defaults while it does not exist).
std::shared_ptr<ConnectionSettings> CreateConfigConnectionSettings();
// The process-wide diagnostic log; lines are dropped while it does not exist.
std::shared_ptr<ConnectionDiagnostics> CreateDiagnosticLogSink();
// The system and steady clocks; Sleep really sleeps.
std::shared_ptr<ConnectionClock> CreateSystemConnectionClock();

// Subscribes a manager to the configuration coordinator's connect list and to an outbound-address
// signaler for `lookupHost` (empty: "dpOverride") that it starts; the console-user signal is the
// program's to add.
std::function<std::function<void()>(const std::shared_ptr<VeyrConnectionManager>&)> MakeServiceSubscriptions(
    std::shared_ptr<util::ThreadPool> pool, std::string lookupHost);

// An environment with the members above, the login sessions' users and `pool` for posted work.
ConnectionManagerEnvironment MakeServiceEnvironment(std::shared_ptr<util::ThreadPool> pool);

}  // namespace veyra
