// The routing-log queue: flow pairing, concurrent producers, dropping when full.

#include <filesystem>
#include <fstream>
#include <thread>

#include "InterceptorCommFixture.h"
#include "kcomm/CommandQueue.h"
#include "logging/RoutingLog.h"
#include "veyra_us/interceptor-comm/RoutingLogQueue.h"

namespace veyra::test {
namespace {

using namespace std::chrono_literals;

util::AutoBuffer FlowRecord(uint64_t flow, int32_t protocol, uint32_t pid, std::optional<uint32_t> owner = {}) {
    kcomm::FlowLogRecord record;
    record.flowId = flow;
    record.protocol = protocol;
    record.destination = Ip("198.51.100.7");
    record.port = 443;
    record.pid = static_cast<int32_t>(pid);
    record.owner = owner;
    util::AutoBuffer buffer;
    kcomm::SerializeFlowLog(record, buffer);
    return buffer;
}

util::AutoBuffer RouteRecord(uint64_t flow, int32_t protocol, int32_t decision) {
    kcomm::RoutingLogRecord record;
    record.action = decision;
    record.reason = 4;
    record.protocol = protocol;
    record.flowId = flow;
    record.destination = Ip("198.51.100.7");
    record.port = 443;
    util::AutoBuffer buffer;
    kcomm::SerializeRoutingLog(record, buffer);
    return buffer;
}

class RoutingLogTest : public InterceptorCommTest {
protected:
    void SetUp() override {
        InterceptorCommTest::SetUp();
        m_dir = std::filesystem::temp_directory_path() / ("routelog-" + std::to_string(getpid()));
        std::filesystem::create_directories(m_dir);
        m_time = std::chrono::system_clock::now();
        logging::OpenRouteLog(m_dir.string(), m_time);
    }
    void TearDown() override {
        if (m_comm) m_comm->SendSetLogRouteDecisionEnabled(false);
        logging::CloseRouteLog();
        std::filesystem::remove_all(m_dir);
        InterceptorCommTest::TearDown();
    }
    std::vector<std::string> FileLines() {
        std::vector<std::string> lines;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) lines.push_back(line);
        }
        return lines;
    }
    std::vector<std::string> WaitForLines(std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        auto lines = FileLines();
        while (lines.size() < count && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(2ms);
            lines = FileLines();
        }
        return lines;
    }
    static std::size_t Count(const std::vector<std::string>& lines, const std::string& text) {
        std::size_t n = 0;
        for (const auto& line : lines) n += line.find(text) != std::string::npos;
        return n;
    }

    std::filesystem::path m_dir;
    std::chrono::system_clock::time_point m_time;
};

TEST_F(RoutingLogTest, FlowsArePairedPerProtocol) {
    m_peers->paths[321] = "/usr/bin/curl";
    m_comm->SendSetLogRouteDecisionEnabled(true);
    EXPECT_EQ(m_channel->Sent().back().command, kcomm::eSetLogRoutingDecision);
    EXPECT_EQ(m_channel->Sent().back().payload, std::vector<uint8_t>{1});
    m_comm->HandleRoutingLog(RouteRecord(99, 6, 1));  // never received
    m_comm->HandleFlowLog(FlowRecord(1, 6, 321));
    m_comm->HandleFlowLog(FlowRecord(1, 6, 321));  // already tracked
    m_comm->HandleFlowLog(FlowRecord(1, 17, 55));  // same id under UDP, no known path
    m_comm->HandleRoutingLog(RouteRecord(1, 6, 7));
    m_comm->HandleRoutingLog(RouteRecord(1, 17, 2));
    m_comm->AddSnoopedAddresses("log.test", {Ip("192.0.2.1"), Ip("192.0.2.2")});
    const auto lines = WaitForLines(6);
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(Count(lines, "TCP Flow 1 (198.51.100.7:443) from /usr/bin/curl received"), 1u);
    EXPECT_EQ(Count(lines, "UDP Flow 1 (198.51.100.7:443) from pid(55) received"), 1u);
    EXPECT_EQ(Count(lines, "TCP Flow 1 (198.51.100.7:443)"), 2u);
    EXPECT_EQ(Count(lines, "Domain log.test resolved to"), 2u);                 // one line per address
    EXPECT_EQ(Count(lines, "TCP Flow 1 (198.51.100.7:443) unknown (R4)"), 1u);  // decision 7 written as 0
    EXPECT_TRUE(Traced("TCP Flow 99 is not being tracked"));
    EXPECT_TRUE(Traced("TCP Flow 1 is already tracked"));

    m_comm->SendSetLogRouteDecisionEnabled(false);
    EXPECT_EQ(m_channel->Sent().back().payload, std::vector<uint8_t>{0});
    EXPECT_FALSE(m_comm->GetRoutingLogQueue());
    m_comm->HandleFlowLog(FlowRecord(5, 6, 1));
}

