// The flow core with a scripted bridge and real loopback connections.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "FakeFlowBridge.h"
#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "providers/flow-core/PassThroughProviderCore.h"

namespace veyra::provider {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::Decision;

// Two contexts keep the sides apart: m_queue runs on its own thread for the core, while m_test is
// never run and only serves blocking calls made by the test's thread. Members are destroyed in
// reverse order, so the core goes before the queue and the bridge it points to.
class PassThroughProviderCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        PassThroughProviderCore::Dependencies deps;
        deps.bridge = &m_bridge;
        deps.queue = m_queue.get_executor();
        // Both lambdas read m_tunnel at each call, so a test changes the interface the core sees
        // by assigning the member.
        deps.resolvedTunnelInterface = [this] { return m_tunnel; };
        deps.storedTunnelInterface = [this] { return m_tunnel; };
        deps.agentMark = 0;  // no mark: the test runs without privileges
        m_core = PassThroughProviderCore::Create(deps);
        // The work guard keeps run() from returning while the queue has nothing to do.
        m_thread = std::thread([this] { m_queue.run(); });
    }
    void TearDown() override {
        std::promise<void> done;
        // The queue must still be running while the core stops. Only then is the guard released,
        // without which run() would not return and the join would wait forever. A test may have
        // stopped the core already, so a repeated stop has to complete too.
        m_core->stop([&] { done.set_value(); });
        done.get_future().wait();
        m_work.reset();
        m_thread.join();
    }
    // An application connection to the entry point; the accepted side becomes the flow.
    PassThroughProviderCore::TcpFlow Flow(tcp::socket& application, const tcp::endpoint& remote) {
        // The connect returns before accept is called because the kernel completes it for a
        // listening socket, so one thread can do both ends.
        application.connect(m_entry.local_endpoint());
        tcp::socket accepted(m_queue);
        m_entry.accept(accepted);
        // The remote is the destination the test claims for the flow, not the entry point really
        // connected to. Ids start at 1 and grow with each flow.
        return {std::move(accepted), application.local_endpoint(), remote, ++m_flowId, nullptr};
    }

    test::FakeFlowBridge m_bridge;
    std::optional<std::string> m_tunnel = std::string("lo");
    asio::io_context m_queue;
    asio::io_context m_test;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work{std::in_place,
                                                                                     m_queue.get_executor()};
    // Port 0 lets the system pick a free port, which Flow reads back from the acceptor.
    tcp::acceptor m_entry{m_test, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::shared_ptr<PassThroughProviderCore> m_core;
    std::thread m_thread;
    int64_t m_flowId = 0;
};

TEST_F(PassThroughProviderCoreTest, NoTunnelInterfaceTurnsCaptureIntoTheFailureMode) {
    struct Case {
        bool interfaceKnown;
        config::RouterAction action;
        bool failOpen;
        config::RouterAction expected;
        int bridgeTold;
    };
    using namespace config;
    // With an interface the action stays as it is. Without one, capture and undecided become
    // passthrough when failOpen is true and drop when it is false. The last two rows pair
    // passthrough with false and drop with true, to show that the failure mode leaves these
    // actions alone although the bridge is still told.
    const Case cases[] = {
        {true, eActionCapture, true, eActionCapture, 0},     {true, eActionUndecided, false, eActionUndecided, 0},
        {false, eActionCapture, true, eActionPassthru, 1},   {false, eActionCapture, false, eActionDrop, 1},
        {false, eActionUndecided, true, eActionPassthru, 1}, {false, eActionUndecided, false, eActionDrop, 1},
        {false, eActionPassthru, false, eActionPassthru, 1}, {false, eActionDrop, true, eActionDrop, 1},
    };
    for (const auto& c : cases) {
        m_tunnel = c.interfaceKnown ? std::optional<std::string>("lo") : std::nullopt;
        // The counter runs on through all cases, so each one checks only its own increase.
        const int before = m_bridge.noInterface;
        EXPECT_EQ(m_core->adjustActionForTunnelInterface(c.action, c.failOpen), c.expected)
            << c.action << " known " << c.interfaceKnown;
        EXPECT_EQ(m_bridge.noInterface - before, c.bridgeTold);
    }
}

TEST_F(PassThroughProviderCoreTest, RelaysAreBoundByTheirAction) {
    EXPECT_EQ(m_core->BindingFor(config::eActionCapture), (OutboundBinding{0, "lo"}));
    EXPECT_EQ(m_core->BindingFor(config::eActionUndecided), (OutboundBinding{0, "lo"}));
    EXPECT_EQ(m_core->BindingFor(config::eActionPassthru), (OutboundBinding{0, ""}));
    // The core already exists here, so the empty name expected next shows that the interface is
    // looked up for each binding and not kept from creation.
    m_tunnel.reset();
    EXPECT_EQ(m_core->BindingFor(config::eActionCapture), (OutboundBinding{0, ""}));
}

