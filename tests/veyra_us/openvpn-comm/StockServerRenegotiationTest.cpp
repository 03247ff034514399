// Renegotiations against a stock OpenVPN 2.6 server that do not go to plan: one whose key exchange
// never completes, a wire cut while one runs, and the keys the tunnel asks for itself before its
// data packet ids run out. Also: a server that stops reading a TCP tunnel, and a packet larger
// than the tunnel's MTU.

#include <gtest/gtest.h>
#include <signal.h>

#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/openvpn-comm/TunnelTestSupport.h"

namespace veyra::openvpn {
namespace {

using test::CanRunStockServer;
using test::DatapodPki;
using test::IsStopped;
using test::RecordingDelegate;
using test::StockDatapod;
using test::WaitFor;
using util::MakeErrorCode;
using namespace std::chrono_literals;

// Records what the tunnel reports to its connection manager.
class RenegotiationManager final : public TunnelConnectionManager {
public:
    // Takes the lock because the tunnel can report from its own I/O thread while the test's thread
    // calls Errors().
    void HandleTunnelError(OpenVPNComm&, const boost::system::error_code& error, int reason) override {
        std::lock_guard lock(m_lock);
        m_errors.emplace_back(error, reason);
    }
    void SetTunnelMode(int, bool, int32_t) override {}
    // Returns a copy, so the caller can index it after the lock is released, whatever is reported
    // later.
    std::vector<std::pair<boost::system::error_code, int>> Errors() {
        std::lock_guard lock(m_lock);
        return m_errors;
    }

private:
    std::mutex m_lock;
    std::vector<std::pair<boost::system::error_code, int>> m_errors;
};

// One tunnel and what it reports to. `tunnel` is declared last, so this reference to it is dropped
// before those to its settings, manager and delegate.
struct Tunnel {
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<RenegotiationManager> manager = std::make_shared<RenegotiationManager>();
    std::shared_ptr<MapTunnelSettings> settings = std::make_shared<MapTunnelSettings>();
    std::shared_ptr<OpenVPNComm> tunnel;

