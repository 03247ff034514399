// The UDP copier with a recording application side and real echo servers on loopback.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <map>
#include <thread>

#include "providers/flow-copier/UdpFlowCopier.h"

namespace veyra::provider {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The application's side: the test pushes datagrams; answers are recorded. On the loop only.
class FakeFlow final : public UdpFlowCopierFlow {
public:
    void open(std::function<void(const boost::system::error_code&)> done) override { done({}); }
    void readDatagrams(std::function<void(const boost::system::error_code&, std::vector<UdpDatagram>)> done) override {
        if (!queued.empty()) {
            auto list = std::move(queued);
            queued.clear();
            return done({}, std::move(list));
        }
        pending = std::move(done);
    }
    void writeDatagrams(Bytes data, const udp::endpoint& sender,
                        std::function<void(const boost::system::error_code&)> done) override {
        answers.push_back(std::string(data.begin(), data.end()) + " from " + std::to_string(sender.port()));
        if (answers.size() == expected && gotAll) gotAll->set_value();
        done({});
    }
    // A closed flow completes no read (and lets go of what waited for one).
    void close(const boost::system::error_code&) override {
        ++closes;
        pending = nullptr;
    }
    void Push(std::vector<UdpDatagram> list) {
        if (pending) {
            auto done = std::move(pending);
            pending = nullptr;
            return done({}, std::move(list));
        }
        for (auto& datagram : list) queued.push_back(std::move(datagram));
    }

    std::vector<UdpDatagram> queued;
    std::function<void(const boost::system::error_code&, std::vector<UdpDatagram>)> pending;
    std::vector<std::string> answers;
    std::size_t expected = 0;
    std::promise<void>* gotAll = nullptr;
    int closes = 0;
};

// Answers each datagram with "echo:<data>".
class EchoServer {
public:
    explicit EchoServer(asio::io_context& context,
                        const udp::endpoint& at = udp::endpoint(asio::ip::address_v4::loopback(), 0))
        : m_socket(context, at) {
        Receive();
    }
    udp::endpoint Endpoint() const { return m_socket.local_endpoint(); }
    std::vector<std::string> seen;

private:
    void Receive() {
        m_socket.async_receive_from(asio::buffer(m_buffer), m_peer,
                                    [this](const boost::system::error_code& error, std::size_t n) {
                                        if (error) return;
                                        const std::string data(m_buffer.data(), n);
                                        seen.push_back(data);
                                        const std::string answer = "echo:" + data;
                                        m_socket.send_to(asio::buffer(answer), m_peer);
                                        Receive();
                                    });
    }
    udp::socket m_socket;
    udp::endpoint m_peer;
    std::array<char, 2048> m_buffer{};
};

struct UdpRecorder : UdpFlowCopierDelegate {
    std::promise<boost::system::error_code> stopped;
    int calls = 0;
    void didStop(UdpFlowCopier&, const boost::system::error_code& error) override {
        if (calls++ == 0) stopped.set_value(error);
    }
};

UdpDatagram Datagram(const std::string& text, const udp::endpoint& to) { return {Bytes(text.begin(), text.end()), to}; }

class UdpFlowCopierTest : public ::testing::Test {
protected:
    std::shared_ptr<UdpFlowCopier> Make(UdpFlowCopier::Limits limits = {}) {
        auto copier = UdpFlowCopier::Create(
            m_context.get_executor(), m_flow, udp::endpoint(asio::ip::address_v4::loopback(), 40000),
            [this](const Bytes&, const udp::endpoint& remote, bool isNew) {
                ++(isNew ? newDecisions : repeatDecisions);
                UdpRoute route;
                route.action = blocked.count(remote.port()) ? config::eActionDrop : config::eActionPassthru;
                route.target = remote;
                return route;
            },
            nullptr, limits);
        copier->SetDelegate(m_recorder);
        return copier;
    }
    void RunUntil(std::promise<void>& done) {
        auto future = done.get_future();
        while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) m_context.run_one();
    }

    asio::io_context m_context;
    std::shared_ptr<FakeFlow> m_flow = std::make_shared<FakeFlow>();
    std::shared_ptr<UdpRecorder> m_recorder = std::make_shared<UdpRecorder>();
    std::set<uint16_t> blocked;
    int newDecisions = 0;
    int repeatDecisions = 0;
};