TEST_F(PassThroughProviderCoreTest, BlockedFlowIsResetWithoutACopier) {
    // Nothing is accepted on this listener; it supplies a real port for the decision.
    tcp::acceptor server(m_test, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    m_bridge.Decide(server.local_endpoint().port(), Decision(config::eActionDrop));
    tcp::socket application(m_test);
    // A blocked flow still returns true: the core has handled it, by resetting it.
    EXPECT_TRUE(m_core->handleNewTCPFlow(Flow(application, server.local_endpoint())));
    char byte;
    boost::system::error_code error;
    application.read_some(asio::buffer(&byte, 1), error);
    // A reset, not an end of file, lets the application tell a block from a normal close.
    EXPECT_EQ(error, asio::error::connection_reset);
    EXPECT_EQ(m_core->TcpCopierCount(), 0u);
    EXPECT_EQ(m_bridge.flowInfos, 1);
}

TEST_F(PassThroughProviderCoreTest, RemoteIpSendsTheFlowToThatAddressOnTheSamePort) {
    tcp::acceptor server(m_test, tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    const uint16_t port = server.local_endpoint().port();
    m_bridge.Decide(port, Decision(config::eActionPassthru, true, "127.0.0.2"));
    tcp::socket application(m_test);
    EXPECT_TRUE(m_core->handleNewTCPFlow(Flow(application, {asio::ip::address_v4::loopback(), port})));
    tcp::socket served(m_test);
    server.accept(served);
    asio::write(application, asio::buffer(std::string("ping")));
    // Only the sending half is closed, so the application can still read the end of file that
    // follows once the server closes.
    application.shutdown(tcp::socket::shutdown_send);
    std::string got(4, '\0');
    asio::read(served, asio::buffer(got));
    EXPECT_EQ(got, "ping");
    served.close();
    boost::system::error_code error;
    char byte;
    application.read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::eof);
    // The bridge was asked about the address the application wanted, not the one it was sent to.
    EXPECT_EQ(m_bridge.Asked().front(), "tcp 127.0.0.1:" + std::to_string(port) + " pid 4242");
}

TEST_F(PassThroughProviderCoreTest, StopStopsEveryCopierAndCompletesOnce) {
    tcp::acceptor server(m_test, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    m_bridge.Decide(server.local_endpoint().port(), Decision(config::eActionPassthru));
    tcp::socket first(m_test);
    tcp::socket second(m_test);
    EXPECT_TRUE(m_core->handleNewTCPFlow(Flow(first, server.local_endpoint())));
    EXPECT_TRUE(m_core->handleNewTCPFlow(Flow(second, server.local_endpoint())));
    tcp::socket a(m_test);
    tcp::socket b(m_test);
    // Both accepts block until the core has connected out, so two live relays exist before the
    // count is taken.
    server.accept(a);
    server.accept(b);
    EXPECT_EQ(m_core->TcpCopierCount(), 2u);
    int completions = 0;
    std::promise<void> done;
    // A second completion would also make set_value throw, as a promise takes one value. The plain
    // int can be read after the wait because set_value comes after the increment.
    m_core->stop([&] {
        ++completions;
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(m_core->TcpCopierCount(), 0u);
    char byte;
    boost::system::error_code error;
    a.read_some(asio::buffer(&byte, 1), error);
    // The server's side sees an orderly end when its copier is stopped, not a reset.
    EXPECT_EQ(error, asio::error::eof);
}

// The trace names a new flow's endpoints and its decision's address as the addresses' own texts
// (IPv4, IPv6, a scoped IPv6 address with its interface).
TEST_F(PassThroughProviderCoreTest, TraceNamesTheFlowsEndpointsAndTheDecidedAddress) {
    platform::RecordingSystemLog sink;
    // The sink is a local object behind a global pointer, so the pointer must be cleared before
    // the test returns.
    logging::SetTraceSink(&sink);
    logging::TraceEnabled() = true;
    struct Case {
        const char* remote;
        uint16_t port;
        const char* remoteIp;
        const char* remoteText;
    };
    // The empty remoteIp makes the decision line end in "with remoteIp .". The scoped address
    // needs an interface called lo, whose name must come back in the text.
    const Case cases[] = {
        {"192.0.2.7", 8081, "", "192.0.2.7:8081"},
        {"2001:db8::7", 8082, "2001:db8::1:2", "2001:db8::7:8082"},
        {"fe80::7%lo", 8083, "198.51.100.255", "fe80::7%lo:8083"},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so the counts of 1 below concern this flow alone.
        sink.Clear();
        // Drop keeps the core from connecting to these addresses, where no server of the test
        // listens.
        m_bridge.Decide(c.port, Decision(config::eActionDrop, true, c.remoteIp));
        tcp::socket application(m_test);
        auto flow = Flow(application, {asio::ip::make_address(c.remote), c.port});
        // The local endpoint and id are taken as text now because the flow is moved into the core
        // below.
        const std::string local = flow.local.address().to_string() + ":" + std::to_string(flow.local.port());
        const std::string id = std::to_string(flow.flowId);
        EXPECT_TRUE(m_core->handleNewTCPFlow(std::move(flow)));
        EXPECT_EQ(sink.LinesContaining("provider core will start new TCP flow: " + id + ", remote: " + c.remoteText +
                                       ", description: " + local)
                      .size(),
                  1u)
            << c.remote;
        // The action appears in the trace as its number, so the expected text is built from the
        // enum value.
        EXPECT_EQ(
            sink.LinesContaining("Bypass TCP flow " + id + " decision for " + c.remoteText + "  and pid 4242 is " +
                                 std::to_string(config::eActionDrop) + " with remoteIp " + c.remoteIp + ".")
                .size(),
            1u)
            << c.remote;
    }
    // The checks above do not leave the test when they fail, so tracing is switched off for later
    // tests in either case.
    logging::TraceEnabled() = false;
    logging::SetTraceSink(nullptr);
}

}  // namespace
}  // namespace veyra::provider
