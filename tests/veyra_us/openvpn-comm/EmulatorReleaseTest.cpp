// A tunnel whose last holder is its own I/O thread, against the datapod emulator: the work a
// receive batch put off holds the tunnel while it runs, so a release by everyone else can return
// before the tunnel ends. It then ends on its thread, and still tells the datapod (the exit
// message) and the delegate (the destroyed event).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "veyra_us/openvpn-comm/EmulatorSupport.h"

namespace veyra::openvpn {
namespace {

using std::chrono::seconds;
using test::HoldingDelegate;

TEST(EmulatorReleaseTest, ATunnelLastHeldByItsOwnThreadEndsThereAndStillSaysGoodbye) {
    if (!test::CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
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
    ASSERT_TRUE(holding->Deferred()) << "the inbound packet was not handled in a batch";
    ASSERT_TRUE(holding->WaitUntilHolding(std::chrono::seconds(10)));
    tunnel.reset();
    // Released by the test, but the tunnel's thread still holds it: it has not ended.
    const auto events = harness.delegate->Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), eTunnelEventDestroyed), 0);
    holding->Release();
    EXPECT_TRUE(harness.delegate->WaitForEvent(eTunnelEventDestroyed, std::chrono::seconds(10)));
    EXPECT_TRUE(emulator.Saw("EXIT", std::chrono::seconds(10))) << emulator.Seen();
}

// The emulator never answers a soft reset: the key exchange the tunnel starts stays open. The
// tunnel is still signed on (its data goes on under the keys it has) and its release ends the
// session at the datapod as at any other time.
TEST(EmulatorReleaseTest, ATunnelReleasedWhileItsKeysAreRenegotiatedSaysGoodbye) {
    if (!test::CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    test::Emulator emulator({});
    ASSERT_NE(emulator.Port(), 0);
    test::EmulatorHarness harness(emulator.Port());
    harness.settings->Set("renegotiateDataPacketId", "64");
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message() << "\n" << emulator.Seen();
    for (uint16_t i = 0; i < 70; ++i)
        tunnel->SendPacket(test::IcmpEcho(tunnel->GetTunnelAddress(), "10.8.0.1", static_cast<uint16_t>(7000 + i)));
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while ((tunnel->RenegotiationsStarted() == 0 || tunnel->GetState() == eStateConnected) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(tunnel->RenegotiationsStarted(), 1u) << emulator.Seen();
    ASSERT_NE(tunnel->GetState(), eStateConnected);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message();
    tunnel.reset();
    EXPECT_TRUE(harness.delegate->WaitForEvent(eTunnelEventDestroyed, seconds(10)));
    EXPECT_TRUE(emulator.Saw("EXIT", seconds(10))) << emulator.Seen();
}

}  // namespace
}  // namespace veyra::openvpn
