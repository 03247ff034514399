// The TCP copier between real loopback sockets: both directions, half-close, failures.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "providers/flow-copier/TcpFlowCopier.h"

namespace veyra::provider {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Recorder : TcpFlowCopierDelegate {
    std::promise<boost::system::error_code> stopped;
    int calls = 0;
    void didStop(TcpFlowCopier&, const boost::system::error_code& error) override {
        if (calls++ == 0) stopped.set_value(error);
    }
};

// The copier's loop on a thread of its own; the test talks through blocking sockets.
class TcpFlowCopierTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server.open(tcp::v4());
        m_server.bind({asio::ip::address_v4::loopback(), 0});
        m_server.listen();
        m_entry.open(tcp::v4());
        m_entry.bind({asio::ip::address_v4::loopback(), 0});
        m_entry.listen();
    }
    void TearDown() override {
        m_work.reset();
        if (m_thread.joinable()) m_thread.join();
    }
    // A fresh loop and recorder for the next case of a table (the loop's thread has ended).
    void NextCase() {
        m_context.restart();
        m_work.emplace(m_context.get_executor());
        m_recorder = std::make_shared<Recorder>();
    }
    // Stops the case's copier, lets its loop end, and readies the next case.
    void StopAndNextCase(const std::shared_ptr<TcpFlowCopier>& copier) {
        asio::post(m_context, [copier] { copier->Stop({}, false); });
        m_work.reset();
        m_thread.join();
        NextCase();
    }
    // The application's connection (client side) and the copier holding the accepted side.
    // before: what the application does before the copier starts.
    std::shared_ptr<TcpFlowCopier> Relay(tcp::socket& application, const tcp::endpoint& target, TcpFlowHooks hooks = {},
                                         TcpFlowLimits limits = TcpFlowLimits(),
                                         const std::function<void()>& before = {}) {
        application.connect(m_entry.local_endpoint());
        if (before) before();
        tcp::socket flow(m_context);
        m_entry.accept(flow);
        auto copier = TcpFlowCopier::Create(std::move(flow), target, {}, 7, std::move(hooks), limits);
        copier->SetDelegate(m_recorder);
        asio::post(m_context, [copier] { copier->Start(); });
        m_thread = std::thread([this] { m_context.run(); });
        return copier;
    }

    // Whether the running copier moves a direction through a pipe, asked on its own thread (its state
    // is its thread's alone); false when the thread does not answer within 10 s.
    bool Splicing(const std::shared_ptr<TcpFlowCopier>& copier, bool outbound) {
        auto answer = std::make_shared<std::promise<bool>>();
        auto future = answer->get_future();
        asio::post(m_context, [copier, outbound, answer] { answer->set_value(copier->IsSplicing(outbound)); });
        return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready && future.get();
    }

    asio::io_context m_context;
    asio::io_context m_test;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work{std::in_place,
                                                                                     m_context.get_executor()};
    tcp::acceptor m_server{m_test};
    tcp::acceptor m_entry{m_test};
    std::shared_ptr<Recorder> m_recorder = std::make_shared<Recorder>();
    std::thread m_thread;
};

TEST_F(TcpFlowCopierTest, HalfCloseIsCarriedAndTheAnswerStillArrives) {
    tcp::socket application(m_test);
    auto copier = Relay(application, m_server.local_endpoint());
    tcp::socket server(m_test);
    m_server.accept(server);

    asio::write(application, asio::buffer(std::string("request")));
    application.shutdown(tcp::socket::shutdown_send);
    std::string received(64, '\0');
    boost::system::error_code error;
    const std::size_t got = asio::read(server, asio::buffer(received), error);
    EXPECT_EQ(error, asio::error::eof);
    EXPECT_EQ(received.substr(0, got), "request");

    asio::write(server, asio::buffer(std::string("answer after the client's end")));
    server.shutdown(tcp::socket::shutdown_send);
    std::string answer(64, '\0');
    const std::size_t back = asio::read(application, asio::buffer(answer), error);
    EXPECT_EQ(error, asio::error::eof);
    EXPECT_EQ(answer.substr(0, back), "answer after the client's end");

    auto result = m_recorder->stopped.get_future();
    EXPECT_FALSE(result.get());
    m_work.reset();
    m_thread.join();
    EXPECT_EQ(copier->BytesOut(), 7u);
    EXPECT_EQ(m_recorder->calls, 1);
}

