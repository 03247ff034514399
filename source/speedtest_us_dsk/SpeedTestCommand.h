#pragma once
// The speed-test tool: measures download speed through and around the agent's tunnel, prints a
// report and stores its results. The launcher hands it the whole argument vector when its first
// argument is "--speedtest".

namespace veyra::speedtest {

// Runs the tool and returns the process exit code. Does not install signal handlers.
int SpeedtestMain(int argc, char** argv);

// The process entry: SpeedtestMain with SIGINT, SIGTERM and SIGHUP handled (the test is unwound,
// the agent's bypass switched off, and the process then ends by the same signal).
int RunSpeedTestCommand(int argc, char** argv);

}  // namespace veyra::speedtest
