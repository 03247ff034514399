// The speed-test tool as a program of its own, for the tests that run it as a process.
#include "speedtest_us_dsk/SpeedTestCommand.h"

int main(int argc, char** argv) { return veyra::speedtest::RunSpeedTestCommand(argc, argv); }
