#include <gtest/gtest.h>

#include <thread>

#include "fake/ifaddrs/FakeInterfaceAddressReader.h"
#include "fake/netlink/FakeNetworkChangeNotifier.h"
#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "tests/util/outbound_us/OutboundTestSupport.h"
#include "util/netstate_us/NetworkState.h"

namespace veyra::util {
namespace {

using namespace std::chrono_literals;
using platform::FakeInterfaceAddressReader;
using test::AddressRecorder;
using test::SegmentRecorder;

const std::string kLongLabelHost = std::string(64, 'a') + ".invalid";  // refused without a DNS query

class OutboundAddressSignalerTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::TraceEnabled() = true;
        logging::SetTraceSink(&m_log);
        m_routes = std::make_shared<platform::FakeDefaultRouteReader>();
        m_routes->SetReachable(true);
        SetNetworkStateRouteReader(m_routes);
        SetCaptiveProbeHost("127.0.0.1", test::ClosedLoopbackPort());  // refused: not captive
        ResetNetworkStateForTesting();
        m_interfaces = std::make_shared<FakeInterfaceAddressReader>();
        m_interfaces->SetAddresses({FakeInterfaceAddressReader::V4("eth0", "192.168.1.20", "255.255.255.0")});
        platform::SetInterfaceAddressReader(m_interfaces);
        m_notifier = std::make_shared<platform::FakeNetworkChangeNotifier>();
    }
    void TearDown() override {
        m_signaler.reset();
        platform::SetInterfaceAddressReader(nullptr);
        SetNetworkStateRouteReader(nullptr);
        SetCaptiveProbeHost(kDefaultCaptiveProbeHost);
        ResetNetworkStateForTesting();
        logging::SetTraceSink(nullptr);
        logging::TraceEnabled() = false;
    }