// What the application sent (and its end) before its connection to the server was open goes out
// once, in order, with the end after it; a flow its first chunk ends is closed on both sides, and
// a reset by the server resets the application's connection.
TEST_F(TcpFlowCopierTest, WhatWasSentBeforeTheConnectionOpenedGoesOutOnceAndInOrder) {
    struct Case {
        const char* name;
        std::string sent;   // before the copier starts
        bool endedBefore;   // the application ended its writing then
        bool checkEnds;     // the outbound check ends the flow at the first chunk
        bool serverResets;  // the server resets after reading
    };
    const Case cases[] = {
        {"bytes waiting", "first request", false, false, false},
        {"bytes and the end waiting", "request then end", true, false, false},
        {"only the end waiting", "", true, false, false},
        {"the check ends the flow at the waiting bytes", "refused", false, true, false},
        {"the server resets", "request", false, false, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TcpFlowHooks hooks;
        std::atomic<int> firstChunks{0};
        hooks.checkOutbound = [&](const Bytes&, bool first, const tcp::endpoint&, const tcp::endpoint&) {
            firstChunks += first ? 1 : 0;
            return test.checkEnds;
        };
        tcp::socket application(m_test);
        auto copier = Relay(application, m_server.local_endpoint(), hooks, TcpFlowLimits(), [&] {
            if (!test.sent.empty()) asio::write(application, asio::buffer(test.sent));
            if (test.endedBefore) application.shutdown(tcp::socket::shutdown_send);
        });
        tcp::socket server(m_test);
        m_server.accept(server);
        boost::system::error_code error;
        if (test.checkEnds) {
            // Nothing reaches the server, and both ends close.
            std::string got(64, '\0');
            EXPECT_EQ(asio::read(server, asio::buffer(got), error), 0u);
            EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset) << error.message();
            EXPECT_EQ(asio::read(application, asio::buffer(got), error), 0u);
            EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset) << error.message();
        } else {
            std::string got(test.sent.size(), '\0');
            EXPECT_EQ(asio::read(server, asio::buffer(got), error), test.sent.size());
            EXPECT_EQ(got, test.sent);
            if (test.endedBefore) {
                char more = 0;
                EXPECT_EQ(server.read_some(asio::buffer(&more, 1), error), 0u);
                EXPECT_EQ(error, asio::error::eof);
            }
            if (test.serverResets) {
                server.set_option(asio::socket_base::linger(true, 0));
                server.close();
                char byte = 0;
                EXPECT_EQ(application.read_some(asio::buffer(&byte, 1), error), 0u);
                EXPECT_TRUE(error == asio::error::connection_reset || error == asio::error::eof) << error.message();
            } else {
                asio::write(server, asio::buffer(std::string("answer")));
                server.shutdown(tcp::socket::shutdown_send);
                std::string answer(16, '\0');
                answer.resize(asio::read(application, asio::buffer(answer), error));
                EXPECT_EQ(error, asio::error::eof);
                EXPECT_EQ(answer, "answer");
                application.shutdown(tcp::socket::shutdown_send, error);
            }
        }
        auto result = m_recorder->stopped.get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto stopped = result.get();
        EXPECT_EQ(static_cast<bool>(stopped), test.checkEnds || test.serverResets) << stopped.message();
        m_work.reset();
        m_thread.join();
        EXPECT_EQ(m_recorder->calls, 1);
        EXPECT_EQ(copier->BytesOut(), test.checkEnds ? 0u : test.sent.size());
        EXPECT_EQ(firstChunks.load(), test.sent.empty() ? 0 : 1);
        NextCase();
    }
}

// The server's side of the connection opens at once whoever speaks first: where the application's
// request already waits, the connection's last handshake segment goes out with it; where the server
// speaks first, nothing holds that segment back (held, it would wait out the kernel's 200 ms
// delayed-ACK time before the server's accept returned).
TEST_F(TcpFlowCopierTest, TheServersSideOpensAtOnceWhoeverSpeaksFirst) {
    for (const bool requestWaits : {true, false}) {
        SCOPED_TRACE(requestWaits ? "the request waits" : "the server speaks first");
        tcp::socket application(m_test);
        const auto started = std::chrono::steady_clock::now();
        auto copier = Relay(application, m_server.local_endpoint(), {}, TcpFlowLimits(), [&] {
            if (requestWaits) asio::write(application, asio::buffer(std::string("request")));
        });
        tcp::socket server(m_test);
        m_server.accept(server);
        boost::system::error_code error;
        if (requestWaits) {
            std::string got(7, '\0');
            EXPECT_EQ(asio::read(server, asio::buffer(got), error), 7u);
            EXPECT_EQ(got, "request");
        }
        asio::write(server, asio::buffer(std::string("greeting")));
        std::string greeting(8, '\0');
        EXPECT_EQ(asio::read(application, asio::buffer(greeting), error), 8u);
        EXPECT_EQ(greeting, "greeting");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
        StopAndNextCase(copier);
    }
}

