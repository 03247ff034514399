// The transports-disabled flag is never cleared: a test that sets it does so in a process of its own,
// so that the tests pass in any order and repeated.
#include <gtest/gtest.h>

#include <thread>

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "support/OwnProcess.h"
#include "tests/util/http_us/PeerProcess.h"
#include "util/http_us/AsioHttpTransport.h"

namespace veyra::util::http {
namespace {

class ProbeTransport final : public BaseHttpTransport {
public:
    using BaseHttpTransport::BaseHttpTransport;
    void operator()() override { FulfilPromise(); }
};

TEST(DisableHttpTransportsTest, StopRequestSources) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    ProbeTransport transport(stop, GetDefaultTicker(), HttpRequest("/"));
    EXPECT_FALSE(transport.IsStopRequested());
    stop->store(true);
    EXPECT_TRUE(transport.IsStopRequested());
    stop->store(false);
    stop.reset();  // the client is gone
    EXPECT_TRUE(transport.IsStopRequested());
}

// Runs in a process of its own (see below).
void DisableWhileATransportRuns() {
    platform::RecordingSystemLog log;
    logging::SetTraceSink(&log);
    logging::TraceEnabled() = true;
    struct Restore {
        ~Restore() {
            logging::TraceEnabled() = false;
            logging::SetTraceSink(nullptr);
        }
    } restore;
    test::TempDir dir;
    test::HttpPeer peer(dir);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto body = std::make_shared<std::string>();
    impl::AsioHttpTransport transport(stop, GetDefaultTicker(), "127.0.0.1", peer.Port(),
                                      HttpRequest("/stall", HeaderMap{{"Connection", "close"}}, kNoBody, body));
    auto future = transport.GetFuture();
    transport.Start();
    std::thread runner([&] { transport(); });
    // The peer sends its header block and the start of the body at once, then stalls for 30 s: once the
    // body is being read, what came with the headers is in the sink.
    const std::string reading = "Reading response body from 127.0.0.1:" + std::to_string(peer.Port());
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         log.LinesContaining(reading).empty() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(log.LinesContaining(reading).size(), 1u);
    EXPECT_FALSE(HttpTransportsDisabled());
    const auto disabledAt = std::chrono::steady_clock::now();
    DisableHttpTransports();
    // Ended by the flag (the transport looks every 100 ms), long before the peer's stall would end it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - disabledAt, std::chrono::seconds(3));
    runner.join();
    EXPECT_EQ(future.get().error, boost::asio::error::connection_aborted);
    EXPECT_EQ(*body, "partial");
    ProbeTransport later(stop, GetDefaultTicker(), HttpRequest("/"));
    EXPECT_TRUE(later.IsStopRequested());
}

TEST(DisableHttpTransportsTest, RunningTransportEndsWithItsStopResult) {
    EXPECT_FALSE(HttpTransportsDisabled());
    veyra::test::RunInOwnProcess(DisableWhileATransportRuns);
    EXPECT_FALSE(HttpTransportsDisabled());  // the flag was set in the other process only
}

}  // namespace
}  // namespace veyra::util::http