    // Settings go into `settings` before this call. `tcp` has to agree with the protocol the pod
    // was made with. A returned tunnel may still have failed to connect, so the tests check the
    // pointer first and then GetStatus().
    std::shared_ptr<OpenVPNComm> Connect(const StockDatapod& pod, bool tcp = false) {
        TunnelContext context;
        context.delegate = delegate;
        context.connectionManager = manager;
        context.settings = settings;
        tunnel = test::ConnectStockDatapod(pod, context, tcp);
        return tunnel;
    }
    // Searches the events recorded so far and does not wait; the tests poll it through WaitFor.
    bool SawEvent(uint32_t code) {
        const auto events = delegate->Events();
        return std::find(events.begin(), events.end(), code) != events.end();
    }
};

// nftables rules in the server's namespace (removed with it).
void Nft(const StockDatapod& pod, const std::string& rule) {
    // The quoting keeps the braces and semicolons of a chain definition from being read by the
    // shell.
    const auto result = test::RunCommand("ip netns exec " + pod.Name() + " nft " + test::ShellQuote(rule), true);
    ASSERT_EQ(result.exitCode, 0) << rule << ": " << result.output;
}

// The server never gets our TLS records of the new key (opcode 4, key id 1): its soft reset
// starts a key exchange that cannot finish.
void StallTheFirstRenegotiation(const StockDatapod& pod) {
    // The order matters: a chain needs its table and a rule needs its chain. Both chains accept by
    // default, so only what a rule names is dropped.
    Nft(pod, "add table inet veyratest");
    Nft(pod, "add chain inet veyratest in { type filter hook input priority 0; policy accept; }");
    Nft(pod, "add chain inet veyratest out { type filter hook output priority 0; policy accept; }");
    // @ih,0,8 is the first byte of the UDP payload: the opcode in the upper five bits, the key id
    // in the lower three, so 4 * 8 + 1 = 33 = 0x21. Data under key id 0 has another first byte and
    // still passes.
    Nft(pod, "add rule inet veyratest in udp dport 1194 @ih,0,8 0x21 drop");
}

TEST(StockServerRenegotiationTest, AStalledRenegotiationCarriesDataOnTheOldKeysAndEndsAtTheHandWindow) {
    if (!CanRunStockServer()) GTEST_SKIP() << "[needs root] (with openvpn and /dev/net/tun)";
    StockDatapod pod("udp", 8);
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    Tunnel t;
    // Short enough to wait for; the bounds of 5 s and 8 s on `lasted` below belong to this value.
    t.settings->Set("renegotiationHandWindow", "6");
    ASSERT_TRUE(t.Connect(pod));
    ASSERT_FALSE(t.tunnel->GetStatus()) << t.tunnel->GetStatus().message();
    // Has to be in place before the server's first soft reset, or that key exchange would
    // complete.
    StallTheFirstRenegotiation(pod);
    ASSERT_TRUE(WaitFor([&] { return t.SawEvent(eTunnelEventSoftReset); }, 15s)) << pod.Log();
    const auto started = std::chrono::steady_clock::now();
    // The key exchange hangs, and the tunnel still carries traffic under the keys it has. (The
    // event is sent just before the new key exchange starts: the state follows a moment later.)
    EXPECT_TRUE(WaitFor([&] { return t.tunnel->GetState() != eStateConnected; }, 2s));
    EXPECT_TRUE(test::PingThroughTunnel(*t.tunnel, *t.delegate, "10.8.0.1", 3)) << "no data during the renegotiation";
    // Checked again after the ping: the answer came while the renegotiation was still open, not
    // after it had finished.
    EXPECT_NE(t.tunnel->GetState(), eStateConnected);
    // The hand window ends it, and the manager hears of it so that it reconnects.
    ASSERT_TRUE(WaitFor([&] { return bool(t.tunnel->GetStatus()); }, 12s)) << "the renegotiation never ended";
    const auto lasted = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(t.tunnel->GetStatus(), MakeErrorCode(util::eTimeout)) << t.tunnel->GetStatus().message();
    // Less than the 6 s window, because `started` is taken only once polling has seen the event.
    EXPECT_GE(lasted, 5s);
    EXPECT_LE(lasted, 8s);
    EXPECT_FALSE(t.tunnel->IsConnected());
    const auto errors = t.manager->Errors();
    // One failure is reported once; the fatal check also guards the index below.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, MakeErrorCode(util::eTimeout));
    EXPECT_EQ(errors[0].second, 1);
}

TEST(StockServerRenegotiationTest, AWireCutDuringARenegotiationEndsTheTunnelAtPingRestart) {
    if (!CanRunStockServer()) GTEST_SKIP() << "[needs root] (with openvpn and /dev/net/tun)";
    StockDatapod pod("udp", 5, 1, 4);
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    Tunnel t;  // the hand window stays 60 s
    ASSERT_TRUE(t.Connect(pod));
    ASSERT_FALSE(t.tunnel->GetStatus()) << t.tunnel->GetStatus().message();
    StallTheFirstRenegotiation(pod);
    ASSERT_TRUE(WaitFor([&] { return t.SawEvent(eTunnelEventSoftReset); }, 15s)) << pod.Log();
    Nft(pod, "add rule inet veyratest in udp dport 1194 drop");
    // Dropping the server's packets as well leaves the tunnel hearing nothing; with the inbound
    // rule alone the server's own packets would still arrive.
    Nft(pod, "add rule inet veyratest out udp sport 1194 drop");
    const auto cut = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return bool(t.tunnel->GetStatus()); }, 15s)) << "a dead tunnel still looks alive";
    const auto lasted = std::chrono::steady_clock::now() - cut;
    EXPECT_EQ(t.tunnel->GetStatus(), MakeErrorCode(util::eTimeout)) << t.tunnel->GetStatus().message();
    // Far below the 60 s hand window, so it was the silence that ended the tunnel and not the
    // stalled key exchange.
    EXPECT_LE(lasted, 7s);
    EXPECT_FALSE(t.tunnel->IsConnected());
    const auto errors = t.manager->Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, MakeErrorCode(util::eTimeout));
    EXPECT_EQ(errors[0].second, 1);
}

