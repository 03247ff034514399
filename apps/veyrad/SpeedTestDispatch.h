#pragma once
// The speed-test tool as veyrad starts it ("veyrad --speedtest ...", any user).

namespace veyra::launcher {

// Runs the speed-test tool with the unchanged command line; its result is the process's.
int DispatchSpeedTest(int argc, char** argv);

}  // namespace veyra::launcher
