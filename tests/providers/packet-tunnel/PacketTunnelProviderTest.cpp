// The packet-tunnel provider over the recording tunnel platform, with the real bridge and provider
// logic; the core is a routine that reports its start and waits for its stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "fake/ifaddrs/FakeInterfaceAddressReader.h"
#include "fake/tunnel/RecordingPacketTunnelPlatform.h"
#include "netbind/InterfaceBinder.h"
#include "providers/logic/AppComm.h"
#include "providers/packet-tunnel/PacketTunnelProvider.h"
#include "support/TraceCapture.h"
#include "tests/kcomm/RecordingRelay.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/threading_us/BatchScope.h"

namespace veyra::provider {
namespace {

// Runs a packet-tunnel provider through start, traffic and stop, and checks the device commands,
// packets and traces it leaves behind. StartTunnel configures the recording platform, looks up the
// interface by its address and starts the fake core through the bridge. Packets injected into the
// device travel through the provider logic to the recording relay as commands, while packets given
// to Hooks() go to the current provider and end up in the platform's written list. Hooks() and
// Relay() are static and outlive each test, so the fixture points the hooks at its own provider
// and the tests compare relay counts before and after.
class FakeRouting : public RoutingSettings {
public:
    void SetAllowQuicTraffic(bool) override {}
    bool IsQuicTrafficAllowed() override { return true; }
    void SetIPv6Blocking(bool) override {}
    bool IsIPv6Blocking() override { return false; }
    void SetDriverFailMode(int) override {}
    int GetDriverFailMode() override { return 0; }
    void SetInterceptMode(bool) override {}
    bool GetInterceptMode() override { return false; }
};

class FakeReader : public ProviderSettingsReader {
public:
    boost::system::error_code Read(ProviderSettings& s) override {
        s = {};
        return {};
    }
};

// Hands the core's packets to whichever provider the test made.
class HooksForwarder : public PacketTunnelHooks {
public:
    // With no target the packet is dropped, as is an MTU change, and a settings change reports
    // false.
    void WriteInboundPacket(const util::AutoBuffer& packet, uint8_t protocol) override {
        if (target != nullptr) target->WriteInboundPacket(packet, protocol);
    }
    bool ChangeTunnelSettings(bool includeRules, uint16_t port) override {
        return target != nullptr && target->ChangeTunnelSettings(includeRules, port);
    }
    void SetTunnelMtu(uint16_t mtu) override {
        if (target != nullptr) target->SetTunnelMtu(mtu);
    }
    PacketTunnelHooks* target = nullptr;
};

// The bridge is built before the provider, yet its AppComm needs a tunnel pointer. This static
// object gives it a fixed address, and the target behind it can be filled in later.
HooksForwarder& Hooks() {
    static HooksForwarder hooks;
    return hooks;
}

// One relay serves all the fixtures in the process, so its recorded calls need not start at zero
// in a given test.
std::shared_ptr<kcomm::test::RecordingRelay>& Relay() {
    static auto relay = std::make_shared<kcomm::test::RecordingRelay>();
    return relay;
}

class FakeCore {
public:
    // The first routine blocks its thread until the second one is called. It reports the start
    // before it waits, since nothing after the wait runs until the stop.
    PacketProviderWrapper::Service Routines() {
        return {[this] {
                    ++starts;
                    GetAppComm()->GetPacketProvider().SetAppStartStatus(true);
                    std::unique_lock lock(m_mutex);
                    // The flag is tested before sleeping, so a stop that comes ahead of this wait
                    // is not lost.
                    m_changed.wait(lock, [this] { return m_stop; });
                    // Cleared so that the next start on the same core blocks again; otherwise a
                    // restarted core would return at once.
                    m_stop = false;
                },
                [this] {
                    std::lock_guard lock(m_mutex);
                    m_stop = true;
                    m_changed.notify_all();
                }};
    }
    // Atomic because the start routine is still blocked when StartTunnel has returned, so it runs
    // on another thread than the test that reads the count.
    std::atomic<int> starts{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
};

class PacketTunnelProviderTest : public ::testing::Test {
protected:
    PacketTunnelProviderTest() {
        // The factory's routing and reader are static because AppComm is handed references to them
        // and must not outlive them.
        m_bridge = std::make_unique<PacketProviderWrapper>([] {
            static FakeRouting routing;
            static FakeReader reader;
            return std::make_unique<AppComm>(Relay(), routing, reader,
                                             PacketProvider::Dependencies{.tunnel = &Hooks()});
        });
        m_addresses->SetAddresses(
            {platform::FakeInterfaceAddressReader::V4("eth0", "192.0.2.1", "255.255.255.0"),
             platform::FakeInterfaceAddressReader::V4("veyra0", "10.4.0.102", "255.255.255.255")});
        // m_platform and m_addresses are declared after m_bridge but have default initializers, so
        // both exist by the time this body uses them.
        m_provider = std::make_unique<PacketTunnelProvider>(
            PacketTunnelProvider::Dependencies{m_bridge.get(), m_core.Routines(), m_platform, m_addresses});
        Hooks().target = m_provider.get();
    }
    ~PacketTunnelProviderTest() override {
        // The provider goes while the bridge and core it was given still exist. Clearing the
        // target then leaves the static hooks with nothing to call until the next fixture sets it.
        m_provider.reset();
        Hooks().target = nullptr;
    }
    static PacketTunnelProvider::Options ServerOptions() { return {{"serverAddress", "198.51.100.7"}}; }

