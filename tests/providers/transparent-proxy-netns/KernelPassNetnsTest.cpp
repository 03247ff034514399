// The kernel pass on the real kernel: flows to passed ports leave the client straight, never
// reaching the proxy (their connections carry the pass mark), while the proxy still takes the
// others; the passed ones are still logged, from the kernel's connection events, while flow
// logging is on.

#include <algorithm>
#include <chrono>
#include <thread>

#include "ProxyFixture.h"
#include "fake/interception/FakeConnectionEvents.h"

namespace veyra::provider {
namespace {

using namespace std::chrono_literals;

template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class KernelPassNetnsTest : public PortServersFixture {
protected:
    TransparentProxyProvider::Dependencies PassDeps() {
        auto deps = Deps();
        deps.kernelPass = [] {
            platform::KernelPass pass;
            pass.tcpPorts = {{kDirect, kDirect}};
            pass.udpPorts = {{kDnsDirect, kDnsDirect}};
            return pass;
        };
        return deps;
    }
    // The connection marks of the client's tracked connections to the port.
    std::string Marks(uint16_t port) {
        int status = 0;
        const std::string out =
            m_lab.InClient({"conntrack", "-L", "-p", "tcp", "--dport", std::to_string(port)}, status);
        std::string marks;
        for (std::size_t at = out.find("mark="); at != std::string::npos; at = out.find("mark=", at + 5))
            marks += out.substr(at, out.find(' ', at) - at) + ";";
        return marks;
    }
};

TEST_F(KernelPassNetnsTest, PassedFlowsNeverReachTheProxyAndAreLoggedFromConnectionEvents) {
    m_bridge.flowLogging = true;
    TransparentProxyProvider provider(PassDeps());
    ASSERT_FALSE(Start(provider));
    const std::string server = NetnsLab::kServer;
    // Logged once the connection events are read (the provider subscribes on its queue).
    int status = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string answer = Curl(kDirect, status);
            EXPECT_EQ(answer.rfind("peer=10.231.0.1 ", 0), 0u) << answer;
            return Has(m_bridge.FlowLogs(), "tcp " + server + ":8001");
        },
        20s));
    // The decision is asked for the log's sake, as for a flow the proxy takes.
    EXPECT_TRUE(WaitFor([&] { return Has(m_bridge.Asked(), "tcp " + server + ":8001 pid 4242"); }, 10s));
    // Not one of them went through the proxy: each carries the pass mark, none the diversion mark.
    const std::string marks = Marks(kDirect);
    EXPECT_NE(marks.find("mark=256;"), std::string::npos) << marks;
    EXPECT_EQ(marks.find("mark=512;"), std::string::npos) << marks;

    // UDP to a passed port as well.
    (void)Dig(kDnsDirect, status);
    EXPECT_TRUE(WaitFor([&] { return Has(m_bridge.FlowLogs(), "udp " + server + ":5301"); }, 10s));

    // A port outside the pass is the proxy's: through the tunnel, with the diversion mark.
    const std::string tunnelled = Curl(kTunnel, status);
    EXPECT_EQ(tunnelled.rfind("peer=10.4.0.102 ", 0), 0u) << tunnelled;
    EXPECT_NE(Marks(kTunnel).find("mark=512;"), std::string::npos) << Marks(kTunnel);
    Stop(provider);
}

TEST_F(KernelPassNetnsTest, ConnectionEventsAreReadOnlyWhileFlowLoggingIsOn) {
    auto events = std::make_shared<platform::FakeConnectionEvents>();
    auto deps = PassDeps();
    deps.connectionEvents = events;
    TransparentProxyProvider provider(std::move(deps));
    ASSERT_FALSE(Start(provider));
    std::this_thread::sleep_for(1500ms);  // a whole watch period: logging off, nothing opened
    EXPECT_FALSE(events->IsOpen());

    m_bridge.flowLogging = true;
    ASSERT_TRUE(WaitFor([&] { return events->IsOpen(); }, 10s));
    EXPECT_EQ(events->Mark(), 0x100u);
    platform::NewConnection connection;
    connection.protocol = 6;
    connection.source = boost::asio::ip::make_address("10.231.0.1");
    connection.sourcePort = 40000;
    connection.destination = boost::asio::ip::make_address("192.0.2.80");
    connection.destinationPort = 7000;
    events->Push(connection);
    EXPECT_TRUE(WaitFor([&] { return Has(m_bridge.FlowLogs(), "tcp 192.0.2.80:7000"); }, 10s));
    EXPECT_TRUE(Has(m_bridge.Asked(), "tcp 192.0.2.80:7000 pid 4242"));

    m_bridge.flowLogging = false;
    ASSERT_TRUE(WaitFor([&] { return !events->IsOpen(); }, 10s));
    Stop(provider);
}

}  // namespace
}  // namespace veyra::provider