    // A signaler whose periodic run practically never comes, over the fake notifier.
    void Make(const std::string& host, int32_t delay, std::chrono::milliseconds delayUnit = 1s, int period = 3600,
              std::chrono::milliseconds periodUnit = 1s) {
        OutboundAddressSignaler::Options options;
        options.networkChangeSignaler = NetworkChangeSignaler::Create(m_notifier);
        options.delayUnit = delayUnit;
        options.periodUnit = periodUnit;
        m_signaler = std::make_unique<OutboundAddressSignaler>(host, period, delay, nullptr, options);
        m_signaler->Connect(m_addresses);
        m_signaler->Connect(m_segments);
    }
    size_t Lines(const std::string& text) { return m_log.LinesContaining(text).size(); }
    bool WaitLines(const std::string& text, size_t count, std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (Lines(text) < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    platform::RecordingSystemLog m_log;
    std::shared_ptr<platform::FakeDefaultRouteReader> m_routes;
    std::shared_ptr<FakeInterfaceAddressReader> m_interfaces;
    std::shared_ptr<platform::FakeNetworkChangeNotifier> m_notifier;
    std::shared_ptr<AddressRecorder> m_addresses = std::make_shared<AddressRecorder>();
    std::shared_ptr<SegmentRecorder> m_segments = std::make_shared<SegmentRecorder>();
    std::unique_ptr<OutboundAddressSignaler> m_signaler;
};

TEST_F(OutboundAddressSignalerTest, StartPostsTheInitialEvents) {
    Make("127.0.0.1", 1);
    m_signaler->Start();
    ASSERT_TRUE(m_addresses->WaitFor(1));
    ASSERT_TRUE(m_segments->WaitFor(1));
    const auto event = m_addresses->Events().front();
    EXPECT_TRUE(event.initial);
    EXPECT_EQ(event.host, "127.0.0.1");
    EXPECT_EQ(IP::IpAddrToString(event.address), "127.0.0.1");
    EXPECT_FALSE(event.gateway.IsValid());
    EXPECT_FALSE(event.error);
    EXPECT_EQ(m_segments->Events().front(), (std::set<std::string>{"192.168.1.20/24"}));
    EXPECT_EQ(Lines("Resolved 127.0.0.1 to 127.0.0.1:80"), 1u);
    EXPECT_EQ(Lines("Outbound address used for connection to 127.0.0.1:80 is 127.0.0.1:"), 1u);
    // The network-change sources are registered while the signaler runs.
    EXPECT_TRUE(m_notifier->FireReachability());

    // A second Start repeats the initial events and replaces the network-change handler.
    m_signaler->Stop();
    EXPECT_FALSE(m_notifier->FireReachability());
    m_signaler->Start();
    ASSERT_TRUE(m_addresses->WaitFor(2));
    EXPECT_TRUE(m_addresses->Events()[1].initial);
    EXPECT_EQ(Lines("Resolved 127.0.0.1"), 2u);  // resolved afresh
}

TEST_F(OutboundAddressSignalerTest, BurstOfChangesGivesOneEvaluationOneDelayAfterTheLast) {
    Make("127.0.0.1", 3);  // three real seconds
    m_signaler->Start();
    ASSERT_TRUE(m_addresses->WaitFor(1));
    const std::string evaluated = "Outbound address for 127.0.0.1 did not change (127.0.0.1)";
    // A burst of changes 50 ms apart (half a second from the first to the last).
    std::chrono::steady_clock::time_point lastChange;
    for (int i = 0; i < 10; ++i) {
        if (i > 0) std::this_thread::sleep_for(50ms);
        lastChange = std::chrono::steady_clock::now();
        ASSERT_TRUE(i % 2 ? m_notifier->FireReachability() : m_notifier->FireGlobalState());
    }
    ASSERT_TRUE(WaitLines(evaluated, 1, 30s));
    const auto after = std::chrono::steady_clock::now() - lastChange;
    // One delay after the last change: not sooner (a delay counted from an earlier change of the burst
    // would end at least 450 ms sooner), and well before a second delay would have passed.
    EXPECT_GE(after, 3s - 50ms);
    EXPECT_LT(after, 5500ms);
    // One change more, after the evaluation: an evaluation left over from the burst would have come
    // before the one this change gives.
    ASSERT_TRUE(m_notifier->FireReachability());
    ASSERT_TRUE(WaitLines(evaluated, 2, 30s));
    // The evaluation writes its segments line after its address line: waited for, not read between.
    ASSERT_TRUE(WaitLines("Local Segments are not changed with size 1", 2, 30s));
    EXPECT_EQ(Lines(evaluated), 2u);
    EXPECT_EQ(Lines("Local Segments are not changed with size 1"), 2u);
    // Nothing changed: no events beyond the initial ones.
    EXPECT_EQ(m_addresses->Events().size(), 1u);
    EXPECT_EQ(m_segments->Events().size(), 1u);
}

TEST_F(OutboundAddressSignalerTest, EventsOnlyOnChange) {
    Make("127.0.0.1", 0);  // evaluates at once on every trigger
    m_signaler->Start();
    ASSERT_TRUE(m_addresses->WaitFor(1));
    ASSERT_TRUE(m_segments->WaitFor(1));

    // The network goes away: the address becomes empty, without an error.
    m_routes->SetReachable(false);
    ASSERT_TRUE(m_notifier->FireReachability());
    ASSERT_TRUE(m_addresses->WaitFor(2));
    auto event = m_addresses->Events()[1];
    EXPECT_FALSE(event.initial);
    EXPECT_FALSE(event.address.IsValid());
    EXPECT_FALSE(event.error);
    EXPECT_EQ(Lines("Cannot find outbound address when network is Disconnected"), 1u);
    EXPECT_EQ(Lines("Outbound address for 127.0.0.1 changed.  Was: 127.0.0.1; Is: 0.0.0.0; Err: system:0"), 1u);

    // Same state again: no event.
    ASSERT_TRUE(m_notifier->FireGlobalState());
    ASSERT_TRUE(WaitLines("did not change", 1));

    // Back: the address returns.
    m_routes->SetReachable(true);
    ASSERT_TRUE(m_notifier->FireReachability());
    ASSERT_TRUE(m_addresses->WaitFor(3));
    EXPECT_EQ(IP::IpAddrToString(m_addresses->Events()[2].address), "127.0.0.1");

    // Segments that change in content but not in number are signalled.
    m_interfaces->SetAddresses({FakeInterfaceAddressReader::V4("eth0", "192.168.7.20", "255.255.255.0")});
    ASSERT_TRUE(m_notifier->FireGlobalState());
    ASSERT_TRUE(m_segments->WaitFor(2));
    EXPECT_EQ(m_segments->Events()[1], (std::set<std::string>{"192.168.7.20/24"}));
    EXPECT_EQ(Lines("Local Segments are changed from size 1 to size 1"), 1u);
    ASSERT_TRUE(m_notifier->FireGlobalState());
    ASSERT_TRUE(WaitLines("Local Segments are not changed with size 1", 3));
    EXPECT_EQ(m_segments->Events().size(), 2u);
    EXPECT_EQ(m_addresses->Events().size(), 3u);
}

TEST_F(OutboundAddressSignalerTest, ZeroDelayEvaluatesOnEveryPeriodicRun) {
    Make("127.0.0.1", 0, 1s, 1, 50ms);  // a "second" of period is 50 ms here
    m_signaler->Start();
    EXPECT_TRUE(WaitLines("Outbound address for 127.0.0.1 did not change", 4, 2s));
}

TEST_F(OutboundAddressSignalerTest, UnresolvableHostIsRetriedAtEachEvaluation) {
    Make(kLongLabelHost, 0);
    m_signaler->Start();
    ASSERT_TRUE(m_addresses->WaitFor(1));
    const auto event = m_addresses->Events().front();
    EXPECT_TRUE(event.initial);
    EXPECT_FALSE(event.address.IsValid());
    EXPECT_TRUE(event.error);
    ASSERT_TRUE(m_notifier->FireReachability());
    ASSERT_TRUE(WaitLines("did not change", 1));
    EXPECT_EQ(Lines("Could not resolve " + kLongLabelHost + " to endpoint"), 2u);
}

TEST(OutboundAddressFunctionsTest, ResolutionAndOneShotAddress) {
    std::vector<OutboundEndpoint> endpoints{OutboundEndpoint()};
    EXPECT_FALSE(ResolveHostName("127.0.0.1", "443", endpoints, true));
    ASSERT_EQ(endpoints.size(), 2u);  // appended, not cleared
    EXPECT_EQ(endpoints[1].port(), 443);
    EXPECT_TRUE(ResolveHostName(kLongLabelHost, "80", endpoints));
    EXPECT_EQ(endpoints.size(), 2u);

    // IPv6-only host: the one-shot resolution is IPv4 only.
    boost::system::error_code error;
    EXPECT_FALSE(GetOutboundAddressForHost("::1", error).IsValid());
    EXPECT_TRUE(error);
}

}  // namespace
}  // namespace veyra::util
