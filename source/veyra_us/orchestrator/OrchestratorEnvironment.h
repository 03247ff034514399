#pragma once
// What the orchestrator is wired with: the component factory, the configuration access and the few
// process facts it needs. Each program sets it once before the orchestrator is created.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veyra {

class AgentUpdaterComponent_dsk;
class ComponentFactory;
class ConfigAccess;

struct OrchestratorEnvironment {
    std::shared_ptr<ComponentFactory> factory;
    // Configuration values; every reader gets its default when this is empty.
    std::shared_ptr<ConfigAccess> config;
    // Pauses the calling thread (the termination retries and the stop's pause); a real sleep when empty.
    std::function<void(std::chrono::milliseconds)> sleep;
    // The system clock (reconnect throttle); the real one when empty.
    std::function<std::chrono::system_clock::time_point()> now;
    // The agent's data directory (capture files must lie in it, the routing log is written to it).
    std::string dataDirectory;
    // Folders searched for crash reports of the agent's programs.
    std::vector<std::string> crashReportDirectories;
    // Makes the agent updater for the user who asked for an update (empty for a forced update); no
    // updater can be made when empty.
    std::function<std::shared_ptr<AgentUpdaterComponent_dsk>(const std::string& user)> createUpdater;
    // The program's command channel runs the core's two command threads (one per direction, commands
    // in the order sent): the coordinator then makes no command pools of its own.
    bool commandThreadsInChannel = false;
};

}  // namespace veyra
