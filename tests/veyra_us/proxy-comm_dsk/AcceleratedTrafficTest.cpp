// The accelerated bridges' traffic samples in the tunnel's statistics queue: a plain bridge counts
// both directions, a TLS bridge only what it writes to the client.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "support/TestSupport.h"
#include "tests/veyra_us/proxy-comm_dsk/BridgeFixture.h"
#include "tests/veyra_us/proxy-comm_dsk/PeerProcess.h"
#include "util/http_us/AsioHttpTransport.h"
#include "util/stats-collector_us/StatsCollector.h"
#include "veyra_us/openvpn-comm/PacketStatsQueue.h"

namespace veyra::proxycomm {
namespace {

using namespace proxycomm::test;

// Gathers the delivered samples for a test to sum up afterwards. Delivery may overlap with the
// test's own reading, so both sides take the mutex before touching the vector.
struct Recorder {
    // The time is a template parameter because its type does not matter here: it is dropped and
    // only the sample is kept.
    template <typename Time>
    void operator()(const Time&, const RTStatsComponent::TunPacketStats& sample) {
        std::lock_guard lock(mutex);
        samples.push_back(sample);
    }
    std::mutex mutex;
    std::vector<RTStatsComponent::TunPacketStats> samples;
};

// Bytes counted per direction after one exchange.
std::pair<uint64_t, uint64_t> Exchange(const boost::asio::ip::tcp::endpoint& upstream, BridgeEnvironment environment) {
    auto recorder = std::make_shared<Recorder>();
    auto collector = util::MakeStatsCollector<RTStatsComponent::TunPacketStats>(recorder);
    auto queue = std::make_shared<PacketStatsQueue>();
    queue->Start();  // as the tunnel starts it
    {
        // The inner scope ends the client first, then the proxy, before any samples are awaited.
        RunningProxy proxy(upstream, std::move(environment), queue);
        Client client(proxy.Port());
        EXPECT_TRUE(client.Send("GET http://o/ HTTP/1.1\r\n\r\n"));
        // The answer itself is dropped; reading until the close or the limit lets the exchange run
        // to its end.
        client.ReadAll(2000ms);
    }
    // A time-out is not reported here: with no samples both totals stay 0, and a caller expecting
    // bytes fails on its comparison.
    WaitFor(
        [&recorder] {
            std::lock_guard lock(recorder->mutex);
            return !recorder->samples.empty();
        },
        2000ms);
    // The wait above ends at the first sample, so this pause gives later ones time to arrive.
    std::this_thread::sleep_for(50ms);
    std::pair<uint64_t, uint64_t> bytes{0, 0};
    std::lock_guard lock(recorder->mutex);
    // Sizes are added up, so the split into samples does not matter. Direction 1 goes to the first
    // total, every other value to the second.
    for (const auto& sample : recorder->samples) {
        EXPECT_TRUE(sample.accelerated);
        EXPECT_EQ(sample.tunnelId, 7);
        (sample.direction == 1 ? bytes.first : bytes.second) += sample.size;
    }
    return bytes;
}

const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(AcceleratedTrafficTest, PlainBridgeCountsBothDirectionsWithTheSessionHeader) {
    ScriptedUpstream server([](int fd) {
        RecvUntil(fd, "\r\n\r\n", 3000ms);
        SendAll(fd, kAnswer);
    });
    const auto [up, down] = Exchange(server.Endpoint(), PlainEnvironment());
    // The client sends 26 bytes and the inserted header line adds 34, so 60 are expected upstream.
    EXPECT_EQ(up, std::string("GET http://o/ HTTP/1.1\r\nX-Ferrant-Authorization: tok-123\r\n\r\n").size());
    EXPECT_EQ(down, kAnswer.size());
}

TEST(AcceleratedTrafficTest, TlsBridgeCountsOnlyWhatReachesTheClient) {
    veyra::test::TempDir pki;
    ASSERT_EQ(veyra::test::RunProgram({PeersDir() + "/make_test_pki.sh", pki.Path().string()}), 0);
    util::http::impl::AsioHttpsTransport::SetTrustedRootsFile(pki.File("ca.pem"));
    PeerProcess server({"/usr/bin/python3", PeersDir() + "/tls_upstream.py", "--cert", pki.File("good.pem"), "--key",
                        pki.File("good.key"), "--port-file", pki.File("port"), "--log", pki.File("log")});
    const std::string port = WaitForFile(pki.File("port"));
    // Must come before std::stoi, which throws on an empty string.
    ASSERT_FALSE(port.empty());
    BridgeEnvironment environment;
    environment.sessionToken = [] { return "tok"; };
    environment.tls.serviceDomains = {"svc.test"};
    const auto [up, down] =
        Exchange({boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(std::stoi(port))}, environment);
    // The roots setting is static and would otherwise outlast this test, still naming a file in
    // its temporary directory.
    util::http::impl::AsioHttpsTransport::SetTrustedRootsFile("");
    EXPECT_EQ(up, 0u);
    // 59 bytes: the plain HTTP text, without any TLS overhead.
    EXPECT_EQ(down, std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok").size());
}

}  // namespace
}  // namespace veyra::proxycomm
