// The packet tunnel's device follows the smallest MTU of the connected tunnels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veyra_us/component-wiring/TunnelMtuFollower.h"

namespace veyra::wiring {
namespace {

// Takes one TunnelMtuFollower through a table of tunnels coming up and going down, comparing after
// each row everything its callback has sent. The rows build on each other, so their order matters.
TEST(TunnelMtuFollowerTest, SendsEveryChangeOfTheSmallestMtuOfTheConnectedTunnels) {
    std::vector<uint16_t> sent;
    TunnelMtuFollower follower([&](uint16_t mtu) { sent.push_back(mtu); });
    // When tunnel 2 (1300) goes, 1443 and 1441 remain and 1441 is sent. An MTU of 0 sets no limit,
    // so once only tunnel 4 is left nothing is sent, and tunnel 5 at 1441 equals the last value
    // sent.
    const struct {
        const char* step;
        bool up;
        uint32_t tunnel;
        uint16_t mtu;
        std::vector<uint16_t> sent;  // everything sent so far
    } steps[] = {
        {"first tunnel", true, 1, 1443, {1443}},
        {"a smaller one", true, 2, 1300, {1443, 1300}},
        {"a larger one changes nothing", true, 3, 1441, {1443, 1300}},
        {"the same again changes nothing", true, 2, 1300, {1443, 1300}},
        {"the smallest goes", false, 2, 0, {1443, 1300, 1441}},
        {"an unknown tunnel goes", false, 9, 0, {1443, 1300, 1441}},
        {"a tunnel without a limit", true, 4, 0, {1443, 1300, 1441}},
        {"a tunnel renegotiated a smaller one", true, 1, 1400, {1443, 1300, 1441, 1400}},
        {"all go: the device keeps its MTU", false, 1, 0, {1443, 1300, 1441, 1400, 1441}},
        {"", false, 3, 0, {1443, 1300, 1441, 1400, 1441}},
        {"the next tunnel reports again", true, 5, 1441, {1443, 1300, 1441, 1400, 1441}},
        {"and a different one", true, 5, 1350, {1443, 1300, 1441, 1400, 1441, 1350}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        if (step.up)
            follower.TunnelUp(step.tunnel, step.mtu);
        else
            follower.TunnelDown(step.tunnel);
        EXPECT_EQ(sent, step.sent);
        // The first row already sends, so back() has an element from the first pass on.
        EXPECT_EQ(follower.Sent(), sent.back());
    }
}

}  // namespace
}  // namespace veyra::wiring
