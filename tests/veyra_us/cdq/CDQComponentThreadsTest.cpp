// The component with its own ViDodado and I/O threads: a stream held, answered by a query over
// loopback, sent straight, and reported with its counters when it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "OneShotServer.h"
#include "util/packet_us/PacketHeaders.h"
#include "veyra_us/cdq/CDQComponent.h"
#include "veyra_us/cdq/CdqPackets.h"

namespace veyra {
namespace {

namespace IP = util::IP;

// Takes one stream through a running CDQComponent with hand-built TCP packets: the SYN, the
// request data, then the end of the stream. The component works on its own threads, so the test
// polls its state and the shared counters instead of expecting results when a call returns. Two
// loopback servers take the connections, the first answering the query and the second the closing
// report.
IP::IpAddr_t ThreadsAddr(const char* text) { return IP::IpAddr_t(boost::asio::ip::make_address(text)); }

struct CountingPaths : CdqInterceptorComm, CdqConnectionManager {
    void SendCommandToInterceptor(uint32_t command, const util::AutoBuffer&) override {
        if (command == eInjectIntoOutbound) ++direct;
    }
    void SendPacket(util::AutoBuffer&) override { ++cloud; }
    // Atomic because the test thread reads the counts while the component's threads may still be
    // sending.
    std::atomic<int> direct{0};
    std::atomic<int> cloud{0};
};

util::AutoBuffer ThreadsSegment(uint32_t seq, uint32_t ack, uint8_t flags, const std::string& payload = "") {
    cdq::TcpSegmentFields fields{
        ThreadsAddr("10.0.0.5"), 50000, ThreadsAddr("203.0.113.7"), 80, seq, ack, flags, nullptr, 0};
    util::AutoBuffer packet = cdq::BuildTcpSegment(fields);
    packet.Append(payload.data(), static_cast<uint32_t>(payload.size()));
    // The length has to be set after the payload is appended and before the checksums, since both
    // checksums cover a length that includes the payload.
    IP::SetLengthToBufferSize(packet);
    IP::UpdateIpHeaderChecksum(packet);
    IP::UpdateTcpChecksum(packet);
    return packet;
}

template <typename Predicate>
bool WaitFor(Predicate predicate) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(CdqThreads, QueryStraightAndReport) {
    test::OneShotServer query(test::OneShotServer::Mode::eAnswer, "HTTP/1.1 204 No Content\r\n\r\n");
    test::OneShotServer report(test::OneShotServer::Mode::eAnswer, "HTTP/1.1 205 Reset Content\r\n\r\n");
    auto reportRequest = report.Request();
    const uint16_t ports[2] = {query.Port(), report.Port()};
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto paths = std::make_shared<CountingPaths>();
    CDQComponent::Options options;
    options.viDodado = true;
    // Ignores the stream's real server and alternates the ports: call 0 gets the query server,
    // call 1 the report server. The count sits behind a shared pointer, so copies of this callable
    // advance the same number.
    options.queryTarget = [ports, calls](const boost::asio::ip::tcp::endpoint&) {
        return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), ports[(*calls)++ % 2]);
    };
    CDQComponent component(paths, paths, options);
    auto state = [&] { return component.StateOf(ThreadsAddr("10.0.0.5"), 50000); };

    auto syn = ThreadsSegment(1000, 0, cdq::kTcpSyn);
    EXPECT_TRUE(component.CheckViDodado(syn));
    ASSERT_TRUE(WaitFor([&] { return state() == CDQComponent::eStart && paths->direct == 1; }));
    // The SYN used up sequence number 1000, so the first data byte is 1001.
    auto data = ThreadsSegment(1001, 5001, cdq::kTcpAck, "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n");
    EXPECT_TRUE(component.CheckViDodado(data));
    ASSERT_TRUE(WaitFor([&] { return state() == CDQComponent::eStraight; }));
    EXPECT_TRUE(WaitFor([&] { return paths->direct == 2; }));
    EXPECT_EQ(paths->cloud, 0);

    component.StreamEnded(ThreadsAddr("10.0.0.5"), 50000, 512, 64);
    EXPECT_EQ(reportRequest.get(), "GET / HTTP/1.1\r\nHost: a.example\r\nX-Veyra-Direct: http>512<64\r\n\r\n");
    EXPECT_EQ(state(), -1);
}

}  // namespace
}  // namespace veyra