// A DNS server's answers reach the hook one whole message at a time, however they are cut; what
// the application sends passes the outbound check, its first chunk marked.
TEST_F(TcpFlowCopierTest, DnsAnswersPassTheHookAsWholeMessagesAndRequestsTheCheck) {
    // A DNS port on an address of its own (the machine's resolver may hold 127.0.0.53:53).
    tcp::acceptor dns(m_test, tcp::endpoint(asio::ip::make_address("127.0.0.77"), 53));
    std::mutex lock;
    std::vector<std::string> seen;
    std::vector<std::thread> deciders;
    TcpFlowHooks hooks;
    hooks.checkOutbound = [&](const Bytes& data, bool first, const tcp::endpoint&, const tcp::endpoint& remote) {
        std::lock_guard guard(lock);
        seen.push_back("out " + std::to_string(data.size()) + (first ? " first" : "") + " to " +
                       std::to_string(remote.port()));
        return false;
    };
    hooks.inboundDns = [&](Bytes message, const tcp::endpoint&, const tcp::endpoint&,
                           std::function<void(Bytes)> deliver) {
        {
            std::lock_guard guard(lock);
            seen.push_back("answer " + std::to_string(message.size()));
        }
        message.back() = 'X';  // the core's rewrite
        // Delivered later, from another thread, as a decision would be (joined before the loop ends).
        std::lock_guard guard(lock);
        deciders.emplace_back([message, deliver] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            deliver(message);
        });
    };
    tcp::socket application(m_test);
    auto copier = Relay(application, dns.local_endpoint(), hooks);
    tcp::socket server(m_test);
    dns.accept(server);
    const std::string question = std::string("\0\3", 2) + "abc";
    asio::write(application, asio::buffer(question));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    asio::write(application, asio::buffer(question));
    std::string received(10, '\0');
    asio::read(server, asio::buffer(received));
    // Two answers of 2 + 4 bytes, cut after three bytes and across the second.
    const std::string answers = std::string("\0\4", 2) + "abcd" + std::string("\0\4", 2) + "efgh";
    asio::write(server, asio::buffer(answers.substr(0, 3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    asio::write(server, asio::buffer(answers.substr(3)));
    std::string delivered(12, '\0');
    asio::read(application, asio::buffer(delivered));
    EXPECT_EQ(delivered, std::string("\0\4", 2) + "abcX" + std::string("\0\4", 2) + "efgX");
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(seen, (std::vector<std::string>{"out 5 first to 53", "out 5 to 53", "answer 6", "answer 6"}));
    }
    for (auto& decider : deciders) decider.join();
}

// A DNS hook may keep an answer's delivery after the copier has stopped and its loop has ended
// (a decision that never came): the delivery holds no copier, so nothing of the copier outlives
// its loop, and a late delivery does nothing.
TEST_F(TcpFlowCopierTest, ADeliveryTheDnsHookKeepsHoldsNoCopierPastItsLoop) {
    tcp::acceptor dns(m_test, tcp::endpoint(asio::ip::make_address("127.0.0.77"), 53));
    std::mutex lock;
    std::function<void(Bytes)> kept;
    std::promise<void> asked;
    TcpFlowHooks hooks;
    hooks.inboundDns = [&](Bytes, const tcp::endpoint&, const tcp::endpoint&, std::function<void(Bytes)> deliver) {
        std::lock_guard guard(lock);
        kept = std::move(deliver);
        asked.set_value();
    };
    tcp::socket application(m_test);
    auto copier = Relay(application, dns.local_endpoint(), hooks);
    tcp::socket server(m_test);
    dns.accept(server);
    asio::write(server, asio::buffer(std::string("\0\4", 2) + "abcd"));
    ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    asio::post(m_context, [copier] { copier->Stop({}, false); });
    m_work.reset();
    m_thread.join();
    std::weak_ptr<TcpFlowCopier> watched = copier;
    copier.reset();
    // The loop has ended and the hook still holds the delivery.
    EXPECT_TRUE(watched.expired());
    std::lock_guard guard(lock);
    ASSERT_TRUE(kept);
    kept(Bytes{'\0', '\4', 'a', 'b', 'c', 'd'});
    EXPECT_TRUE(watched.expired());
    // Let go while the loop's context still exists, whatever the outcome above.
    kept = nullptr;
}

TEST_F(TcpFlowCopierTest, AHalfClosedFlowThatStaysIdleEnds) {
    TcpFlowLimits limits;
    limits.halfClosedTimeout = std::chrono::milliseconds(200);
    tcp::socket application(m_test);
    auto copier = Relay(application, m_server.local_endpoint(), {}, limits);
    tcp::socket server(m_test);
    m_server.accept(server);
    // The application is gone; the server holds its end open and never answers.
    application.close();
    auto stopped = m_recorder->stopped.get_future();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), asio::error::timed_out);
}

