// The transports-disabled flag is never cleared: a test that sets it does so in a process of its own,
// so that the tests pass in any order and repeated.
#include <gtest/gtest.h>

#include <thread>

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
    test::TempDir dir;
    test::HttpPeer peer(dir);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto body = std::make_shared<std::string>();
    impl::AsioHttpTransport transport(stop, GetDefaultTicker(), "127.0.0.1", peer.Port(),
                                      HttpRequest("/stall", HeaderMap{{"Connection", "close"}}, kNoBody, body));
    auto future = transport.GetFuture();
    transport.Start();
    std::thread runner([&] { transport(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(HttpTransportsDisabled());
    DisableHttpTransports();
    ASSERT_EQ(future.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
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
