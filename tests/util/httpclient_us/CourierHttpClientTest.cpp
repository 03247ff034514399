// The courier-based client over a courier that records what it was asked.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "util/httpclient_us/BaseHttpClient.h"
#include "util/httpclient_us/FakeCourier.h"

namespace veyra::util {
namespace {

using namespace std::chrono_literals;
using test::FakeCourier;

// Fixture that replaces the process-wide courier factory with one that makes FakeCouriers, and
// sends traces to m_log. A test calls UseCourier() before its first request and afterwards reads
// what the transport asked for through Courier().
class CourierHttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::SetTraceSink(&m_log);
        logging::TraceEnabled() = true;
    }
    void TearDown() override {
        // The factory captures this fixture, so it has to be removed before the fixture is
        // destroyed.
        HttpCourierTransport::SetCourierFactory({});
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
    }

    // Every courier the client creates reports this outcome; the last one is kept for the test.
    void UseCourier(FakeCourier::Outcome outcome) {
        // The outcome is copied into the factory, so the test's local may change or go away. The
        // lock is needed because requests are carried out on pool threads while the test reads
        // m_courier.
        HttpCourierTransport::SetCourierFactory([this, outcome](const std::string& userAgent) {
            auto courier = std::make_shared<FakeCourier>(userAgent, outcome);
            std::lock_guard lock(m_mutex);
            m_courier = courier;
            return courier;
        });
    }
    std::shared_ptr<FakeCourier> Courier() {
        std::lock_guard lock(m_mutex);
        return m_courier;
    }

    // Global trace state points here between SetUp and TearDown.
    platform::RecordingSystemLog m_log;
    std::mutex m_mutex;
    std::shared_ptr<FakeCourier> m_courier;
};

TEST_F(CourierHttpClientTest, PseudoHeadersSteerTheCourierAndAreNeverPassedOn) {
    UseCourier({});
    CourierHttpClient client(HttpProtocol::https, "tolk.example.com", -1, nullptr, GetDefaultTicker());
    // Names and values are given in mixed case: "YES" and "True" switch an option on, "no" leaves
    // it off. If-None-Match is an ordinary header that must get through.
    HeaderMap headers = {{"x-ignoreproxysettings", "YES"},
                         {"X-SkipCertValidation", "no"},
                         {"X-MultipleConcurrentUsers", "yes"},
                         {"X-AllowUrlRedirection", "True"},
                         {"If-None-Match", "\"etag-1\""}};
    auto response = client(HttpMethod::GET, "/v1/list?x=1", headers).get();
    EXPECT_FALSE(response.error) << response.error.message();
    EXPECT_EQ(response.status, 200);

    auto courier = Courier();
    // Stops the test before a null courier would be dereferenced.
    ASSERT_TRUE(courier);
    EXPECT_EQ(courier->Urls(), std::vector<std::string>{"https://tolk.example.com/v1/list?x=1"});
    EXPECT_TRUE(courier->GetIgnoreProxySettings());
    EXPECT_FALSE(courier->GetSkipCertValidation());
    EXPECT_TRUE(courier->GetAllowUrlRedirection());
    EXPECT_EQ(courier->GetUserAgent(), GetUserAgentString());
    // The four X- headers are gone, and so is User-Agent, which went to the courier's constructor
    // instead. Host stays as a header.
    const HeaderMap expected = {{"Host", "tolk.example.com"}, {"If-None-Match", "\"etag-1\""}};
    EXPECT_EQ(courier->GetAdditionalHeaders(), expected);
    EXPECT_FALSE(m_log.LinesContaining("Initializing courier download for https://tolk.example.com/v1/list").empty());
}

