// After DisableHttpTransports (process-wide and final, hence run in a process of its own).

#include <gtest/gtest.h>

#include "support/OwnProcess.h"
#include "util/httpclient_us/BaseHttpClient.h"
#include "util/httpclient_us/FakeCourier.h"
#include "util/httpclient_us/PythonHttpServer.h"

namespace veyra::util {
namespace {

// Runs in a process of its own. It first shows that a socket request works, then disables the
// transports and checks both kinds of client: the socket one is refused at once, the courier one
// starts a download that is cancelled.
void RequestAfterDisabling() {
    test::PythonHttpServer server;
    ASSERT_NE(server.Port(), 0);
    DirectHttpClient direct(HttpProtocol::http, "127.0.0.1", server.Port(), nullptr, GetDefaultTicker());
    // Proves that the server answers, so the refusal after disabling cannot be blamed on a dead
    // server.
    EXPECT_EQ(direct("/pac").get().status, 200);

    std::shared_ptr<test::FakeCourier> courier;
    std::mutex mutex;
    test::FakeCourier::Outcome outcome;
    outcome.waitForCancel = true;
    // Captures the locals above by reference, so the factory must be cleared before this function
    // returns.
    HttpCourierTransport::SetCourierFactory([&](const std::string& userAgent) {
        std::lock_guard lock(mutex);
        courier = std::make_shared<test::FakeCourier>(userAgent, outcome);
        return courier;
    });

    http::DisableHttpTransports();

    auto refused = direct("/pac");
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(refused.get().error, boost::system::errc::make_error_code(boost::system::errc::operation_not_supported));

    CourierHttpClient client(HttpProtocol::http, "127.0.0.1", server.Port(), nullptr, GetDefaultTicker());
    const auto response = client("/pac").get();
    EXPECT_EQ(response.error, boost::system::error_code(-999, boost::system::system_category()));
    std::lock_guard lock(mutex);
    ASSERT_TRUE(courier);
    // The fake would report -999 after its own timeout too, so this confirms that Cancel() was
    // really called.
    EXPECT_TRUE(courier->Cancelled());
    HttpCourierTransport::SetCourierFactory({});
}

TEST(DisabledTransportsTest, SocketClientsGetNoTransportAndCourierRequestsAreCancelled) {
    veyra::test::RunInOwnProcess(RequestAfterDisabling);
    // Disabling took effect only in the other process. Later tests in this one still have their
    // transports.
    EXPECT_FALSE(http::HttpTransportsDisabled());
}

}  // namespace
}  // namespace veyra::util
