#pragma once
// The agent service from its start to its end: creates the diagnostic log, reads EnableTrace, creates
// and starts the orchestrator with the interceptor comm, runs it, stops it and releases it.

#include <functional>
#include <memory>
#include <string>

#include "veyra_us/orchestrator/OrchestratorEnvironment.h"

namespace veyra {

class InterceptorComm;

struct ServiceOptions {
    // The orchestrator's wiring; an empty data directory means the agent's own (under VEYRA_ROOT).
    OrchestratorEnvironment environment;
    // Makes the core side of the command channel.
    std::function<std::shared_ptr<InterceptorComm>()> createInterceptorComm;
    // Told about a failed start (a successful one is reported by the orchestrator's start).
    std::function<void(bool started)> reportStart;
    // Problems the operator must see even without any log (standard error when empty).
    std::function<void(const std::string& text)> reportError;
};

// Runs the service on the calling thread until it has stopped. Returns the process exit code: 0 after
// a clean stop, 1 when the service could not start.
int StartService(const ServiceOptions& options);

// Stops the running service; the thread in StartService then finishes it.
void StopService();

}  // namespace veyra