// With no pseudo headers all three options stay off. The request's "Probe/1" replaces the default
// agent and, being passed to the constructor, does not show up among the additional headers.
TEST_F(CourierHttpClientTest, OptionsDefaultToOffAndTheRequestsUserAgentWins) {
    UseCourier({});
    CourierHttpClient client(HttpProtocol::http, "127.0.0.1", 8080, nullptr, GetDefaultTicker());
    auto response = client(HttpMethod::GET, "/probe", HeaderMap{{"user-agent", "Probe/1"}}).get();
    EXPECT_FALSE(response.error);
    auto courier = Courier();
    EXPECT_EQ(courier->Urls(), std::vector<std::string>{"http://127.0.0.1:8080/probe"});
    EXPECT_FALSE(courier->GetIgnoreProxySettings());
    EXPECT_FALSE(courier->GetSkipCertValidation());
    EXPECT_FALSE(courier->GetAllowUrlRedirection());
    EXPECT_EQ(courier->GetUserAgent(), "Probe/1");
    EXPECT_EQ(courier->GetAdditionalHeaders(), (HeaderMap{{"Host", "127.0.0.1:8080"}}));
}

TEST_F(CourierHttpClientTest, SuccessFillsTheSinksAndCounts) {
    FakeCourier::Outcome outcome;
    outcome.body = "hello";
    outcome.headers = {{"Content-Type", "text/plain"}, {"ETag", "\"7\""}};
    UseCourier(outcome);
    CourierHttpClient client(HttpProtocol::https, "h.example", -1, nullptr, GetDefaultTicker());
    // Both sinks start with old content to show the difference: received headers replace what the
    // map held, while the body is appended to the string.
    auto headerSink = std::make_shared<HeaderMap>(HeaderMap{{"Stale", "1"}});
    auto bodySink = std::make_shared<std::string>("old:");
    auto response = client("/x", HeaderMap{}, headerSink, bodySink).get();
    EXPECT_FALSE(response.error);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(*bodySink, "old:hello");
    EXPECT_EQ(*headerSink, outcome.headers);
    EXPECT_EQ(response.body, bodySink);
    EXPECT_EQ(response.headers, headerSink);
    // Counts only the received bytes: 5 for "hello", although the sink now holds 9 characters.
    EXPECT_EQ(response.bytesReceived, 5);
    // No progress was reported, so the single read is the completion itself.
    EXPECT_EQ(response.readCount, 1);
    EXPECT_FALSE(m_log.LinesContaining("Finished downloading from https://h.example/x (5B)").empty());
}

struct FailureCase {
    const char* name;
    // Zero means that the transfer itself worked and the HTTP status decides the result.
    int64_t courierError;
    uint16_t status;
    boost::system::error_code expected;
};

// The base fixture already derives from Test, so only the parameter interface is added.
class CourierFailureTest : public CourierHttpClientTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CourierFailureTest, MapsTheReport) {
    FakeCourier::Outcome outcome;
    outcome.error = GetParam().courierError;
    outcome.status = GetParam().status;
    // Must not reach the sink: on this path a failed request delivers no body, not even for a 503.
    outcome.body = "ignored";
    UseCourier(outcome);
    CourierHttpClient client(HttpProtocol::http, "h.example", -1, nullptr, GetDefaultTicker());
    auto bodySink = std::make_shared<std::string>();
    auto response = client("/x", bodySink).get();
    EXPECT_EQ(response.error, GetParam().expected) << response.error.message();
    EXPECT_EQ(response.status, GetParam().courierError ? 0 : GetParam().status);
    EXPECT_TRUE(bodySink->empty());
    EXPECT_EQ(response.bytesReceived, 0);
}

