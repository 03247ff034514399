/*
 * Runs the courier over real HTTP connections to a local peer and checks the result from three
 * sides: the delegate, the log and the peer. A test starts a request and then blocks in
 * WaitForRequests, whose argument is the running total of completions and not the number of new
 * ones. The delegate holds the latest result, so its fields are read after that wait and before
 * the next start. An HTTP answer, even a 404, arrives with error 0 and its status; timeouts,
 * cancelling and failed lookups arrive as negative errors.
 */
#include <filesystem>
#include <future>

#include "tests/util/http-courier_us_apl/CourierFixture.h"
#include "util/http-courier_us_apl/HttpCourier.h"

namespace veyra::util {
namespace {

TEST_F(CourierTest, DownloadToBufferReportsOnDelegateQueue) {
    test::HttpPeer peer(m_dir);
    auto courier = MakeCourier();
    courier->AddRequestHeader("If-None-Match", "abc");
    // The line break would end this header and begin another one on the wire. The courier drops
    // the whole header instead of cutting it, so the name is absent afterwards.
    courier->AddRequestHeader("X-Bad", "a\r\nX-Injected: 1");
    EXPECT_EQ(courier->GetAdditionalHeaders().count("X-Bad"), 0u);
    ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/hello")));
    ASSERT_TRUE(WaitForRequests(1));
    EXPECT_EQ(m_delegate->error, 0);
    EXPECT_EQ(m_delegate->status, 200);
    // The delegate is called on another thread, so its fields mean nothing until the wait has
    // returned.
    EXPECT_NE(m_delegate->thread, std::this_thread::get_id());
    const std::string tag = courier->GetRequestTag();
    EXPECT_EQ(m_delegate->text, tag + " HTTP status code 200 (no error)");
    EXPECT_EQ(Body(), "hello");
    // Names differing only in case: the first value stays.
    EXPECT_EQ(courier->GetResponseHeaders().at("x-peer"), "yes");
    EXPECT_EQ(courier->GetResponseHeaders().at("Content-Length"), "5");

    // What reached the peer: the user agent and the extra header.
    ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/_requests")));
    ASSERT_TRUE(WaitForRequests(2));
    const std::string seen = Body();
    EXPECT_NE(seen.find("User-Agent: Orvalle Veyr Agent/1.0.0.1\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("If-None-Match: abc\r\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("X-Injected"), std::string::npos) << seen;
    // The tag joins the courier's number and a count of its own requests: the second request of
    // courier 7 is "(c7r2)".
    EXPECT_EQ(courier->GetRequestTag(), "(c" + std::to_string(courier->GetCourierNumber()) + "r2)");
    // The variable still holds the first request's tag, since it was read before the second start.
    EXPECT_EQ(m_sink.LinesContaining(tag + " Started download: " + peer.Url("/hello")).size(), 1u);
}

TEST_F(CourierTest, StartRefusals) {
    test::HttpPeer peer(m_dir);
    auto courier = MakeCourier();
    const std::string tag = courier->GetCourierTag();
    // A scheme other than http or https, an empty string, a line break inside the URL and a space
    // in the host. These are logged under the courier's tag because no request has come into
    // being.
    for (const char* url : {"ftp://127.0.0.1/x", "", "http://h/a\r\nX: 1", "http:// h/"})
        EXPECT_FALSE(courier->StartDownloadToBuffer(url)) << url;
    EXPECT_EQ(m_sink.LinesContaining(tag + " Invalid URL").size(), 4u);
    // A missing target directory is refused before anything is sent; the courier does not create
    // it.
    EXPECT_FALSE(courier->StartDownloadToFile(peer.Url("/hello"), m_dir / "missing", "f"));
    EXPECT_EQ(m_sink.LinesContaining(tag + " " + (m_dir / "missing") + " does not exist").size(), 1u);

    // The upper-case scheme must be accepted. The slow answer keeps the task running while the
    // refusals below are tried.
    ASSERT_TRUE(courier->StartDownloadToBuffer("HTTP://127.0.0.1:" + std::to_string(peer.Port()) + "/trickle"));
    EXPECT_TRUE(courier->IsTaskInProgress());
    EXPECT_FALSE(courier->StartDownloadToBuffer(peer.Url("/hello")));
    EXPECT_FALSE(courier->StartPostFromBuffer(peer.Url("/echo"), "text/plain", {}));
    EXPECT_FALSE(courier->SetIgnoreProxySettings(true));
    EXPECT_FALSE(courier->SetIgnoreProxySettings(false));  // refused while busy, whatever the value
    // Downloads and posts are refused with different texts, so each appears once. The refused
    // proxy settings add to neither.
    EXPECT_EQ(m_sink.LinesContaining(" Download in progress, not starting a new one").size(), 1u);
    EXPECT_EQ(m_sink.LinesContaining(" POST in progress, not starting a new one").size(), 1u);
    // Refused starts report no completion, so the running task's end is the first one.
    ASSERT_TRUE(WaitForRequests(1));
    EXPECT_EQ(m_delegate->status, 200);
    EXPECT_EQ(Body().size(), 40000u);  // the running task went on
    // These two setters throw, unlike the other refusals here, which return false.
    EXPECT_THROW(courier->SetProxyCredentials("u", "p"), std::runtime_error);
    EXPECT_THROW(courier->SetClientCertificate("id"), std::runtime_error);
}

// An owner that starts its next request on another thread as soon as it hears that the last one
// ended (a retry after a failure) must not find the courier busy with telling it so.
TEST_F(CourierTest, ARequestStartedOnAnotherThreadAsTheLastEndIsReportedIsTaken) {
    test::HttpPeer peer(m_dir);
    auto courier = MakeCourier();
    // The two promises order the threads: one says that the first report is under way, the other
    // carries the result of the new start back into that report.
    std::promise<void> reporting;
    std::promise<bool> started;
    // Shared because the callback and the test body both read the result, and a plain future gives
    // its value once.
    std::shared_future<bool> startedResult = started.get_future().share();
    int reports = 0;
    m_delegate->onCompletion = [&] {
        // Later reports must leave here: a second set_value on the same promise would throw.
        if (++reports != 1) return;
        reporting.set_value();
        // The owner is still being told while the next request starts: a refusal comes back at
        // once; a start that waits for this report ends only after it.
        (void)startedResult.wait_for(std::chrono::seconds(2));
    };
    ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/notfound")));
    // Without this wait the new start could come before the first request has ended and be rightly
    // refused as busy.
    reporting.get_future().wait();
    std::thread starter([&] { started.set_value(courier->StartDownloadToBuffer(peer.Url("/hello"))); });
    starter.join();
    ASSERT_TRUE(startedResult.get()) << "refused while the last end was being reported";
    EXPECT_EQ(m_sink.LinesContaining(" Download in progress, not starting a new one").size(), 0u);
    ASSERT_TRUE(WaitForRequests(2));
    EXPECT_EQ(m_delegate->status, 200);
    EXPECT_EQ(Body(), "hello");
}

TEST_F(CourierTest, StatusesRedirectsAndConsecutiveResponses) {
    test::HttpPeer peer(m_dir);
    auto courier = MakeCourier();
    ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/notfound")));
    ASSERT_TRUE(WaitForRequests(1));
    // A 404 is a completed exchange, so error stays 0 and the status tells the outcome.
    EXPECT_EQ(m_delegate->error, 0);
    EXPECT_EQ(m_delegate->status, 404);
    EXPECT_EQ(m_delegate->text, courier->GetRequestTag() + " HTTP status code 404 (not found)");
    EXPECT_EQ(Body(), "missing");

    ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/redirect")));
    ASSERT_TRUE(WaitForRequests(2));
    // Redirects are refused unless allowed, and the 302 itself then becomes the result.
    EXPECT_EQ(m_delegate->status, 302);
    EXPECT_EQ(Body(), "");  // only the second body
    EXPECT_EQ(m_sink.LinesContaining(" Refusing redirect").size(), 1u);

    // Takes effect with the next request of the same courier, with no Cancel in between.
    courier->SetAllowUrlRedirection(true);
    ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/redirect")));
    ASSERT_TRUE(WaitForRequests(3));
    EXPECT_EQ(m_delegate->status, 200);
    EXPECT_EQ(Body(), "hello");
    EXPECT_EQ(m_sink.LinesContaining(" Allowing redirect").size(), 1u);

    ASSERT_TRUE(courier->StartPostFromBuffer(peer.Url("/echo"), "application/xml", {'<', 'a', '/', '>'}));
    ASSERT_TRUE(WaitForRequests(4));
    const std::string echoed = Body();
    // Searching backwards from position 0 can match just at the start, so a result of 0 means that
    // the text begins with this request line.
    EXPECT_EQ(echoed.rfind("POST /echo HTTP/1.1\r\n", 0), 0u) << echoed;
    EXPECT_NE(echoed.find("Content-Type: application/xml\r\n"), std::string::npos);
    EXPECT_NE(echoed.find("Content-Length: 4\r\n"), std::string::npos);
    // The echo is the request as received, so its last four bytes are the body.
    EXPECT_EQ(echoed.substr(echoed.size() - 4), "<a/>");

    // A POST redirected with 302 goes on as a GET without a body, so without the body's headers.
    ASSERT_TRUE(courier->StartPostFromBuffer(peer.Url("/redirect-echo"), "application/xml", {'<', 'a', '/', '>'}));
    ASSERT_TRUE(WaitForRequests(5));
    const std::string redirected = Body();
    EXPECT_EQ(redirected.rfind("GET /echo HTTP/1.1\r\n", 0), 0u) << redirected;
    EXPECT_EQ(redirected.find("Content-Length:"), std::string::npos) << redirected;
    EXPECT_EQ(redirected.find("Content-Type: application/xml"), std::string::npos) << redirected;
}

TEST_F(CourierTest, DownloadToFileWithProgressAndMoveFailure) {
    test::HttpPeer peer(m_dir);
    auto courier = MakeCourier();
    ASSERT_TRUE(courier->StartDownloadToFile(peer.Url("/big300000"), m_dir.Path(), "update.pkg"));
    ASSERT_TRUE(WaitForRequests(1));
    EXPECT_EQ(m_delegate->error, 0);
    EXPECT_EQ(m_delegate->status, 200);
    EXPECT_EQ(courier->GetDownloadFilePath(), m_dir / "update.pkg");
    EXPECT_EQ(std::filesystem::file_size(m_dir / "update.pkg"), 300000u);
    // Stops the test here when the list is empty, because calling back() on it would be undefined.
    ASSERT_FALSE(m_delegate->progress.empty());
    // The last report has expected and written both at the full size, so a progress display ends
    // complete.
    EXPECT_EQ(m_delegate->progress.back(), std::make_pair(300000u, 300000u));
    EXPECT_FALSE(courier->IsTaskInProgress());

    // The target exists now: the new file cannot be moved into place, and that is a failure.
    ASSERT_TRUE(courier->StartDownloadToFile(peer.Url("/hello"), m_dir.Path() + "/", "update.pkg"));
    ASSERT_TRUE(WaitForRequests(2));
    // The transfer itself worked, yet the status is 0. A caller that looks at the status alone
    // therefore cannot take the lost file for a success.
    EXPECT_EQ(m_delegate->error, -3005);
    EXPECT_EQ(m_delegate->status, 0);
    EXPECT_EQ(std::filesystem::file_size(m_dir / "update.pkg"), 300000u);  // the old file stays
    EXPECT_EQ(m_sink.LinesContaining(" moveItemAtURL failed with error(").size(), 1u);
}

TEST_F(CourierTest, TimeoutCancelAndConnectErrors) {
    test::HttpPeer peer(m_dir);
    auto courier = MakeCourier();
    EXPECT_EQ(courier->GetTimeoutSeconds(), 60u);
    courier->SetTimeoutSeconds(1);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/silent")));
    ASSERT_TRUE(WaitForRequests(1));
    EXPECT_EQ(m_delegate->error, -1001);
    EXPECT_TRUE(courier->IsTimedOutError(m_delegate->error));
    // Five seconds is far below the 60 second default, so passing shows that the one second
    // setting was used.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/stall")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto cancelAt = std::chrono::steady_clock::now();
    courier->Cancel();
    // The courier is free as soon as Cancel returns, without waiting for the report that the next
    // line waits for.
    EXPECT_FALSE(courier->IsTaskInProgress());
    ASSERT_TRUE(WaitForRequests(2));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelAt, std::chrono::milliseconds(500));
    EXPECT_EQ(m_delegate->error, -999);
    EXPECT_TRUE(courier->IsCancelledError(m_delegate->error));

    // The .invalid domain is reserved and never resolves, so the name lookup fails without
    // depending on a server.
    ASSERT_TRUE(courier->StartDownloadToBuffer("http://nonexistent.invalid/"));
    ASSERT_TRUE(WaitForRequests(3));
    EXPECT_EQ(m_delegate->error, -1003);
}

TEST_F(CourierTest, CourierNumbersAndProxyCheckWithoutRequest) {
    auto first = HttpCourier::Create("ua", m_platform);
    auto second = HttpCourier::Create("ua", m_platform);
    // Checked against each other and not against fixed values, as couriers made earlier in the
    // process have used up numbers.
    EXPECT_EQ(second->GetCourierNumber(), first->GetCourierNumber() + 1);
    EXPECT_NE(first->GetCourierTag(), second->GetCourierTag());
    EXPECT_EQ(first->GetProxyUsed(), nullptr);
    EXPECT_EQ(m_sink.LinesContaining(first->GetCourierTag() + " Invalid state calling GetProxyUsed").size(), 1u);
}

TEST_F(CourierTest, DestroyedCourierReportsNothing) {
    test::HttpPeer peer(m_dir);
    auto courier = MakeCourier();
    ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/stall")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    courier.reset();
    m_courier.reset();
    // Waiting for the workers first gives a late report the time to arrive; otherwise the zero
    // below could be read too early.
    EXPECT_TRUE(platform::WaitForUrlSessionWorkers(std::chrono::seconds(5)));
    EXPECT_EQ(m_delegate->completions, 0);
    // The download's end was still handled, but found nobody left to tell.
    EXPECT_FALSE(m_sink.LinesContaining("Unable to notify delegate for completed download").empty());
}

}  // namespace
}  // namespace veyra::util
