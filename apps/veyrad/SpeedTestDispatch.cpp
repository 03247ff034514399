// The one place where veyrad hands its command line to the speed-test tool.
#include "SpeedTestDispatch.h"

#include "speedtest_us_dsk/SpeedTestCommand.h"

namespace veyra::launcher {

int DispatchSpeedTest(int argc, char** argv) { return veyra::speedtest::RunSpeedTestCommand(argc, argv); }

}  // namespace veyra::launcher
