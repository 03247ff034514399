// Tunnels that end on their own I/O thread as the program ends, against the datapod emulator. A
// tunnel released by everyone else may still be held by its thread (a read handler, work a batch
// put off) and then ends there, after its release returned. A program that returned from main
// meanwhile ran its exit handlers under that thread: OpenSSL's cleanup freed the random generators
// the tunnel's exit message draws from (a crash), or the thread ended after it without its
// per-thread OpenSSL state freed (a leak the sanitizer reports at exit). This test program waits
// for its tunnels' threads after its last test (support/TunnelThreadsAtEnd.h), and the tunnel library
// joins, at exit, every thread already ending its tunnel.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/ExitChildren.h"
#include "support/TunnelThreadsAtEnd.h"
#include "veyra_us/openvpn-comm/EmulatorSupport.h"
#include "veyra_us/openvpn-comm/TunnelThreads.h"

namespace veyra::openvpn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::HoldingDelegate;

// In the child, a tunnel thread still running after OpenSSL's cleanup meets the torn-down library.
const bool g_exitLingers = test::LingerAfterExitCleanupIn("VEYRA_TUNNEL_EXIT_MARK");

// Run only as a child process of the test below: the tunnel is last held by its own thread, which
// lets it go a moment after the test has ended, as the program ends.
TEST(EmulatorExitChild, ATunnelEndsOnItsThreadAsTheProgramEnds) {
    const char* mark = std::getenv("VEYRA_TUNNEL_EXIT_MARK");
    if (!mark) GTEST_SKIP() << "runs as a child process only";
    ASSERT_TRUE(test::CanRunEmulator());
    test::Emulator emulator({});
    ASSERT_NE(emulator.Port(), 0);
    test::EmulatorHarness harness(emulator.Port());
    auto holding = std::make_shared<HoldingDelegate>(harness.delegate);
    harness.context.delegate = holding;
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message() << "\n" << emulator.Seen();
    holding->HoldNext(tunnel);
    ASSERT_TRUE(test::PingThroughTunnel(*tunnel, *harness.delegate, "10.8.0.1"));
    ASSERT_TRUE(holding->WaitUntilHolding(seconds(10)));
    tunnel.reset();
    // The tunnel is signed on: its end sends the exit message, sealed under fresh random bytes.
    holding->ReleaseAfter(milliseconds(300));
    std::ofstream(mark) << "held\n";
}

TEST(EmulatorExitTest, AProgramEndingWhileATunnelEndsOnItsThreadEndsCleanly) {
    if (!test::CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    test::TempDir dir;
    const std::string mark = (dir.Path() / "mark").string();
    // Each round is a whole program: the ending falls at a different point of its exit.
    for (int round = 0; round < 3; ++round) {
        std::filesystem::remove(mark);
        const int status = test::RunThisProgramToItsEnd("EmulatorExitChild.ATunnelEndsOnItsThreadAsTheProgramEnds",
                                                        {"VEYRA_TUNNEL_EXIT_MARK=" + mark});
        std::ifstream in(mark);
        std::string line;
        std::getline(in, line);
        ASSERT_EQ(line, "held") << "round " << round << ": the child did not reach the hold";
        EXPECT_TRUE(test::ExitedCleanly(status)) << "round " << round;
    }
}

}  // namespace
}  // namespace veyra::openvpn