    // A TCP SYN from the tunnel address to 203.0.113.5:443.
    static std::vector<uint8_t> Syn() {
        // The packet is 40 bytes, a 20-byte IPv4 header followed by a 20-byte TCP header, and the
        // total length says the same. Checksums stay zero. The destination port is 0x01bb, which
        // is 443.
        std::vector<uint8_t> p(40, 0);
        p[0] = 0x45;
        p[3] = 40;
        p[8] = 64;
        p[9] = 6;
        const uint8_t src[4] = {10, 4, 0, 102}, dst[4] = {203, 0, 113, 5};
        std::copy(src, src + 4, &p[12]);
        std::copy(dst, dst + 4, &p[16]);
        p[20] = 0xc0;
        p[21] = 0x01;
        p[22] = 0x01;
        p[23] = 0xbb;
        p[32] = 0x50;
        p[33] = 0x02;
        return p;
    }

    std::size_t RelayedCommands() {
        std::size_t count = 0;
        // Searching backwards from position 0 can match only at the very start, so a call that
        // merely contains the text is not counted.
        for (const auto& call : Relay()->Calls())
            if (call.rfind("SendCommand ", 0) == 0) ++count;
        return count;
    }

    FakeCore m_core;
    std::unique_ptr<PacketProviderWrapper> m_bridge;
    std::shared_ptr<platform::RecordingPacketTunnelPlatform> m_platform =
        std::make_shared<platform::RecordingPacketTunnelPlatform>();
    std::shared_ptr<platform::FakeInterfaceAddressReader> m_addresses =
        std::make_shared<platform::FakeInterfaceAddressReader>();
    std::unique_ptr<PacketTunnelProvider> m_provider;
};

TEST_F(PacketTunnelProviderTest, StartConfiguresTheDeviceFeedsTheCoreAndStopRemovesIt) {
    veyra::test::TraceCapture trace;
    ASSERT_FALSE(m_provider->StartTunnel(ServerOptions()));
    // The order counts: the device is created, addressed and sized before it is brought up. 1441
    // is the MTU used when the core has sent none.
    EXPECT_EQ(m_platform->Lines(),
              (std::vector<std::string>{"ip tuntap add dev veyra0 mode tun", "ip addr add 10.4.0.102/32 dev veyra0",
                                        "ip link set dev veyra0 mtu 1441", "ip link set veyra0 up"}));
    EXPECT_EQ(m_provider->TunnelInterface(), "veyra0");
    // The agent's in-tunnel requests bind to it.
    EXPECT_EQ(platform::GetTunnelInterfaceName(), "veyra0");
    EXPECT_EQ(trace.Count("Set up tunnel with addr 10.4.0.102 on veyra0"), 1u);
    EXPECT_EQ(m_core.starts.load(), 1);

    // Outbound: a packet read from the device reaches the core as a command.
    const auto before = RelayedCommands();
    // The device is read on another thread, so the count was taken before the injection and is
    // polled afterwards for up to 500 times 10 ms, about 5 s.
    ASSERT_TRUE(m_platform->InjectPacket(Syn()));
    for (int i = 0; i < 500 && RelayedCommands() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(RelayedCommands(), before);

    // Inbound: the core's packets are written in call order.
    for (uint8_t n = 1; n <= 3; ++n) {
        // The second byte numbers the packet, so the written list shows both content and order.
        const uint8_t bytes[2] = {0x45, n};
        util::AutoBuffer packet(bytes, 2);
        Hooks().WriteInboundPacket(packet, 4);
    }
    const auto written = m_platform->Written();
    ASSERT_EQ(written.size(), 3u);
    for (uint8_t n = 1; n <= 3; ++n) EXPECT_EQ(written[n - 1], (std::vector<uint8_t>{0x45, n}));

    m_provider->StopTunnel(1);
    EXPECT_FALSE(m_provider->IsStarted());
    EXPECT_FALSE(m_bridge->IsServiceStarted());
    EXPECT_EQ(m_platform->Lines().back(), "ip link del veyra0");
    EXPECT_EQ(platform::GetTunnelInterfaceName(), "");
    EXPECT_EQ(m_platform->OpenDevices(), 0);
    // The hooks still point at the stopped provider, so it is the provider itself that has to
    // discard this packet. The written count stays at 3.
    const uint8_t lateBytes[2] = {0x45, 9};
    util::AutoBuffer late(lateBytes, 2);
    Hooks().WriteInboundPacket(late, 4);
    EXPECT_EQ(m_platform->Written().size(), 3u);
}

TEST_F(PacketTunnelProviderTest, InboundPacketsOfABatchGoToTheDeviceQueuedAndAreFlushedWhenItEnds) {
    ASSERT_FALSE(m_provider->StartTunnel(ServerOptions()));
    const auto write = [](uint8_t n) {
        const uint8_t bytes[2] = {0x45, n};
        util::AutoBuffer packet(bytes, 2);
        Hooks().WriteInboundPacket(packet, 4);
    };
    {
        // While the scope is open, writes made inside it are queued; leaving the block flushes
        // them, so all three are there on the next line.
        util::BatchScope batch;
        for (uint8_t n = 1; n <= 3; ++n) write(n);
        // Held for the device to join until the batch ends.
        EXPECT_TRUE(m_platform->Written().empty());
    }
    ASSERT_EQ(m_platform->Written().size(), 3u);
    // Without a batch each goes at once.
    write(4);
    ASSERT_EQ(m_platform->Written().size(), 4u);
    for (uint8_t n = 1; n <= 4; ++n) EXPECT_EQ(m_platform->Written()[n - 1], (std::vector<uint8_t>{0x45, n}));
    // A batch that outlives the device: its end finds nothing to flush.
    {
        // Packet 5 is queued and the device is closed before the scope ends. The packet is dropped
        // and the count stays at 4.
        util::BatchScope batch;
        write(5);
        m_provider->StopTunnel(1);
    }
    EXPECT_EQ(m_platform->Written().size(), 4u);
}

TEST_F(PacketTunnelProviderTest, TheDeviceFollowsTheTunnelMtuTheCoreSends) {
    m_provider->SetTunnelMtu(1300);  // not started: no device to change
    EXPECT_TRUE(m_platform->Lines().empty());
    ASSERT_FALSE(m_provider->StartTunnel(ServerOptions()));
    // The 1300 sent before the start is not remembered; the device comes up with 1441.
    EXPECT_EQ(m_provider->DeviceMtu(), 1441);
    // The start already logged its own commands, so later comparisons skip that many lines.
    const auto linesAtStart = m_platform->Lines().size();
    // Through the provider logic, as the core's command arrives.
    const struct {
        uint16_t sent;
        uint16_t device;  // 0: no change
    } cases[] = {{1300, 1300}, {1300, 0}, {1443, 1443}, {100, 576}, {0, 0}, {1441, 1441}};
    // This list grows with each case, so every comparison also checks that earlier cases left no
    // extra command behind.
    std::vector<std::string> expected;
    // Repeating 1300 issues no command, 1443 shows that a value above the starting 1441 is
    // accepted, 100 is raised to 576, and 0 is ignored. The last case brings the device back to
    // 1441.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        // The value passes from the PacketProvider to Hooks() and from there to the provider under
        // test.
        GetAppComm()->GetPacketProvider().SetTunnelMtu(c.sent);
        if (c.device != 0) expected.push_back("ip link set dev veyra0 mtu " + std::to_string(c.device));
        const auto lines = m_platform->Lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(linesAtStart), lines.end()), expected);
    }
    EXPECT_EQ(m_provider->DeviceMtu(), 1441);
    m_provider->StopTunnel(1);
    EXPECT_EQ(m_provider->DeviceMtu(), 0);
    const auto linesAtStop = m_platform->Lines().size();
    m_provider->SetTunnelMtu(1300);
    EXPECT_EQ(m_platform->Lines().size(), linesAtStop);
}

TEST_F(PacketTunnelProviderTest, StartsAgainAfterAStopWithOneReadLoopAndAFreshLookup) {
    ASSERT_FALSE(m_provider->StartTunnel(ServerOptions()));
    // A second start while running is refused and has no effect: the counts below show two core
    // starts and two lookups, which belong to the first start and the one after the stop.
    EXPECT_EQ(m_provider->StartTunnel(ServerOptions()), util::MakeErrorCode(util::eAlreadyInitialized));
    m_provider->StopTunnel(1);
    // Only the address list changes, not the platform, so getting tun7 shows that the name comes
    // from a new lookup rather than from the first start.
    m_addresses->SetAddresses({platform::FakeInterfaceAddressReader::V4("tun7", "10.4.0.102", "255.255.255.255")});
    ASSERT_FALSE(m_provider->StartTunnel(ServerOptions()));
    EXPECT_EQ(m_provider->TunnelInterface(), "tun7");
    EXPECT_EQ(platform::GetTunnelInterfaceName(), "tun7");
    EXPECT_EQ(m_core.starts.load(), 2);
    // The device of the first run was closed by the stop, leaving just the current one open.
    EXPECT_EQ(m_platform->OpenDevices(), 1);
    const auto lookups = m_addresses->Calls().size();
    EXPECT_EQ(lookups, 2u);
}

TEST_F(PacketTunnelProviderTest, RefusedStartsLeaveNothingRunning) {
    veyra::test::TraceCapture trace;
    EXPECT_TRUE(m_provider->StartTunnel(std::nullopt));
    EXPECT_EQ(trace.Count("No options passed to startTunnel"), 1u);
    // Options are present this time but lack the server address, which is refused with its own
    // message.
    EXPECT_TRUE(m_provider->StartTunnel(PacketTunnelProvider::Options{{"plistFilePath", "/tmp/x.plist"}}));
    EXPECT_EQ(trace.Count("startTunnel() options did not contain serverAddress"), 1u);
    // The platform's error must come back to the caller unchanged. Settings are applied before the
    // core is started, so the core's count is still 0.
    m_platform->SetApplyError(boost::system::errc::make_error_code(boost::system::errc::operation_not_permitted));
    EXPECT_EQ(m_provider->StartTunnel(ServerOptions()), boost::system::errc::operation_not_permitted);
    EXPECT_EQ(trace.Count("Error setting tunnel network settings: "), 1u);
    EXPECT_EQ(m_core.starts.load(), 0);
    EXPECT_FALSE(m_provider->IsStarted());
    EXPECT_EQ(m_platform->OpenDevices(), 0);
}

TEST_F(PacketTunnelProviderTest, MissingInterfaceIsReportedAndTheStartGoesOn) {
    veyra::test::TraceCapture trace;
    // The fixture's addresses are replaced by an empty list. The start still succeeds, but no
    // interface is known and the binder's name stays empty.
    m_addresses->SetAddresses({});
    ASSERT_FALSE(m_provider->StartTunnel(ServerOptions()));
    EXPECT_EQ(trace.Count("Could not determine interface for 10.4.0.102"), 1u);
    EXPECT_FALSE(m_provider->TunnelInterface());
    EXPECT_EQ(platform::GetTunnelInterfaceName(), "");
}

TEST_F(PacketTunnelProviderTest, TunnelSettingsChangesReachTheHandlerOnlyWhileStarted) {
    int calls = 0;
    // The handler counts its calls and then returns true through the comma operator. Registered
    // before the start, it is not reached, and the change reports false.
    m_provider->SetTunnelSettingsHandler([&](bool, uint16_t) { return ++calls, true; });
    EXPECT_FALSE(m_provider->ChangeTunnelSettings(true, 0));
    ASSERT_FALSE(m_provider->StartTunnel(ServerOptions()));
    m_provider->SetTunnelSettingsHandler([&](bool, uint16_t) { return ++calls, true; });
    EXPECT_TRUE(m_provider->ChangeTunnelSettings(true, 0));
    m_provider->StopTunnel(1);
    EXPECT_FALSE(m_provider->ChangeTunnelSettings(true, 0));
    // Only the change made between start and stop reached a handler; those before and after
    // returned false without calling one.
    EXPECT_EQ(calls, 1);
}

TEST(PacketTunnelInterfaceSearch, MatchesPlainAndScopedAddresses) {
    platform::FakeInterfaceAddressReader reader;
    auto v6 = platform::FakeInterfaceAddressReader::V4("veyra0", "fe80::1%veyra0", "");
    // The helper builds an IPv4 entry, so the family is overwritten to make this one IPv6.
    v6.family = 10;
    reader.SetAddresses({platform::FakeInterfaceAddressReader::V4("eth0", "10.4.0.1", "255.0.0.0"),
                         platform::FakeInterfaceAddressReader::V4("veyra1", "10.4.0.102%veyra1", "255.255.255.255"),
                         v6});
    // The listed address carries a "%veyra1" suffix while the one searched for has none, so the
    // part from the percent sign on must not count.
    EXPECT_EQ(PacketTunnelProvider::InterfaceForAddress(reader, "10.4.0.102"), "veyra1");
    EXPECT_EQ(PacketTunnelProvider::InterfaceForAddress(reader, "fe80::1"), "veyra0");
    EXPECT_FALSE(PacketTunnelProvider::InterfaceForAddress(reader, "10.4.0.10"));
    // The address was found a moment ago, but once the reader reports an error the result is
    // empty.
    reader.SetError(boost::system::errc::make_error_code(boost::system::errc::io_error));
    EXPECT_FALSE(PacketTunnelProvider::InterfaceForAddress(reader, "10.4.0.102"));
}

}  // namespace
}  // namespace veyra::provider
