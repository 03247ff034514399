// The release of a TCP tunnel against a stock OpenVPN 2.6 server: the server hears the exit
// message and ends the client's instance at once, also when the release comes while a large write
// is under way, whether the releasing thread or the tunnel's own I/O thread (its last holder then)
// ends the tunnel; and a datapod that can no longer be reached holds the release only a short
// while.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "veyra_us/openvpn-comm/TunnelTestSupport.h"

namespace veyra::openvpn {
namespace {

using test::CanRunStockServer;
using test::DatapodPki;
using test::HoldingDelegate;
using test::IsStopped;
using test::RecordingDelegate;
using test::StockDatapod;
using test::WaitFor;
using namespace std::chrono_literals;

// What the server logs when a client's exit message ends its instance.
constexpr const char* kRemoteExit = "remote-exit";

struct ReleaseHarness {
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<HoldingDelegate> holding = std::make_shared<HoldingDelegate>(delegate);
    std::shared_ptr<MapTunnelSettings> settings = std::make_shared<MapTunnelSettings>();

    std::shared_ptr<OpenVPNComm> Connect(const StockDatapod& pod) {
        TunnelContext context;
        context.delegate = holding;
        context.settings = settings;
        return test::ConnectStockDatapod(pod, context, true);
    }
};

// Offers bulk packets (which the server's system drops: their checksums do not match) until at
// least `bytes` wait for the socket behind what its buffers hold: the server has stopped reading,
// and a write is under way.
bool FillTheWriteQueue(OpenVPNComm& tunnel, uint64_t bytes) {
    std::vector<uint8_t> packet(1400, 0);
    const auto echo = test::IcmpEcho(tunnel.GetTunnelAddress(), "10.8.0.1", 1);
    std::copy(echo.Data(), echo.Data() + echo.Size(), packet.begin());
    packet[2] = static_cast<uint8_t>(packet.size() >> 8);
    packet[3] = static_cast<uint8_t>(packet.size());
    for (int i = 0; i < 150000 && tunnel.QueuedBytes() < bytes; ++i) {
        util::AutoBuffer buffer(packet.data(), static_cast<uint32_t>(packet.size()));
        tunnel.SendPacket(buffer);
    }
    return tunnel.QueuedBytes() >= bytes;
}

enum class Load {
    eIdle,           // nothing waits for the socket
    eWriteUnderWay,  // the server stopped reading until the release: a large write waits
    eUnreachable,    // nothing reaches the server any more: a large write waits for good
};

struct ReleaseCase {
    const char* name;
    Load load;
    bool onIoThread;  // the tunnel's own I/O thread holds it last and ends it
};

class StockServerReleaseTest : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(StockServerReleaseTest, TheServerHearsTheExitMessage) {
    if (!CanRunStockServer()) GTEST_SKIP() << "[needs root] (with openvpn and /dev/net/tun)";
    const ReleaseCase& param = GetParam();
    // The server drops a silent client only after 240 s: an instance that ends sooner ended at the
    // exit message.
    StockDatapod pod("tcp", 0, 10, 120);
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    ReleaseHarness harness;
    auto tunnel = harness.Connect(pod);
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message() << "\n" << pod.Log();
    if (param.onIoThread) {
        // The next inbound packet (the ping's answer) sets off work that holds the tunnel on its
        // I/O thread until the release below.
        harness.holding->HoldNext(tunnel);
        ASSERT_TRUE(test::PingThroughTunnel(*tunnel, *harness.delegate, "10.8.0.1")) << pod.Log();
        ASSERT_TRUE(harness.holding->WaitUntilHolding(10s));
    } else {
        ASSERT_TRUE(test::PingThroughTunnel(*tunnel, *harness.delegate, "10.8.0.1")) << pod.Log();
    }
    const pid_t server = pod.Pid();
    ASSERT_GT(server, 0);
    const test::ResumeOnExit resume{server};
    if (param.load == Load::eWriteUnderWay) {
        ASSERT_EQ(::kill(server, SIGSTOP), 0);
        ASSERT_TRUE(WaitFor([&] { return IsStopped(server); }, 20s)) << "the server never stopped";
    } else if (param.load == Load::eUnreachable) {
        // The server's namespace drops what the tunnel sends (removed with the namespace): no
        // byte is acknowledged any more.
        for (const char* rule : {"add table inet veyratest",
                                 "add chain inet veyratest in { type filter hook input priority 0; policy accept; }",
                                 "add rule inet veyratest in tcp dport 1194 drop"}) {
            const auto result =
                test::RunCommand("ip netns exec " + pod.Name() + " nft " + test::ShellQuote(rule), true);
            ASSERT_EQ(result.exitCode, 0) << rule << ": " << result.output;
        }
    }
    if (param.load != Load::eIdle) {
        ASSERT_TRUE(FillTheWriteQueue(*tunnel, 256 * 1024)) << tunnel->QueuedBytes() << " bytes queued";
    }
    EXPECT_EQ(pod.Log().find(kRemoteExit), std::string::npos);

    const auto released = std::chrono::steady_clock::now();
    if (param.onIoThread) {
        tunnel.reset();
        if (param.load == Load::eWriteUnderWay) ::kill(server, SIGCONT);
        harness.holding->Release();
    } else {
        if (param.load == Load::eWriteUnderWay) ::kill(server, SIGCONT);
        tunnel.reset();
    }
    EXPECT_TRUE(harness.delegate->WaitForEvent(eTunnelEventDestroyed, 10s));
    const auto took = std::chrono::steady_clock::now() - released;
    if (param.load == Load::eUnreachable) {
        // The release waited for the exit message a short while, then gave up on it: it did not
        // wait for the connection's own time-out, nor for ever.
        EXPECT_GE(took, OpenVPNComm::kExitMessageWait / 2);
        EXPECT_LT(took, OpenVPNComm::kExitMessageWait + 4s);
        return;
    }
    EXPECT_TRUE(WaitFor([&] { return pod.Log().find(kRemoteExit) != std::string::npos; }, 10s)) << pod.Log();
}

INSTANTIATE_TEST_SUITE_P(Releases, StockServerReleaseTest,
                         ::testing::Values(ReleaseCase{"Idle", Load::eIdle, false},
                                           ReleaseCase{"WhileAWriteIsUnderWay", Load::eWriteUnderWay, false},
                                           ReleaseCase{"OnItsOwnThreadWhileAWriteIsUnderWay", Load::eWriteUnderWay,
                                                       true},
                                           ReleaseCase{"DatapodUnreachable", Load::eUnreachable, false},
                                           ReleaseCase{"OnItsOwnThreadDatapodUnreachable", Load::eUnreachable, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veyra::openvpn
