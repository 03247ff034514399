// The manual tells each transport's receive pauses as the tunnel takes them: how long one pause
// is, how many may follow one another, and so how long a busy burst's first packets are held.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "veyra_us/openvpn-comm/TunnelIo.h"

namespace veyra::openvpn::receive_pauses_manual {
namespace {

std::string Times(int count) {
    switch (count) {
        case 1:
            return "once";
        case 2:
            return "twice";
        case 3:
            return "three times";
        case 4:
            return "four times";
        default:
            return std::to_string(count) + " times";
    }
}

std::string Micros(std::chrono::microseconds duration) { return std::to_string(duration.count()) + " µs"; }

TEST(ReceivePausesManualTest, TheManualGivesEachTransportsPausesAndLongestHold) {
    std::ifstream in(VEYRA_SOURCE_DIR "/README.md");
    ASSERT_TRUE(in) << "README.md not found";
    std::ostringstream read;
    read << in.rdbuf();
    // Lines joined: the manual's wrapping is not what is checked.
    std::string manual = read.str();
    std::replace(manual.begin(), manual.end(), '\n', ' ');

    const std::string stream = "a TCP tunnel pauses " + Micros(TunnelIo::kBusyPause) + " at most " +
                               Times(TunnelIo::kBusyPauses) + " (holding a burst's first packets at most " +
                               Micros(TunnelIo::kBusyPause * TunnelIo::kBusyPauses);
    const std::string datagrams = "a UDP tunnel " + Micros(TunnelIo::kBusyDatagramPause) + " at most " +
                                  Times(TunnelIo::kBusyDatagramPauses) + " (at most " +
                                  Micros(TunnelIo::kBusyDatagramPause * TunnelIo::kBusyDatagramPauses) + ")";
    EXPECT_NE(manual.find(stream), std::string::npos) << stream;
    EXPECT_NE(manual.find(datagrams), std::string::npos) << datagrams;
}

}  // namespace
}  // namespace veyra::openvpn::receive_pauses_manual