TEST_F(RoutingLogTest, FlowsWhoseDecisionNeverComesAreForgottenOldestFirst) {
    m_comm->SendSetLogRouteDecisionEnabled(true);
    auto queue = m_comm->GetRoutingLogQueue();
    ASSERT_TRUE(queue);
    // More received flows than are kept, none of them routed; fed at the pace the worker takes them.
    const std::size_t flows = RoutingLogQueue::kMaxTrackedFlows + 500;
    for (std::size_t flow = 1; flow <= flows; ++flow) {
        m_comm->HandleFlowLog(FlowRecord(flow, 6, 1));
        if (flow % 256 == 0) {
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (queue->TrackedFlows() < std::min(flow, RoutingLogQueue::kMaxTrackedFlows) &&
                   std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(1ms);
        }
    }
    m_comm->HandleRoutingLog(RouteRecord(1, 6, 1));      // the oldest: forgotten
    m_comm->HandleRoutingLog(RouteRecord(flows, 6, 1));  // the newest: still paired
    const auto lines = WaitForLines(flows + 1);
    EXPECT_EQ(Count(lines, "TCP Flow " + std::to_string(flows) + " (198.51.100.7:443)"), 2u);  // received, routed
    EXPECT_TRUE(Traced("TCP Flow 1 is not being tracked"));
    EXPECT_LE(queue->TrackedFlows(), RoutingLogQueue::kMaxTrackedFlows);
}

TEST_F(RoutingLogTest, ClosedLogQueuesNothing) {
    logging::CloseRouteLog();
    m_comm->SendSetLogRouteDecisionEnabled(true);
    m_comm->HandleFlowLog(FlowRecord(1, 6, 1));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(FileLines().empty());
}

TEST_F(RoutingLogTest, ConcurrentProducersPairFlowsAndNeverBlock) {
    m_comm->SendSetLogRouteDecisionEnabled(true);
    constexpr int kFlows = 200;
    std::thread flows([&] {
        for (int i = 0; i < kFlows; ++i) {
            m_comm->HandleFlowLog(FlowRecord(static_cast<uint64_t>(i), 6, 1));
            m_comm->HandleRoutingLog(RouteRecord(static_cast<uint64_t>(i), 6, 1));
        }
    });
    std::vector<std::thread> domains;
    for (int t = 0; t < 3; ++t) {
        domains.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                m_comm->AddSnoopedAddresses("d" + std::to_string(t) + "-" + std::to_string(i) + ".test",
                                            {Ip("192.0.2." + std::to_string(i + 1))});
            }
        });
    }
    flows.join();
    for (auto& thread : domains) thread.join();
    // The ring holds 1024 items and the worker drains it every millisecond; a burst bigger than the
    // ring may drop records but never blocks, and every routed line follows its received line.
    const auto lines = WaitForLines(2 * kFlows + 150);
    std::map<std::string, int> state;
    for (const auto& line : lines) {
        const auto at = line.find("TCP Flow ");
        if (at == std::string::npos) continue;
        const std::string id = line.substr(at + 9, line.find(' ', at + 9) - at - 9);
        if (line.find(" received") != std::string::npos) {
            EXPECT_EQ(state[id]++, 0) << line;
        } else {
            EXPECT_EQ(state[id]++, 1) << line;
        }
    }
    EXPECT_EQ(Count(lines, "TCP Flow"), 2u * kFlows);
    EXPECT_EQ(Count(lines, "resolved to"), 150u);
}

TEST_F(RoutingLogTest, FullRingDropsTheNewestItemWithoutBlocking) {
    RoutingLogQueue queue([](uint32_t) { return std::string("/bin/x"); });
    for (uint64_t i = 0; i < 1024; ++i) {
        ASSERT_TRUE(queue.Enqueue(RoutingLogItem{RoutingLogItem::eFlowReceived, FlowRecord(i, 17, 1), m_time}));
    }
    EXPECT_FALSE(queue.Enqueue(RoutingLogItem{RoutingLogItem::eFlowReceived, FlowRecord(5000, 17, 1), m_time}));
    queue.Start();
    const auto lines = WaitForLines(1024);
    ASSERT_EQ(lines.size(), 1024u);
    EXPECT_NE(lines.front().find("UDP Flow 0 "), std::string::npos);
    EXPECT_NE(lines.back().find("UDP Flow 1023 "), std::string::npos);
    EXPECT_EQ(Count(lines, "Flow 5000 "), 0u);
    queue.Stop();
}