TEST_F(TcpFlowCopierTest, UnreachableTargetResetsTheApplicationsConnection) {
    tcp::endpoint closed = m_server.local_endpoint();
    m_server.close();
    tcp::socket application(m_test);
    auto copier = Relay(application, closed);
    auto result = m_recorder->stopped.get_future();
    EXPECT_EQ(result.get(), asio::error::connection_refused);
    char byte;
    boost::system::error_code error;
    application.read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::connection_reset);
}

TEST_F(TcpFlowCopierTest, StopWithoutNotificationClosesBothSidesQuietly) {
    tcp::socket application(m_test);
    auto copier = Relay(application, m_server.local_endpoint());
    tcp::socket server(m_test);
    m_server.accept(server);
    std::promise<void> stopped;
    asio::post(m_context, [&] {
        copier->Stop({}, false);
        stopped.set_value();
    });
    stopped.get_future().wait();
    char byte;
    boost::system::error_code error;
    server.read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::eof);
    m_work.reset();
    m_thread.join();
    EXPECT_EQ(m_recorder->calls, 0);
    EXPECT_EQ(copier->GetState(), TcpFlowCopier::State::eStopped);
}

// Records what the copier tells the registry, in order.
struct RecordingRegistry : FlowSocketRegistry {
    std::mutex mutex;
    std::vector<std::string> lines;
    void RegisterFlowSocket(uint8_t protocol, const asio::ip::address& local, uint16_t port, int32_t pid,
                            std::optional<uint32_t>) override {
        std::lock_guard lock(mutex);
        lines.push_back("register " + std::to_string(protocol) + " " + local.to_string() + ":" + std::to_string(port) +
                        " " + std::to_string(pid));
    }
    void UnregisterFlowSocket(uint8_t protocol, const asio::ip::address& local, uint16_t port) override {
        std::lock_guard lock(mutex);
        lines.push_back("unregister " + std::to_string(protocol) + " " + local.to_string() + ":" +
                        std::to_string(port));
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

TEST_F(TcpFlowCopierTest, ATunnelledConnectionRegistersItsPortForTheFlowsProcessBeforeItConnects) {
    RecordingRegistry registry;
    tcp::socket application(m_test);
    application.connect(m_entry.local_endpoint());
    tcp::socket flow(m_context);
    m_entry.accept(flow);
    OutboundBinding tunnelled;
    tunnelled.device = "lo";  // stands in for the tunnel device
    auto copier = TcpFlowCopier::Create(std::move(flow), m_server.local_endpoint(), tunnelled, 4242);
    copier->SetDelegate(m_recorder);
    copier->SetFlowSocketRegistry(&registry);
    asio::post(m_context, [copier] { copier->Start(); });
    m_thread = std::thread([this] { m_context.run(); });
    tcp::socket server(m_test);
    m_server.accept(server);
    // The connection the server sees comes from the registered port.
    const std::string port = std::to_string(server.remote_endpoint().port());
    ASSERT_EQ(registry.Lines(), std::vector<std::string>{"register 6 0.0.0.0:" + port + " 4242"});

    // Withdrawn when the copier stops.
    application.close();
    server.close();
    EXPECT_FALSE(m_recorder->stopped.get_future().get());
    EXPECT_EQ(registry.Lines().back(), "unregister 6 0.0.0.0:" + port);
    EXPECT_EQ(registry.Lines().size(), 2u);
}

// Bulk directions that nothing looks at move through a pipe of their own: every byte arrives in
// order both ways, the end of each side is carried, and the pipes go with the copier. A direction
// whose every chunk is checked keeps passing through the check instead.
TEST_F(TcpFlowCopierTest, BulkDirectionsMoveInTheKernelUnlessEveryChunkIsChecked) {
    struct Case {
        bool checkEveryChunk;
        bool outboundSpliced;
    };
    for (const Case& test : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(test.checkEveryChunk ? "every chunk checked" : "first chunk checked");
        std::atomic<std::size_t> checked{0};
        std::atomic<std::size_t> checks{0};
        TcpFlowHooks hooks;
        hooks.checkEveryChunk = test.checkEveryChunk;
        hooks.checkOutbound = [&](const Bytes& data, bool, const tcp::endpoint&, const tcp::endpoint&) {
            checked += data.size();
            ++checks;
            return false;
        };
        tcp::socket application(m_test);
        auto copier = Relay(application, m_server.local_endpoint(), hooks);
        tcp::socket server(m_test);
        m_server.accept(server);

        constexpr std::size_t kSize = 24 * 1024 * 1024;
        auto pattern = [](std::size_t i, uint8_t salt) { return static_cast<uint8_t>((i * 131 + i / 4093) ^ salt); };
        std::vector<uint8_t> up(kSize), down(kSize);
        for (std::size_t i = 0; i < kSize; ++i) {
            up[i] = pattern(i, 0x5a);
            down[i] = pattern(i, 0xa5);
        }
        // Both directions at once, each side writing then ending its writing.
        std::thread sender([&] {
            asio::write(application, asio::buffer(up));
            application.shutdown(tcp::socket::shutdown_send);
        });
        std::thread answerer([&] {
            asio::write(server, asio::buffer(down));
            server.shutdown(tcp::socket::shutdown_send);
        });
        std::vector<uint8_t> atServer(kSize + 1), atApplication(kSize + 1);
        boost::system::error_code error;
        // The most directions seen moving in the kernel at once while the bytes flow.
        std::atomic<bool> flowing{true};
        std::size_t splicingSeen = 0;
        std::thread monitor([&] {
            while (flowing) {
                splicingSeen = std::max(splicingSeen, TcpFlowCopier::SplicingDirections());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::thread reader([&] {
            boost::system::error_code readError;
            const std::size_t got = asio::read(server, asio::buffer(atServer), readError);
            atServer.resize(got);
        });
        const std::size_t back = asio::read(application, asio::buffer(atApplication), error);
        atApplication.resize(back);
        reader.join();
        flowing = false;
        monitor.join();
        sender.join();
        answerer.join();
        EXPECT_EQ(error, asio::error::eof);
        EXPECT_TRUE(atServer == up) << atServer.size() << " bytes arrived of " << kSize;
        EXPECT_TRUE(atApplication == down) << atApplication.size() << " bytes arrived of " << kSize;

        auto result = m_recorder->stopped.get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_FALSE(result.get());
        m_work.reset();
        m_thread.join();
        EXPECT_EQ(copier->BytesOut(), kSize);
        EXPECT_EQ(copier->BytesIn(), kSize);
        // The answer always moved in the kernel; what the application sent only when the check
        // looks at the first chunk alone.
        EXPECT_GE(splicingSeen, 1u);
        if (test.outboundSpliced) {
            EXPECT_LT(checked.load(), kSize);
        } else {
            EXPECT_EQ(checked.load(), kSize);
            EXPECT_GT(checks.load(), 1u);
        }
        EXPECT_EQ(TcpFlowCopier::SplicingDirections(), 0u) << "the pipes outlived the copier";
        EXPECT_FALSE(copier->IsSplicing(true));
        EXPECT_FALSE(copier->IsSplicing(false));
        NextCase();
    }
}

// Waits for fd to become readable (or writable); false after limit.
bool ReadyWithin(int fd, short events, std::chrono::milliseconds limit) {
    pollfd ready{fd, events, 0};
    return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
}

// Reads exactly size bytes (or up to the end) with a deadline for each wait; what arrived.
std::vector<uint8_t> ReadWithin(tcp::socket& socket, std::size_t size, std::chrono::milliseconds limit,
                                boost::system::error_code& error) {
    std::vector<uint8_t> got(size);
    std::size_t at = 0;
    while (at < size) {
        if (!ReadyWithin(socket.native_handle(), POLLIN, limit)) {
            error = asio::error::timed_out;
            break;
        }
        const std::size_t n = socket.read_some(asio::buffer(got.data() + at, size - at), error);
        at += n;
        if (error) break;
    }
    got.resize(at);
    return got;
}

std::vector<uint8_t> Pattern(std::size_t size, uint32_t salt) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + i / 4093 + salt * 7919) ^ salt);
    return bytes;
}

// After a bulk phase that moved through the pipe, what the sender sends next arrives at once, however
// little it is and whatever follows: a pause (the other side answers it), an end after a few bytes,
// or a reset. Both directions.
TEST_F(TcpFlowCopierTest, TheLastBytesOfABulkDirectionGoOnAtOnce) {
    enum class Then { ePause, eEnd, eReset };
    struct Case {
        const char* name;
        bool outbound;  // the application sends the bulk (else the server)
        Then then;
    };
    const Case cases[] = {
        {"upload, then a request that waits for its answer", true, Then::ePause},
        {"upload, then a few bytes and the end", true, Then::eEnd},
        {"upload, then a reset", true, Then::eReset},
        {"download, then an answer that waits for the next request", false, Then::ePause},
        {"download, then a few bytes and the end", false, Then::eEnd},
        {"download, then a reset", false, Then::eReset},
    };
    constexpr std::size_t kBulk = 8 * 1024 * 1024;
    const std::string little = "forty-two bytes after the bulk of the flow";
    // Far beyond any turn of the loop: only a direction left waiting for more misses it.
    constexpr std::chrono::milliseconds kLimit(5000);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        tcp::socket application(m_test);
        auto copier = Relay(application, m_server.local_endpoint());
        tcp::socket server(m_test);
        m_server.accept(server);
        tcp::socket& sender = test.outbound ? application : server;
        tcp::socket& receiver = test.outbound ? server : application;
        const std::vector<uint8_t> bulk = Pattern(kBulk, test.outbound ? 1 : 2);
        std::thread writer([&] { asio::write(sender, asio::buffer(bulk)); });
        boost::system::error_code error;
        const std::vector<uint8_t> arrived = ReadWithin(receiver, kBulk, kLimit, error);
        writer.join();
        ASSERT_FALSE(error) << error.message();
        EXPECT_TRUE(arrived == bulk) << arrived.size() << " bytes arrived of " << kBulk;
        EXPECT_TRUE(Splicing(copier, test.outbound));

        const auto sent = std::chrono::steady_clock::now();
        if (test.then == Then::eReset) {
            sender.set_option(asio::socket_base::linger(true, 0));
            sender.close();
            std::vector<uint8_t> none = ReadWithin(receiver, 1, kLimit, error);
            EXPECT_TRUE(none.empty());
            EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset) << error.message();
        } else {
            asio::write(sender, asio::buffer(little));
            if (test.then == Then::eEnd) sender.shutdown(tcp::socket::shutdown_send);
            const std::vector<uint8_t> got = ReadWithin(receiver, little.size(), kLimit, error);
            ASSERT_FALSE(error) << error.message();
            EXPECT_EQ(std::string(got.begin(), got.end()), little);
            if (test.then == Then::eEnd) {
                EXPECT_TRUE(ReadWithin(receiver, 1, kLimit, error).empty());
                EXPECT_EQ(error, asio::error::eof);
                receiver.shutdown(tcp::socket::shutdown_send);
            } else {
                // The answer comes back, and the flow goes on.
                asio::write(receiver, asio::buffer(std::string("answer")));
                const std::vector<uint8_t> answer = ReadWithin(sender, 6, kLimit, error);
                EXPECT_EQ(std::string(answer.begin(), answer.end()), "answer");
                application.shutdown(tcp::socket::shutdown_send);
                server.shutdown(tcp::socket::shutdown_send);
            }
        }
        // Well within the limit (a loaded machine adds its own delays).
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
        auto result = m_recorder->stopped.get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto stopped = result.get();
        EXPECT_EQ(static_cast<bool>(stopped), test.then == Then::eReset) << stopped.message();
        m_work.reset();
        m_thread.join();
        EXPECT_EQ(test.outbound ? copier->BytesOut() : copier->BytesIn(),
                  kBulk + (test.then == Then::eReset ? 0 : little.size()));
        NextCase();
    }
}