TEST(StockServerRenegotiationTest, AsksForNewKeysBeforeTheDataPacketIdsRunOut) {
    if (!CanRunStockServer()) GTEST_SKIP() << "[needs root] (with openvpn and /dev/net/tun)";
    StockDatapod pod("udp");  // the server itself never renegotiates
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    Tunnel t;
    t.settings->Set("renegotiateDataPacketId", "200");
    ASSERT_TRUE(t.Connect(pod));
    ASSERT_FALSE(t.tunnel->GetStatus()) << t.tunnel->GetStatus().message();
    // 600 packets: the ids pass the threshold about three times.
    for (int round = 0; round < 6; ++round) {
        // The first round takes the next id to about 101, below 200, so its wait ends at once. The
        // second takes it to about 201, and its wait ends only when new keys have started the ids
        // again.
        for (int i = 0; i < 100; ++i)
            EXPECT_TRUE(t.tunnel->SendPacket(test::IcmpEcho(t.tunnel->GetTunnelAddress(), "10.8.0.1", 5000)));
        // An error status ends the wait too, so a dead tunnel fails at the check after the loop
        // instead of using up the time-out.
        ASSERT_TRUE(WaitFor([&] { return t.tunnel->NextDataPacketId() < 200 || t.tunnel->GetStatus(); }, 10s))
            << "no new keys at packet id " << t.tunnel->NextDataPacketId() << "\n"
            << pod.Log();
    }
    ASSERT_FALSE(t.tunnel->GetStatus()) << t.tunnel->GetStatus().message();
    EXPECT_GE(t.tunnel->RenegotiationsStarted(), 2u);
    // Counted apart from those started: asking for keys is not enough, the exchanges must also
    // finish.
    EXPECT_GE(t.tunnel->SoftResetsCompleted(), 2u);
    EXPECT_TRUE(t.tunnel->IsConnected());
    EXPECT_TRUE(test::PingThroughTunnel(*t.tunnel, *t.delegate, "10.8.0.1")) << pod.Log();
    const std::string log = pod.Log();
    EXPECT_EQ(log.find("PID_ERR"), std::string::npos) << "the server saw repeated or wrapped ids";
    EXPECT_EQ(log.find("TLS Error"), std::string::npos) << log;
    EXPECT_TRUE(t.manager->Errors().empty());
}

