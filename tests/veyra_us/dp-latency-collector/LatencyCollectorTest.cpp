/*
 * Runs the datapod latency collector against an emulated health page and checks the events and
 * statistics it hands to a recording reporter. The fixture supplies the collector's ports: the
 * datapod list, the outbound address and a send function that leads to the emulator or, in some
 * tests, to a stopped pool or to futures that stay pending. A test sets the list or address, calls
 * Handle to start a pass, and has to wait with WaitForPasses before it reads the results, since
 * Handle returns while the pass is still running.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "tests/fixtures/CloudEmulator.h"
#include "util/clock_us/Ticker.h"
#include "util/httpclient_us/BaseHttpClient.h"
#include "util/threading_us/ThreadPool.h"
#include "veyra_us/dp-latency-collector/DatapodLatencyCollector.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelFakes.h"

namespace veyra {
namespace {

using openvpn::fakes::RecordingReporter;

// The address serves as a label in the reports; no test connects to it, because the send ports go
// to the local emulator or nowhere. make_address throws on text that is not an IP address.
config::DatapodConnectionListItem Item(const std::string& name, const std::string& address, uint8_t isOverride = 0) {
    return config::DatapodConnectionListItem(name, util::IP::IpAddr_t(boost::asio::ip::make_address(address)),
                                             isOverride);
}

// The order of members matters: the emulator is built from dir, so dir has to come first. The
// ports capture the fixture, and each test keeps its collector as a local, which is gone before
// these members are.
struct LatencyCollectorTest : ::testing::Test {
    veyra::test::TempDir dir;
    veyra::test::CloudEmulator emulator{dir, veyra::test::CloudEmulator::PlainHttp{}};
    std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
    std::vector<config::DatapodConnectionListItem> list;
    std::string outbound = "10.0.0.5";
    // Atomic because a send can run on a pool thread while the test thread reads the count.
    std::atomic<int> sends{0};
    std::shared_ptr<util::ThreadPool> pool = std::make_shared<util::ThreadPool>("DPTestPool", 1);

    // The list, the outbound address and the pool are read from the fixture at each call, not when
    // the ports are made, so a test can change them after Create and the next Handle sees the new
    // values. The reporter is fixed here.
    LatencyCollectorPorts Ports() {
        LatencyCollectorPorts ports;
        ports.connectList = [this] { return std::optional(list); };
        ports.outboundAddress = [this] { return util::IP::IpAddr_t(boost::asio::ip::make_address(outbound)); };
        // Every datapod's health page is the emulator's.
        ports.send = [this](const std::string&, const util::HttpRequest& request,
                            std::future<util::HttpResponse>& result) -> std::shared_ptr<void> {
            ++sends;
            auto client = std::make_shared<util::DirectHttpClient>(util::HttpProtocol::http, "127.0.0.1",
                                                                   emulator.Port(), pool, util::GetDefaultTicker());
            // The answer comes back through the out parameter; the returned pointer is only a
            // handle that keeps the client alive for as long as the caller holds it.
            result = (*client)(request);
            return client;
        };
        ports.multipleConcurrentUsers = [] { return false; };
        ports.postEvents = [] { return true; };
        ports.reporter = reporter;
        return ports;
    }
};

TEST_F(LatencyCollectorTest, MeasuresEachDatapodAndRecordsUpToThree) {
    auto collector = DatapodLatencyCollector::Create(pool, Ports());
    // Filled after Create, which works because the list port copies it at each call.
    list = {Item("dp-a", "192.0.2.1"), Item("dp-b", "192.0.2.2")};
    collector->Handle({});
    ASSERT_TRUE(collector->WaitForPasses(std::chrono::seconds(10)));
    const auto events = reporter->EventsOf<DCLatencyEvent>();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].datapodVip, "192.0.2.1");
    EXPECT_EQ(events[0].datacenterName, "dp-a");
    EXPECT_EQ(events[0].datapodIndex, "0");
    EXPECT_EQ(events[1].datapodIndex, "1");
    const auto names = reporter->RecordsOf<RTStatsComponent::DatapodInfoStats>();
    ASSERT_EQ(names.size(), 1u);
    // One record names the datapods of the whole pass: with two in the list the second place is
    // filled and the third stays empty.
    EXPECT_EQ(names[0].dp2Name, "dp-b");
    EXPECT_FALSE(names[0].dp3Ip);
    const auto timings = reporter->RecordsOf<RTStatsComponent::DatapodTimingStats>();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_TRUE(timings[0].dp1 && timings[0].dp2 && !timings[0].dp3);
    const auto requests = emulator.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].at("path").as_string(), kDatapodHealthPath);
    EXPECT_EQ(requests[0].at("method").as_string(), "GET");
}

TEST_F(LatencyCollectorTest, SameListAndAddressSendNothingANewAddressMeasuresAgain) {
    auto collector = DatapodLatencyCollector::Create(pool, Ports());
    list = {Item("dp-a", "192.0.2.1")};
    collector->Handle({});
    ASSERT_TRUE(collector->WaitForPasses(std::chrono::seconds(10)));
    collector->Handle({});
    ASSERT_TRUE(collector->WaitForPasses(std::chrono::seconds(10)));
    // The second Handle found the same list and the same outbound address, so the count is still
    // that of the first pass.
    EXPECT_EQ(sends.load(), 1);
    // The list is unchanged; the new local address alone is reason enough to measure again, which
    // brings the count to 2.
    outbound = "10.0.0.6";
    collector->Handle({});
    ASSERT_TRUE(collector->WaitForPasses(std::chrono::seconds(10)));
    EXPECT_EQ(sends.load(), 2);
    list.clear();
    collector->Handle({});
    EXPECT_EQ(sends.load(), 2);
}

TEST_F(LatencyCollectorTest, OverrideDatapodAndLongLists) {
    auto collector = DatapodLatencyCollector::Create(pool, Ports());
    list = {Item("override", "192.0.2.9", 1)};
    collector->Handle({});
    ASSERT_TRUE(collector->WaitForPasses(std::chrono::seconds(10)));
    // An override datapod is reported with an empty index, where the first of an ordinary list
    // gets "0".
    EXPECT_EQ(reporter->EventsOf<DCLatencyEvent>().back().datapodIndex, "");
    list = {Item("a", "192.0.2.1"), Item("b", "192.0.2.2"), Item("c", "192.0.2.3"), Item("d", "192.0.2.4")};
    collector->Handle({});
    ASSERT_TRUE(collector->WaitForPasses(std::chrono::seconds(10)));
    // One event from the override pass and four from this one: events are not limited to three
    // datapods. The two passes together leave a single name record and a single timing record.
    EXPECT_EQ(reporter->EventsOf<DCLatencyEvent>().size(), 5u);
    EXPECT_EQ(reporter->RecordsOf<RTStatsComponent::DatapodInfoStats>().size(), 1u);
    EXPECT_EQ(reporter->RecordsOf<RTStatsComponent::DatapodTimingStats>().size(), 1u);
}

TEST_F(LatencyCollectorTest, SlowAndFailingDatapodsCountZero) {
    // Has to be replaced before Ports and Create are called; the send port reads the member at
    // each call, so the clients use the new pool too.
    pool = std::make_shared<util::ThreadPool>("DPTestPool4", 4);
    // The page answers, but with an error status, and that gives a latency of 0 rather than the
    // measured time.
    emulator.SetRoute(kDatapodHealthPath, {veyra::test::Answer(503, "down")});
    auto collector = DatapodLatencyCollector::Create(pool, Ports());
    list = {Item("a", "192.0.2.1")};
    collector->Handle({});
    ASSERT_TRUE(collector->WaitForPasses(std::chrono::seconds(10)));
    EXPECT_EQ(reporter->EventsOf<DCLatencyEvent>().back().rttLatencyMs, 0u);

    // This time the status is good but the answer is delayed, and the timing is again 0.
    emulator.SetScenario(boost::json::object{
        {"routes", boost::json::object{{kDatapodHealthPath,
                                        boost::json::array{boost::json::object{{"status", 200}, {"delay", 0.3}}}}}}});
    // Without a new address the unchanged list would start no measurement.
    outbound = "10.0.0.9";
    collector->Handle({});
    ASSERT_TRUE(collector->WaitForPasses(std::chrono::seconds(10)));
    EXPECT_EQ(reporter->RecordsOf<RTStatsComponent::DatapodTimingStats>().back().dp1, 0);
}

// A transfer that never ran (its client's pool was stopping and refused it: the future reports a
// broken promise) counts as a datapod that did not answer; the pass goes on to the next one.
TEST_F(LatencyCollectorTest, ATransferThatNeverRanCountsZero) {
    auto stopped = std::make_shared<util::ThreadPool>("DPTestStopped", 1);
    // Stopped before any client gets it, so the transfer given to it is refused rather than
    // interrupted.
    stopped->Stop();
    auto ports = Ports();
    ports.send = [this, stopped](const std::string& address, const util::HttpRequest& request,
                                 std::future<util::HttpResponse>& result) -> std::shared_ptr<void> {
        // Only the first datapod gets the stopped pool; the second uses the working one and shows
        // whether the pass went on.
        auto client =
            std::make_shared<util::DirectHttpClient>(util::HttpProtocol::http, "127.0.0.1", emulator.Port(),
                                                     address == "192.0.2.1" ? stopped : pool, util::GetDefaultTicker());
        result = (*client)(request);
        return client;
    };
    auto collector = DatapodLatencyCollector::Create(pool, ports);
    list = {Item("dp-a", "192.0.2.1"), Item("dp-b", "192.0.2.2")};
    collector->Handle({});
    ASSERT_TRUE(collector->WaitForPasses(std::chrono::seconds(10)));
    const auto events = reporter->EventsOf<DCLatencyEvent>();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].datacenterName, "dp-a");
    EXPECT_EQ(events[0].rttLatencyMs, 0u);
    EXPECT_EQ(events[1].datacenterName, "dp-b");
    const auto timings = reporter->RecordsOf<RTStatsComponent::DatapodTimingStats>();
    ASSERT_EQ(timings.size(), 1u);
    // The failed datapod keeps its place in the timing record with a 0; it is not left out.
    EXPECT_EQ(timings[0].dp1, 0);
    // The one request is dp-b's; the refused transfer never reached the emulator.
    EXPECT_EQ(emulator.Requests().size(), 1u);
}

TEST_F(LatencyCollectorTest, ANewListNeverWaitsForTheRunningPass) {
    pool = std::make_shared<util::ThreadPool>("DPTestPool2", 2);
    emulator.SetScenario(boost::json::object{
        {"routes",
         boost::json::object{{kDatapodHealthPath, boost::json::array{boost::json::object{{"hang", true}}}}}}});
    auto ports = Ports();
    // No promise is ever fulfilled, so each wait runs until it times out or is cancelled. They are
    // declared before the collector and so outlive it; destroying one earlier would end its wait
    // with a broken promise. Eight are more than the two starts of one datapod can use.
    std::vector<std::promise<util::HttpResponse>> hanging(8);
    std::atomic<size_t> next{0};
    // Nothing is sent; each call takes the next pending future. The returned int merely stands in
    // as a handle that is not null.
    ports.send = [&](const std::string&, const util::HttpRequest&, std::future<util::HttpResponse>& result) {
        result = hanging[next++].get_future();
        return std::make_shared<int>(0);
    };
    auto collector = DatapodLatencyCollector::Create(pool, ports);
    // Longer than the 1000 ms allowed below: if the second Handle waited for the first pass to
    // time out, the two calls would take about 1500 ms and the check would fail.
    collector->SetPerDatapodWaitForTest(std::chrono::milliseconds(1500));
    list = {Item("a", "192.0.2.1")};
    const auto start = std::chrono::steady_clock::now();
    collector->Handle({});  // first start: no wait either
    list = {Item("b", "192.0.2.2")};
    collector->Handle({});  // while the first pass waits for its answer
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(spent, std::chrono::milliseconds(1000));
    // The cancelled first start counts as well.
    EXPECT_EQ(collector->StartsForTest(), 2u);
    ASSERT_TRUE(collector->WaitForPasses(std::chrono::seconds(10)));
    // The cancelled start reports nothing; the later one reports its datapod (timed out: 0).
    const auto events = reporter->EventsOf<DCLatencyEvent>();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].datacenterName, "b");
}

}  // namespace
}  // namespace veyra
