/*
 * Checks how values from the settings store reach the routing engine through AppComm, and how a
 * bridge object starts, stops and feeds the process's packet provider. The settings tests build an
 * AppComm of their own and compare the engine's fields and the trace lines after each refresh. The
 * bridge tests go through MakeBridge and so share one process-wide AppComm and one hand-moved
 * clock, which means that provider state and time carry over between them. The fake service blocks
 * in its start routine until its stop routine runs, so a test that starts it must also stop it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <future>

#include "providers/logic/AppComm.h"
#include "providers/logic/PacketProviderWrapper.h"
#include "support/TraceCapture.h"
#include "tests/kcomm/RecordingRelay.h"
#include "tests/providers/logic/FakeProviderClock.h"
#include "tests/providers/logic/LoopbackConnection.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::provider {
namespace {

class FakeRouting : public RoutingSettings {
public:
    void SetAllowQuicTraffic(bool v) override { quic = v; }
    bool IsQuicTrafficAllowed() override { return quic; }
    void SetIPv6Blocking(bool v) override { ipv6Blocking = v; }
    bool IsIPv6Blocking() override { return ipv6Blocking; }
    void SetDriverFailMode(int m) override { failMode = m; }
    int GetDriverFailMode() override { return failMode; }
    void SetInterceptMode(bool v) override { intercept = v; }
    bool GetInterceptMode() override { return intercept; }
    bool quic = false, ipv6Blocking = false, intercept = false;
    int failMode = 0;
};

class FakeReader : public ProviderSettingsReader {
public:
    boost::system::error_code Read(ProviderSettings& s) override {
        if (fail) return util::MakeErrorCode(util::eInvalidFile);
        s = settings;
        return {};
    }
    ProviderSettings settings;
    bool fail = false;
};

TEST(AppCommTest, StoreValuesReachTheRoutingEngine) {
    veyra::test::TraceCapture trace;
    FakeRouting routing;
    FakeReader reader;
    // The values are positional and come out as QUIC refused, IPv6 blocked, fail closed and
    // intercept mode on. The second set below flips all four, so a value that stuck would show.
    reader.settings = {false, true, false, true};
    AppComm appComm(std::make_shared<kcomm::test::RecordingRelay>(), routing, reader, {});
    EXPECT_FALSE(routing.quic);
    EXPECT_TRUE(routing.ipv6Blocking);
    EXPECT_EQ(routing.failMode, RoutingSettings::kFailClose);
    EXPECT_TRUE(routing.intercept);
    EXPECT_EQ(trace.Count("Driver failure mode: Fail Close"), 1u);
    EXPECT_EQ(trace.Count("QUIC traffic is not allowed."), 1u);
    EXPECT_EQ(trace.Count("IPv6 traffic is not allowed."), 1u);

    // Nothing changed: no lines.
    const auto before = trace.Sink().Lines().size();
    appComm.UpdateSettingsFromConfigStore();
    EXPECT_EQ(trace.Sink().Lines().size(), before);
    reader.settings = {true, false, true, false};
    appComm.UpdateSettingsFromConfigStore();
    EXPECT_TRUE(routing.quic);
    EXPECT_FALSE(routing.ipv6Blocking);
    EXPECT_EQ(routing.failMode, RoutingSettings::kFailOpen);
    EXPECT_FALSE(routing.intercept);
    EXPECT_EQ(trace.Count("QUIC traffic is allowed."), 1u);
    // A failed read leaves the engine as it was: QUIC stays allowed from the refresh before, and
    // one trace line tells of the failure.
    reader.fail = true;
    appComm.UpdateSettingsFromConfigStore();
    EXPECT_EQ(trace.Count("configReader failed"), 1u);
    EXPECT_TRUE(routing.quic);
}

TEST(AppCommTest, UnreadableStoreLeavesADefinedFailureMode) {
    veyra::test::TraceCapture trace;
    FakeRouting routing;
    FakeReader reader;
    // Set before construction, so that the very first read fails and AppComm has to settle on fail
    // open without any stored value.
    reader.fail = true;
    AppComm appComm(std::make_shared<kcomm::test::RecordingRelay>(), routing, reader, {});
    EXPECT_EQ(trace.Count("configReader failed"), 1u);
    EXPECT_EQ(routing.failMode, RoutingSettings::kFailOpen);
    // A later change to fail-closed applies, since the mode is defined.
    reader.fail = false;
    reader.settings.failOpen = false;
    appComm.UpdateSettingsFromConfigStore();
    EXPECT_EQ(routing.failMode, RoutingSettings::kFailClose);
}

// A core service that reports its start (or not) and runs until stopped.
class FakeService {
public:
    explicit FakeService(bool reports) : m_reports(reports) {}
    PacketProviderWrapper::Service Routines() {
        return {[this] {
                    ++starts;
                    // The report comes before the wait, because startService waits for it; without
                    // it that wait runs to its deadline.
                    if (m_reports) GetAppComm()->GetPacketProvider().SetAppStartStatus(true);
                    std::unique_lock lock(m_mutex);
                    // The flag is set and checked under the mutex, so a stop that arrives before
                    // this wait is not lost.
                    m_stopped.wait(lock, [this] { return m_stop; });
                    // Cleared on the way out so that the same object can be started again; left
                    // set, the next run would end at once.
                    m_stop = false;
                },
                [this] {
                    std::lock_guard lock(m_mutex);
                    m_stop = true;
                    m_stopped.notify_all();
                }};
    }
    std::atomic<int> starts{0};

private:
    bool m_reports;
    std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stop = false;
};

// Static because the process's AppComm is given this clock's address and lives on after the call
// that made it. Time is not set back between tests.
test::FakeProviderClock& Clock() {
    static test::FakeProviderClock clock;
    return clock;
}

// The process's AppComm, made by the first bridge object of the test program.
std::unique_ptr<PacketProviderWrapper> MakeBridge() {
    return std::make_unique<PacketProviderWrapper>([] {
        // AppComm takes the routing and the reader by reference and outlives this lambda, so both
        // must be static.
        static FakeRouting routing;
        static FakeReader reader;
        return std::make_unique<AppComm>(std::make_shared<kcomm::test::RecordingRelay>(), routing, reader,
                                         PacketProvider::Dependencies{.clock = &Clock()});
    });
}

TEST(PacketProviderWrapperTest, StartStopAndStartAgain) {
    auto bridge = MakeBridge();
    AppComm* appComm = GetAppComm();
    ASSERT_NE(appComm, nullptr);
    // A second bridge shares the AppComm.
    PacketProviderWrapper second([] { return std::unique_ptr<AppComm>(); });
    // The second factory would hand over a null AppComm, so an unchanged pointer shows that it did
    // not replace the first one.
    EXPECT_EQ(GetAppComm(), appComm);

    veyra::test::TraceCapture trace;
    bridge->stopService();  // before any start: nothing
    EXPECT_FALSE(bridge->IsServiceStarted());
    FakeService service(true);
    EXPECT_TRUE(bridge->startService(service.Routines()));
    EXPECT_TRUE(bridge->IsServiceStarted());
    // A second start while the service runs is refused.
    EXPECT_FALSE(bridge->startService(service.Routines()));
    EXPECT_EQ(trace.Count("startService refused: the service is still running"), 1u);
    bridge->stopService();
    EXPECT_FALSE(bridge->IsServiceStarted());
    EXPECT_TRUE(bridge->startService(service.Routines()));
    bridge->stopService();
    EXPECT_EQ(service.starts.load(), 2);
}

TEST(PacketProviderWrapperTest, StartGivesUpAfterThreeSecondsWithoutReport) {
    auto owner = MakeBridge();
    PacketProviderWrapper& bridge = *owner;
    ASSERT_NE(GetAppComm(), nullptr);
    veyra::test::TraceCapture trace;
    FakeService silent(false);
    // Runs on another thread because startService blocks on the fake clock until a report or the
    // deadline, and this thread has to move that clock.
    auto started = std::async(std::launch::async, [&] { return bridge.startService(silent.Routines()); });
    // Time moved before the provider waits could shift the start of its deadline and leave the
    // wait with nothing to end it.
    Clock().AwaitWaiter();
    Clock().Advance(PacketProvider::kAppStartWaitMs);
    // The caller cannot tell: the service thread runs, and the stop ends it.
    EXPECT_TRUE(started.get());
    EXPECT_EQ(trace.Count("App failed to start"), 1u);
    EXPECT_TRUE(bridge.IsServiceStarted());
    // Needed before the scope ends: silent is destroyed before owner, and its start routine still
    // waits on silent's members.
    bridge.stopService();
    EXPECT_FALSE(bridge.IsServiceStarted());
}

}  // namespace
}  // namespace veyra::provider

namespace veyra::provider {
namespace {

TEST(PacketProviderWrapperTest, FlowMessagesReachTheProcessProvider) {
    auto bridge = MakeBridge();
    // Without a routing engine every flow passes through, and nothing is logged as a flow.
    const FlowDecision decision = bridge->evalEndpoint("example.com", 443, 1, 10);
    EXPECT_EQ(decision.action, config::eActionPassthru);
    EXPECT_FALSE(decision.remoteIp);
    const uint8_t answer[] = {0, 1, 0x81, 0x80};
    const DnsDelivery delivery =
        bridge->handleInboundDnsData(answer, sizeof answer, boost::asio::ip::make_address("8.8.8.8"), 53,
                                     boost::asio::ip::make_address("10.4.0.102"), 1);
    EXPECT_EQ(delivery.dnsData.Size(), 4u);
    EXPECT_FALSE(bridge->flowLoggingEnabled());
    bridge->setPacketTunnelInterface("veyr0");
    EXPECT_EQ(GetAppComm()->GetPacketProvider().GetPacketTunnelInterface(), "veyr0");

    // getPid: the owner of a real local socket, -1 for a flow no socket has.
    test::LoopbackConnection connection;
    const auto loopback = boost::asio::ip::address(boost::asio::ip::address_v4::loopback());
    // 6 is the IP protocol number of TCP. The socket belongs to this process, so the owner found
    // must be the test's own pid.
    platform::SocketPair flow{6, loopback, connection.clientPort, loopback, connection.serverPort};
    EXPECT_EQ(bridge->getPid(flow), static_cast<int32_t>(::getpid()));
    flow.remotePort = static_cast<uint16_t>(flow.remotePort + 1);
    EXPECT_EQ(bridge->getPid(flow), -1);
}

}  // namespace
}  // namespace veyra::provider