TEST(StockServerBoundsTest, AServerThatStopsReadingMakesTheTcpTunnelDropNotHoard) {
    if (!CanRunStockServer()) GTEST_SKIP() << "[needs root] (with openvpn and /dev/net/tun)";
    StockDatapod pod("tcp", 0, 10, 120);
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    Tunnel t;
    ASSERT_TRUE(t.Connect(pod, true));
    ASSERT_FALSE(t.tunnel->GetStatus()) << t.tunnel->GetStatus().message();
    const pid_t server = pod.Pid();
    ASSERT_GT(server, 0);
    // Set up before the stop, so that it also covers a fatal check that leaves the test while the
    // server is stopped.
    const test::ResumeOnExit resume{server};
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    // The signal takes effect a moment after kill returns; until then the server could go on
    // reading.
    ASSERT_TRUE(WaitFor([&] { return IsStopped(server); }, 20s)) << "the server never stopped";
    // 200 MB offered: far beyond the socket buffers of both ends.
    const std::string address = t.tunnel->GetTunnelAddress();
    uint64_t refused = 0, peakQueued = 0;
    std::vector<uint8_t> bytes(1400, 0);
    auto echo = test::IcmpEcho(address, "10.8.0.1", 1);
    std::copy(echo.Data(), echo.Data() + echo.Size(), bytes.begin());
    // The echo's header now covers the larger packet: 1400 is 0x0578, so the length bytes become
    // 0x05 and 0x78.
    bytes[2] = static_cast<uint8_t>(bytes.size() >> 8);
    bytes[3] = static_cast<uint8_t>(bytes.size());
    for (int i = 0; i < 150000; ++i) {
        util::AutoBuffer packet(bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (!t.tunnel->SendPacket(packet)) ++refused;
        peakQueued = std::max(peakQueued, t.tunnel->QueuedBytes());
    }
    ::kill(server, SIGCONT);
    // 150000 packets of 1400 bytes are 210 MB; with over 100000 refused, less than 70 MB was
    // taken.
    EXPECT_GT(refused, 100000u) << "packets were queued without bound (" << 150000 - refused << " taken)";
    EXPECT_LE(peakQueued, OpenVPNComm::kMaxQueuedBytes);
    // At least, not exactly: every refusal has to be counted, but the counter may include other
    // drops.
    EXPECT_GE(t.tunnel->QueueFullDrops(), refused);
    // A full queue costs packets, not the connection.
    EXPECT_FALSE(t.tunnel->GetStatus()) << t.tunnel->GetStatus().message();
}

TEST(StockServerMtuTest, APacketLargerThanTheTunnelMtuIsAnsweredWithFragmentationNeeded) {
    if (!CanRunStockServer()) GTEST_SKIP() << "[needs root] (with openvpn and /dev/net/tun)";
    StockDatapod pod("udp");
    ASSERT_TRUE(pod.Ready()) << pod.Error();
    Tunnel t;
    ASSERT_TRUE(t.Connect(pod));
    ASSERT_FALSE(t.tunnel->GetStatus()) << t.tunnel->GetStatus().message();
    // The sizes and the reported MTU below rest on this value, so a different one stops the test
    // here.
    ASSERT_EQ(t.tunnel->GetTunMtu(), 1443);
    std::vector<uint8_t> bytes(1500, 0);
    // The source is not the tunnel's own address, which lets the check at the end tell that the
    // answer goes to the packet's sender.
    const auto echo = test::IcmpEcho("192.168.77.5", "10.8.0.1", 9);
    std::copy(echo.Data(), echo.Data() + 20, bytes.begin());
    bytes[2] = static_cast<uint8_t>(1500 >> 8);
    bytes[3] = static_cast<uint8_t>(1500 & 0xff);
    bytes[6] = 0x40;  // don't fragment
    bytes[9] = 6;
    util::AutoBuffer packet(bytes.data(), 1500);
    // Refused, not sent; the answer comes back through the delegate, like a packet received from
    // the tunnel.
    EXPECT_FALSE(t.tunnel->SendPacket(packet));
    const auto answer = t.delegate->WaitForPacket(2000ms);
    ASSERT_TRUE(answer) << "the oversized packet vanished without a word";
    // 20 bytes of IP header, 8 of ICMP header and at least the 20-byte IP header of the refused
    // packet. It also keeps the reads below in range.
    ASSERT_GE(answer->size(), 48u);
    const auto byte = [&](size_t i) { return static_cast<uint8_t>((*answer)[i]); };
    // Protocol 1 is ICMP; its header starts at byte 20 with type 3 (destination unreachable) and
    // code 4 (fragmentation needed).
    EXPECT_EQ(byte(9), 1);
    EXPECT_EQ(byte(20), 3);
    EXPECT_EQ(byte(21), 4);
    // The next-hop MTU is in bytes 6 and 7 of the ICMP header, high byte first: 0x05 and 0xa3 give
    // 5 * 256 + 163 = 1443.
    EXPECT_EQ((byte(26) << 8) | byte(27), 1443);
    char to[INET_ADDRSTRLEN];
    EXPECT_STREQ(::inet_ntop(AF_INET, answer->data() + 16, to, sizeof to), "192.168.77.5");
    EXPECT_EQ(t.tunnel->PacketTooBigSent(), 1u);
    // A packet of exactly the MTU still goes through.
    bytes.resize(1443);
    // The length field has to follow the resize; the rest of the header, with its don't-fragment
    // bit, is kept, so only the size differs from the refused packet.
    bytes[2] = static_cast<uint8_t>(1443 >> 8);
    bytes[3] = static_cast<uint8_t>(1443 & 0xff);
    util::AutoBuffer fits(bytes.data(), 1443);
    EXPECT_TRUE(t.tunnel->SendPacket(fits));
}

}  // namespace
}  // namespace veyra::openvpn