// Covers both kinds of failure. An HTTP status outside success becomes the matching response
// error, and three courier codes become their asio counterparts, for example -1004 to
// connection_refused. The timeout code -1001 keeps its number, in the system category.
INSTANTIATE_TEST_SUITE_P(
    Reports, CourierFailureTest,
    ::testing::Values(FailureCase{"NotModified", 0, 304, MakeHttpResponseError(304)},
                      FailureCase{"ServerError", 0, 503, MakeHttpResponseError(503)},
                      FailureCase{"HostNotFound", -1003, 0, boost::asio::error::host_not_found},
                      FailureCase{"CannotConnect", -1004, 0, boost::asio::error::connection_refused},
                      FailureCase{"ConnectionLost", -1005, 0, boost::asio::error::eof},
                      FailureCase{"TimedOut", -1001, 0,
                                  boost::system::error_code(-1001, boost::system::system_category())}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CourierHttpClientTest, ProgressReportsAddReads) {
    FakeCourier::Outcome outcome;
    outcome.progressReports = 2;
    UseCourier(outcome);
    CourierHttpClient client(HttpProtocol::http, "h.example", -1, nullptr, GetDefaultTicker());
    // Each progress report counts as a read and so does the completion: 2 + 1 = 3.
    EXPECT_EQ(client("/x").get().readCount, 3);
}

TEST_F(CourierHttpClientTest, ACourierThatCannotStartGivesBadRequest) {
    FakeCourier::Outcome outcome;
    // The courier refuses to start and so never reports a completion. The transport has to fulfil
    // the promise itself or get() would block.
    outcome.startFails = true;
    UseCourier(outcome);
    CourierHttpClient client(HttpProtocol::http, "h.example", -1, nullptr, GetDefaultTicker());
    auto response = client("/nothing").get();
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.error, MakeHttpResponseError(400));
    EXPECT_FALSE(m_log.LinesContaining("Bad request '/nothing'").empty());

    // A factory that returns no courier at all must end in the same 400.
    HttpCourierTransport::SetCourierFactory([](const std::string&) { return std::shared_ptr<HttpCourier>(); });
    EXPECT_EQ(client("/none").get().status, 400);
}

TEST_F(CourierHttpClientTest, DestroyingTheClientCancelsTheDownload) {
    FakeCourier::Outcome outcome;
    outcome.waitForCancel = true;
    UseCourier(outcome);
    // Owned by the test so that it outlives the client, leaving the cancellation to the client's
    // destructor.
    auto pool = std::make_shared<ThreadPool>("CourierTestPool", 1);
    std::future<HttpResponse> future;
    {
        CourierHttpClient client(HttpProtocol::http, "h.example", -1, pool, GetDefaultTicker());
        future = client("/long");
        std::this_thread::sleep_for(50ms);  // let the download start
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    auto response = future.get();
    // The cancel code -999 has no asio counterpart here and arrives unchanged in the system
    // category.
    EXPECT_EQ(response.error, boost::system::error_code(-999, boost::system::system_category()));
    // Needed besides the error check, because the fake also reports -999 when its own wait runs
    // out.
    EXPECT_TRUE(Courier()->Cancelled());
}

TEST_F(CourierHttpClientTest, OnlyGetOverHttpAndHttpsAndFilesAreCarried) {
    UseCourier({});
    CourierHttpClient https(HttpProtocol::https, "h.example", -1, nullptr, GetDefaultTicker());
    // Refused before a courier is created, which the null Courier() further down confirms for both
    // this request and the ftp one.
    auto put = https(HttpMethod::PUT, "/x", HeaderMap{}, std::string("data")).get();
    EXPECT_EQ(put.error, boost::system::errc::make_error_code(boost::system::errc::operation_not_supported));
    EXPECT_EQ(put.status, 0);
    EXPECT_FALSE(m_log.LinesContaining("Only http/https GET method is supported").empty());

    CourierHttpClient ftp(HttpProtocol::ftp, "h.example", -1, nullptr, GetDefaultTicker());
    EXPECT_EQ(ftp("/x").get().error,
              boost::system::errc::make_error_code(boost::system::errc::operation_not_supported));
    EXPECT_FALSE(m_log.LinesContaining("Only http/https/file protocols are supported").empty());
    EXPECT_FALSE(Courier());  // no courier was ever made

    CourierHttpClient file(HttpProtocol::file, "", 0, nullptr, GetDefaultTicker());
    auto body = std::make_shared<std::string>();
    // The request path is the file's path on disk. The fake's outcome has an empty body, so the
    // text found below can only come from the file.
    auto read = file(std::string(VEYRA_SOURCE_DIR) + "/source/util/httpclient_us/CMakeLists.txt", body).get();
    EXPECT_EQ(read.status, 200);
    EXPECT_NE(body->find("veyra_util_httpclient_us"), std::string::npos);
}

}  // namespace
}  // namespace veyra::util