// A bulk direction whose receiver stops reading holds the sender back (what it accepted stays
// bounded by the buffers on the way) and goes on, whole and in order, once the receiver reads
// again. Both directions.
TEST_F(TcpFlowCopierTest, ABulkDirectionStalledAtItsReceiverHoldsTheSenderBackAndGoesOn) {
    for (const bool outbound : {true, false}) {
        SCOPED_TRACE(outbound ? "upload" : "download");
        tcp::socket application(m_test);
        auto copier = Relay(application, m_server.local_endpoint());
        tcp::socket server(m_test);
        m_server.accept(server);
        tcp::socket& sender = outbound ? application : server;
        tcp::socket& receiver = outbound ? server : application;
        // More than every buffer on the way holds (two receive buffers of at most tcp_rmem's
        // largest, two send buffers of tcp_wmem's, the pipe).
        constexpr std::size_t kBulk = 128 * 1024 * 1024;
        const std::vector<uint8_t> bulk = Pattern(kBulk, outbound ? 3 : 4);
        sender.non_blocking(true);
        std::size_t accepted = 0;
        // Written until the sender has stayed blocked for a while: the whole way is full.
        while (accepted < kBulk) {
            boost::system::error_code error;
            const std::size_t n = sender.write_some(asio::buffer(bulk.data() + accepted, kBulk - accepted), error);
            accepted += n;
            if (error == asio::error::would_block) {
                if (!ReadyWithin(sender.native_handle(), POLLOUT, std::chrono::milliseconds(500))) break;
                continue;
            }
            ASSERT_FALSE(error) << error.message();
        }
        EXPECT_LT(accepted, kBulk) << "the sender was never held back";
        EXPECT_TRUE(Splicing(copier, outbound));
        // The receiver takes everything; the rest of the bulk follows, then the end.
        std::thread writer([&] {
            sender.non_blocking(false);
            asio::write(sender, asio::buffer(bulk.data() + accepted, kBulk - accepted));
            sender.shutdown(tcp::socket::shutdown_send);
        });
        boost::system::error_code error;
        const std::vector<uint8_t> arrived = ReadWithin(receiver, kBulk + 1, std::chrono::seconds(20), error);
        writer.join();
        EXPECT_EQ(error, asio::error::eof);
        EXPECT_TRUE(arrived == bulk) << arrived.size() << " bytes arrived of " << kBulk;
        receiver.shutdown(tcp::socket::shutdown_send);
        auto result = m_recorder->stopped.get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_FALSE(result.get());
        m_work.reset();
        m_thread.join();
        EXPECT_EQ(outbound ? copier->BytesOut() : copier->BytesIn(), kBulk);
        NextCase();
    }
}