// The flows of each account as the routing log's bounds let them through: an account is the real uid
// of the flow's process (here root's, this test's own pid), the flows whose process is not known are
// one account; a flow the bounds drop gets neither of its two lines, and the others keep theirs.
TEST_F(RoutingLogTest, AFlowTheBoundsDropGetsNeitherLineAndOtherAccountsKeepTheirs) {
    logging::RouteLogLimits limits;
    limits.flowsPerAccountPerDay = 3;
    // A day of its own: the accounts' counts are the process's.
    limits.clock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 40)); };
    logging::OpenRouteLog(m_dir.string(), m_time, limits);
    const auto self = static_cast<uint32_t>(::getpid());
    m_peers->paths[self] = "/usr/bin/self";
    m_comm->SendSetLogRouteDecisionEnabled(true);
    for (uint64_t flow = 1; flow <= 10; ++flow) {
        m_comm->HandleFlowLog(FlowRecord(flow, 17, flow % 2 == 0 ? self : static_cast<uint32_t>(-1)));
        m_comm->HandleRoutingLog(RouteRecord(flow, 17, 2));
    }
    WaitForLines(12 + 2);
    std::this_thread::sleep_for(50ms);  // nothing more comes
    m_comm->SendSetLogRouteDecisionEnabled(false);
    logging::CloseRouteLog();
    const auto lines = FileLines();
    EXPECT_EQ(Count(lines, "from /usr/bin/self received"), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(Count(lines, "from pid(-1) received"), 3u);
    EXPECT_EQ(Count(lines, "sent direct (R4)"), 6u);
    for (uint64_t flow : {2, 4, 6, 1, 3, 5})
        EXPECT_EQ(Count(lines, "UDP Flow " + std::to_string(flow) + " ("), 2u) << flow;
    for (uint64_t flow : {7, 8, 9, 10}) EXPECT_EQ(Count(lines, "UDP Flow " + std::to_string(flow) + " ("), 0u) << flow;
    EXPECT_EQ(Count(lines, "2 flows of uid " + std::to_string(::getuid()) + " were dropped from the routing log"), 1u);
    EXPECT_EQ(Count(lines, "2 flows of an unknown account were dropped from the routing log"), 1u);
}

// A flow whose record names its socket's owner is charged to that account, whatever its pid: one
// account's flood of flows of no known process leaves the other accounts' flows (and those of no
// known account) in the log, and a pid that is now another account's process charges nobody else.
TEST_F(RoutingLogTest, FlowsAreChargedToTheAccountThatOwnsTheirSocket) {
    logging::RouteLogLimits limits;
    limits.flowsPerAccountPerDay = 3;
    limits.clock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 41)); };
    logging::OpenRouteLog(m_dir.string(), m_time, limits);
    const auto self = static_cast<uint32_t>(::getpid());
    const auto none = static_cast<uint32_t>(-1);
    m_peers->paths[self] = "/usr/bin/self";
    m_comm->SendSetLogRouteDecisionEnabled(true);
    struct Flows {
        uint64_t first, last;
        uint32_t pid;
        std::optional<uint32_t> owner;
    };
    const Flows flows[] = {
        {1, 10, none, 65534},   // the flood
        {11, 13, none, 4242},   // another account's
        {14, 16, self, 65533},  // this process's pid, but the socket is another account's
        {17, 19, self, {}},     // this process's account: nothing charged to it so far
        {20, 22, none, {}},     // no known account: nothing charged to it so far
    };
    for (const auto& range : flows) {
        for (uint64_t flow = range.first; flow <= range.last; ++flow) {
            m_comm->HandleFlowLog(FlowRecord(flow, 17, range.pid, range.owner));
            m_comm->HandleRoutingLog(RouteRecord(flow, 17, 2));
        }
    }
    WaitForLines(2 * 15 + 1);
    std::this_thread::sleep_for(50ms);  // nothing more comes
    m_comm->SendSetLogRouteDecisionEnabled(false);
    logging::CloseRouteLog();
    const auto lines = FileLines();
    for (uint64_t flow = 1; flow <= 22; ++flow)
        EXPECT_EQ(Count(lines, "UDP Flow " + std::to_string(flow) + " ("), flow >= 4 && flow <= 10 ? 0u : 2u)
            << flow << ::testing::PrintToString(lines);
    EXPECT_EQ(Count(lines, "7 flows of uid 65534 were dropped from the routing log"), 1u);
    EXPECT_EQ(Count(lines, "were dropped from the routing log"), 1u);
}

TEST(RealUidOfProcessTest, TheRealUidOfAProcessAndNoneForNoProcess) {
    EXPECT_EQ(RealUidOfProcess(static_cast<int32_t>(::getpid())), std::optional<uint32_t>(::getuid()));
    EXPECT_EQ(RealUidOfProcess(1), std::optional<uint32_t>(0));
    for (int32_t pid : {-1, 0, 0x7ffffff0}) EXPECT_FALSE(RealUidOfProcess(pid)) << pid;
}

TEST(DomainRecordTest, RoundTripAndCutRecords) {
    const auto record = SerializeDomainRecord("a.test", {"192.0.2.1", "2001:db8::1"});
    EXPECT_EQ(record.Size(), 4u + 6 + 4 + 9 + 4 + 11);
    std::string domain;
    std::vector<std::string> addresses;
    ASSERT_TRUE(DeserializeDomainRecord(record, domain, addresses));
    EXPECT_EQ(domain, "a.test");
    EXPECT_EQ(addresses, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
    util::AutoBuffer cut(record.Data(), record.Size() - 1);
    EXPECT_FALSE(DeserializeDomainRecord(cut, domain, addresses));
}

}  // namespace
}  // namespace veyra::test