TEST_F(UdpFlowCopierTest, DatagramsKeepTheirOrderAndAnswersComeFromTheEndpointSentTo) {
    EchoServer first(m_context);
    EchoServer second(m_context);
    auto copier = Make();
    copier->Start();
    m_flow->Push({Datagram("1", first.Endpoint()), Datagram("2", first.Endpoint()), Datagram("3", second.Endpoint()),
                  Datagram("4", first.Endpoint())});
    std::promise<void> all;
    m_flow->expected = 4;
    m_flow->gotAll = &all;
    RunUntil(all);
    EXPECT_EQ(first.seen, (std::vector<std::string>{"1", "2", "4"}));
    EXPECT_EQ(second.seen, (std::vector<std::string>{"3"}));
    const std::string fromFirst = " from " + std::to_string(first.Endpoint().port());
    std::vector<std::string> expected{"echo:1" + fromFirst, "echo:2" + fromFirst, "echo:4" + fromFirst};
    std::vector<std::string> answersFromFirst;
    for (const auto& answer : m_flow->answers)
        if (answer.find(fromFirst) != std::string::npos) answersFromFirst.push_back(answer);
    EXPECT_EQ(answersFromFirst, expected);
    EXPECT_EQ(copier->ConnectionCount(), 2u);
    EXPECT_EQ(newDecisions, 2);
    copier->Stop({}, false);
}

TEST_F(UdpFlowCopierTest, ABlockDecidedLaterAppliesToTheExistingConnection) {
    EchoServer server(m_context);
    auto copier = Make();
    copier->Start();
    std::promise<void> one;
    m_flow->expected = 1;
    m_flow->gotAll = &one;
    m_flow->Push({Datagram("before", server.Endpoint())});
    RunUntil(one);
    blocked.insert(server.Endpoint().port());
    m_flow->Push({Datagram("after", server.Endpoint())});
    // Let the datagram be handled, then prove nothing more reached the server with a fresh endpoint.
    EchoServer other(m_context);
    std::promise<void> two;
    m_flow->expected = 2;
    m_flow->gotAll = &two;
    m_flow->Push({Datagram("other", other.Endpoint())});
    RunUntil(two);
    EXPECT_EQ(server.seen, std::vector<std::string>{"before"});
    EXPECT_GE(repeatDecisions, 1);
    EXPECT_EQ(copier->GetState(), UdpFlowCopier::State::eCopying);
    copier->Stop({}, false);
}

TEST_F(UdpFlowCopierTest, ConnectionsPerFlowAreCapped) {
    std::vector<std::unique_ptr<EchoServer>> servers;
    for (int i = 0; i < 3; ++i) servers.push_back(std::make_unique<EchoServer>(m_context));
    UdpFlowCopier::Limits limits;
    limits.maxConnections = 2;
    auto copier = Make(limits);
    copier->Start();
    std::promise<void> two;
    m_flow->expected = 2;
    m_flow->gotAll = &two;
    m_flow->Push({Datagram("a", servers[0]->Endpoint()), Datagram("b", servers[1]->Endpoint()),
                  Datagram("c", servers[2]->Endpoint())});
    RunUntil(two);
    EXPECT_EQ(copier->ConnectionCount(), 2u);
    EXPECT_TRUE(servers[2]->seen.empty());
    copier->Stop({}, false);
}

TEST_F(UdpFlowCopierTest, AnIdleFlowStopsAndClosesTheApplicationSide) {
    EchoServer server(m_context);
    UdpFlowCopier::Limits limits;
    limits.idleTimeout = std::chrono::milliseconds(50);
    auto copier = Make(limits);
    copier->Start();
    m_flow->Push({Datagram("x", server.Endpoint())});
    auto stopped = m_recorder->stopped.get_future();
    while (stopped.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) m_context.run_one();
    EXPECT_FALSE(stopped.get());
    EXPECT_EQ(m_flow->closes, 1);
    EXPECT_EQ(copier->GetState(), UdpFlowCopier::State::eStopped);
}

TEST_F(UdpFlowCopierTest, TheApplicationsEndStopsTheCopierOnce) {
    auto copier = Make();
    copier->Start();
    m_context.poll();
    ASSERT_TRUE(m_flow->pending);
    m_flow->Push({});
    auto stopped = m_recorder->stopped.get_future();
    while (stopped.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) m_context.run_one();
    EXPECT_FALSE(stopped.get());
    copier->Stop({}, true);
    m_context.poll();
    EXPECT_EQ(m_recorder->calls, 1);
}