// Connections opened together send their keepalive probes at times spread over the window, not
// all in one instant (a burst that the tunnel device's queue would drop): every second of the
// window holds about as many first probes as any other.
TEST_F(TcpFlowCopierTest, ConnectionsOpenedTogetherProbeSpreadOverTheKeepAliveWindow) {
    constexpr std::size_t kFlows = 120;
    const TcpFlowLimits limits;
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(limits.keepAliveIdle);
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(limits.keepAliveSpread);
    ASSERT_GE(window.count(), 30);
    std::vector<std::unique_ptr<tcp::socket>> applications, servers;
    std::vector<std::shared_ptr<TcpFlowCopier>> copiers;
    for (std::size_t i = 0; i < kFlows; ++i) {
        applications.push_back(std::make_unique<tcp::socket>(m_test));
        applications.back()->connect(m_entry.local_endpoint());
        tcp::socket accepted(m_context);
        m_entry.accept(accepted);
        copiers.push_back(TcpFlowCopier::Create(std::move(accepted), m_server.local_endpoint(), {}, 7));
        asio::post(m_context, [copier = copiers.back()] { copier->Start(); });
        if (i == 0) m_thread = std::thread([this] { m_context.run(); });
        servers.push_back(std::make_unique<tcp::socket>(m_test));
        m_server.accept(*servers.back());
    }
    // Asked on the copiers' thread until every connection has its keepalive.
    std::vector<std::optional<std::chrono::seconds>> idles;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::promise<std::vector<std::optional<std::chrono::seconds>>> answer;
        asio::post(m_context, [&] {
            std::vector<std::optional<std::chrono::seconds>> each;
            for (auto& copier : copiers) each.push_back(copier->KeepAliveIdle());
            answer.set_value(std::move(each));
        });
        idles = answer.get_future().get();
        if (std::all_of(idles.begin(), idles.end(), [](const auto& value) { return value.has_value(); })) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::map<int64_t, std::size_t> perSecond;
    for (const auto& value : idles) {
        ASSERT_TRUE(value) << "a connection without keepalive";
        EXPECT_GE(*value, idle);
        EXPECT_LT(*value, idle + window);
        ++perSecond[value->count()];
    }
    const std::size_t fair = (kFlows + window.count() - 1) / window.count();
    for (const auto& [second, count] : perSecond) EXPECT_LE(count, fair + 1) << "first probes after " << second << " s";
    EXPECT_GE(perSecond.size(), std::min<std::size_t>(kFlows, window.count()) - 1);
    asio::post(m_context, [&copiers] {
        for (auto& copier : copiers) copier->Stop({}, false);
    });
    m_work.reset();
    m_thread.join();
}

