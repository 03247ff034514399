#pragma once
// For test programs that make tunnels: after the last test every tunnel thread is joined. A tunnel
// released by everyone else may still end on its own I/O thread a moment later; one still running
// at the program's end would run on into the exit handlers (OpenSSL's cleanup among them). A test
// that kept a tunnel (and its thread) fails here. Included by one file of each such program.

#include <gtest/gtest.h>

#include <chrono>

#include "veyra_us/openvpn-comm/TunnelThreads.h"

namespace veyra::test {

class TunnelThreadsAtEnd final : public ::testing::Environment {
public:
    void TearDown() override {
        EXPECT_TRUE(openvpn::TunnelThreads::WaitForAll(std::chrono::seconds(10)))
            << openvpn::TunnelThreads::Unjoined() << " tunnel thread(s) still running after the last test";
    }
};

inline const auto* const g_tunnelThreadsAtEnd = ::testing::AddGlobalTestEnvironment(new TunnelThreadsAtEnd);

}  // namespace veyra::test
