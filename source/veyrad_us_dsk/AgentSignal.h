#pragma once
// Finding the running agent service and signalling it: only the service's main process as systemd
// knows it, or the process named by the agent's pid file, and only when that process is the agent's
// program run by root. Never a process found by its name alone.

#include <sys/types.h>

#include <string>

namespace veyra::launcher {

struct AgentSignalOptions {
    // The agent's systemd unit; asked only where systemd runs the system.
    std::string unitName = "veyra-sysext.service";
    std::string systemctl = "/usr/bin/systemctl";
    // The pid file the agent writes (under VEYRA_ROOT); the place used without systemd.
    std::string pidFile;
    // The agent's program name, as /proc/<pid>/exe ends.
    std::string programName = "veyra-sysext";
};

// The main pid systemd reports for the unit (systemctl's "MainPID"), 0 when it reports none.
pid_t MainPidFromSystemd(const AgentSignalOptions& options);

// The agent's pid, or 0 when it does not run (or its pid cannot be trusted).
pid_t FindAgentProcess(const AgentSignalOptions& options);

// Sends the signal to the agent: 0 when it was sent, 1 when no agent runs, else the errno.
int SignalAgentService(int signal, const AgentSignalOptions& options);
int SignalAgentService(int signal);

}  // namespace veyra::launcher