// The DNS filter may keep an answer's delivery after the copier has stopped and its loop has
// ended: the delivery holds no copier, and a late delivery does nothing.
TEST_F(UdpFlowCopierTest, ADeliveryTheFilterKeepsHoldsNoCopierPastItsLoop) {
    std::weak_ptr<UdpFlowCopier> watched;
    std::function<void(Bytes, udp::endpoint)> kept;
    {
        asio::io_context loop;
        EchoServer server(loop);
        auto copier = UdpFlowCopier::Create(
            loop.get_executor(), m_flow, udp::endpoint(asio::ip::address_v4::loopback(), 40000),
            [](const Bytes&, const udp::endpoint& remote, bool) {
                return UdpRoute{config::eActionPassthru, remote, {}};
            },
            [&kept](Bytes, const udp::endpoint&, std::function<void(Bytes, udp::endpoint)> deliver) {
                kept = std::move(deliver);
            },
            {});
        copier->Start();
        m_flow->Push({Datagram("question", server.Endpoint())});
        while (!kept) loop.run_one();
        copier->Stop({}, false);
        while (loop.poll() > 0) {
        }
        watched = copier;
        copier.reset();
        // The loop has ended and the filter still holds the delivery.
        EXPECT_TRUE(watched.expired());
        kept(Bytes{'a'}, server.Endpoint());
        EXPECT_TRUE(watched.expired());
        // Let go while the loop's context still exists, whatever the outcome above.
        kept = nullptr;
    }
    EXPECT_TRUE(m_flow->answers.empty());
}

// A flow to DNS servers stops once every question it sent has its answer, but not while a question
// the application sent meanwhile waits to be sent: a resolver sends its A and AAAA questions back
// to back from one socket, and the second one, handed over while the first answer was on its way
// back, went with the stopped flow (the resolver asked again only after its 5 s timeout).
TEST_F(UdpFlowCopierTest, ADnsFlowSendsTheQuestionHandedOverWhileTheFirstAnswerWasOnItsWay) {
    std::unique_ptr<EchoServer> dns;
    try {
        dns = std::make_unique<EchoServer>(m_context, udp::endpoint(asio::ip::make_address_v4("127.0.83.53"), 53));
    } catch (const boost::system::system_error& error) {
        GTEST_SKIP() << "[needs root] a DNS server's port on loopback: " << error.what();
    }
    const udp::endpoint server(asio::ip::make_address_v4("127.0.83.53"), 53);
    std::function<void(Bytes, udp::endpoint)> kept;
    Bytes answer;
    auto copier = UdpFlowCopier::Create(
        m_context.get_executor(), m_flow, udp::endpoint(asio::ip::address_v4::loopback(), 40000),
        [](const Bytes&, const udp::endpoint& remote, bool) {
            return UdpRoute{config::eActionPassthru, remote, {}};
        },
        // The agent's DNS hook holds each answer until the test lets it go on.
        [&](Bytes data, const udp::endpoint&, std::function<void(Bytes, udp::endpoint)> deliver) {
            answer = std::move(data);
            kept = std::move(deliver);
        },
        {});
    copier->SetDelegate(m_recorder);
    copier->Start();
    const auto runUntil = [this](const std::function<bool()>& done) {
        for (int i = 0; i < 200 && !done(); ++i) {
            m_context.restart();
            m_context.run_one_for(std::chrono::milliseconds(10));
        }
        return done();
    };
    m_flow->Push({Datagram("A", server)});
    ASSERT_TRUE(runUntil([&] { return kept != nullptr; }));
    m_context.poll();
    // The first answer goes on to the application, and the second question comes right behind it.
    std::exchange(kept, nullptr)(answer, server);
    asio::post(m_context, [this, server] { m_flow->Push({Datagram("AAAA", server)}); });
    EXPECT_TRUE(runUntil([&] { return kept != nullptr; })) << "the second question was not sent";
    EXPECT_EQ(dns->seen, (std::vector<std::string>{"A", "AAAA"}));
    EXPECT_EQ(copier->GetState(), UdpFlowCopier::State::eCopying);
    if (kept) std::exchange(kept, nullptr)(answer, server);
    // With both answers delivered the flow has done its work.
    EXPECT_TRUE(runUntil([&] { return copier->GetState() == UdpFlowCopier::State::eStopped; }));
    EXPECT_EQ(m_flow->answers, (std::vector<std::string>{"echo:A from 53", "echo:AAAA from 53"}));
    copier->Stop({}, false);
}

}  // namespace
}  // namespace veyra::provider