// A connection's keepalive waits until the connection has been open for its time (a short flow
// never needs one), then comes with the connection's share of the window; without a wait it is
// there as soon as bytes move.
TEST_F(TcpFlowCopierTest, KeepAliveComesOnceTheConnectionHasBeenOpenForItsTime) {
    for (const auto after : {std::chrono::milliseconds(0), std::chrono::milliseconds(1500)}) {
        SCOPED_TRACE(after.count());
        TcpFlowLimits limits;
        limits.keepAliveAfter = after;
        tcp::socket application(m_test);
        const auto opened = std::chrono::steady_clock::now();
        auto copier = Relay(application, m_server.local_endpoint(), {}, limits);
        tcp::socket server(m_test);
        m_server.accept(server);
        asio::write(application, asio::buffer(std::string("ping")));
        std::string received(4, '\0');
        asio::read(server, asio::buffer(received));
        const auto keepAliveIdle = [&] {
            std::promise<std::optional<std::chrono::seconds>> answer;
            asio::post(m_context, [&] { answer.set_value(copier->KeepAliveIdle()); });
            return answer.get_future().get();
        };
        // Options come right after the first bytes, on the copier's thread.
        std::optional<std::chrono::seconds> idle;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(idle = keepAliveIdle()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(idle) << "no keepalive";
        // Seen no earlier than its time after the connection opened.
        EXPECT_GE(std::chrono::steady_clock::now() - opened, after);
        EXPECT_GE(*idle, std::chrono::duration_cast<std::chrono::seconds>(limits.keepAliveIdle));
        EXPECT_LT(*idle,
                  std::chrono::duration_cast<std::chrono::seconds>(limits.keepAliveIdle + limits.keepAliveSpread));
        StopAndNextCase(copier);
    }
}

// Many busy flows on one relay thread, both ways at once: each flow's bytes arrive whole and in
// order at its own peer, and each end is carried.
TEST_F(TcpFlowCopierTest, ManyBusyFlowsOnOneThreadArriveWholeAndInOrder) {
    constexpr std::size_t kFlows = 32;
    constexpr std::size_t kSize = 3 * 1024 * 1024 + 4321;  // not a multiple of any buffer
    struct Flow {
        std::unique_ptr<tcp::socket> application, server;
        std::shared_ptr<TcpFlowCopier> copier;
        std::vector<uint8_t> up, down, atServer, atApplication;
    };
    std::vector<Flow> flows(kFlows);
    struct Counter : TcpFlowCopierDelegate {
        std::mutex lock;
        std::condition_variable changed;
        std::size_t stopped = 0;
        std::size_t failed = 0;
        void didStop(TcpFlowCopier&, const boost::system::error_code& error) override {
            std::lock_guard held(lock);
            if (error) ++failed;
            ++stopped;
            changed.notify_all();
        }
    };
    auto counter = std::make_shared<Counter>();
    for (std::size_t i = 0; i < kFlows; ++i) {
        Flow& flow = flows[i];
        flow.application = std::make_unique<tcp::socket>(m_test);
        flow.application->connect(m_entry.local_endpoint());
        tcp::socket accepted(m_context);
        m_entry.accept(accepted);
        flow.copier = TcpFlowCopier::Create(std::move(accepted), m_server.local_endpoint(), {}, 7);
        flow.copier->SetDelegate(counter);
        asio::post(m_context, [copier = flow.copier] { copier->Start(); });
        if (i == 0) m_thread = std::thread([this] { m_context.run(); });
        flow.server = std::make_unique<tcp::socket>(m_test);
        m_server.accept(*flow.server);
        flow.up = Pattern(kSize, static_cast<uint32_t>(2 * i + 1));
        flow.down = Pattern(kSize, static_cast<uint32_t>(2 * i + 2));
    }
    // Each copier connected before the next one was made, so server i is flow i's; every flow
    // carries a pattern of its own, so that bytes of another flow show as a mismatch.
    std::vector<std::thread> threads;
    for (Flow& flow : flows) {
        threads.emplace_back([&flow] {
            asio::write(*flow.application, asio::buffer(flow.up));
            flow.application->shutdown(tcp::socket::shutdown_send);
        });
        threads.emplace_back([&flow] {
            asio::write(*flow.server, asio::buffer(flow.down));
            flow.server->shutdown(tcp::socket::shutdown_send);
        });
        threads.emplace_back([&flow] {
            boost::system::error_code error;
            flow.atServer = ReadWithin(*flow.server, kSize + 1, std::chrono::seconds(20), error);
        });
        threads.emplace_back([&flow] {
            boost::system::error_code error;
            flow.atApplication = ReadWithin(*flow.application, kSize + 1, std::chrono::seconds(20), error);
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < kFlows; ++i) {
        SCOPED_TRACE("flow " + std::to_string(i));
        EXPECT_TRUE(flows[i].atServer == flows[i].up) << flows[i].atServer.size() << " bytes of " << kSize;
        EXPECT_TRUE(flows[i].atApplication == flows[i].down) << flows[i].atApplication.size() << " bytes of " << kSize;
    }
    {
        std::unique_lock held(counter->lock);
        EXPECT_TRUE(
            counter->changed.wait_for(held, std::chrono::seconds(20), [&] { return counter->stopped == kFlows; }));
        EXPECT_EQ(counter->failed, 0u);
    }
    m_work.reset();
    m_thread.join();
    for (Flow& flow : flows) {
        EXPECT_EQ(flow.copier->BytesOut(), kSize);
        EXPECT_EQ(flow.copier->BytesIn(), kSize);
    }
    EXPECT_EQ(TcpFlowCopier::SplicingDirections(), 0u);
}

}  // namespace
}  // namespace veyra::provider
