// The courier over the in-memory URL session: what it asks of the platform, and the proxy it
// reports for proxy settings and PAC answers that a real network would make awkward to set up.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake/pac/FakePacEvaluator.h"
#include "fake/proxy/FakeSystemProxySettings.h"
#include "fake/syslog/RecordingSystemLog.h"
#include "fake/urlsession/FakeUrlSession.h"
#include "logging/TraceLog.h"
#include "util/http-courier_us_apl/HttpCourier.h"
#include "util/http-courier_us_apl/HttpCourier_apl.h"

namespace veyra::util {
namespace {

// Turns the callbacks into text lines in order of arrival, so one comparison checks their order,
// their number and their values.
class Completions final : public HttpCourierProgressDelegate {
public:
    void HandleProgressChange(uint32_t expected, uint32_t written) override {
        lines.push_back("progress " + std::to_string(expected) + "/" + std::to_string(written));
    }
    void HandleErrorOrCompletion(int64_t error, uint16_t status, const std::string text) override {
        lines.push_back("done " + std::to_string(error) + " " + std::to_string(status) + " " + text);
    }
    std::vector<std::string> lines;
};

class FakeSessionCourierTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::SetTraceSink(&m_sink);
        logging::TraceEnabled() = true;
        m_courier = HttpCourier::Create("ua/1", HttpCourierPlatform{m_sessions, m_proxies, m_pac});
        m_courier->SetDelegate(m_delegate);
    }
    // The courier goes first, and RunPending then carries out what its end left queued while the
    // sink can still take the log lines. The sink is detached last because it is a member and dies
    // with the fixture.
    void TearDown() override {
        m_courier.reset();
        m_sessions->RunPending();
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
    }
    // Runs one request to its end and returns the proxy reported for it, or null. The start is
    // checked with EXPECT because the ASSERT macros return without a value and cannot be used in a
    // function that has a result.
    std::shared_ptr<HttpCourierProxyInfo> RunOne(const std::string& url) {
        EXPECT_TRUE(m_courier->StartDownloadToBuffer(url));
        m_sessions->RunPending();
        return m_courier->GetProxyUsed();
    }

    platform::RecordingSystemLog m_sink;
    std::shared_ptr<platform::FakeUrlSessionFactory> m_sessions = std::make_shared<platform::FakeUrlSessionFactory>();
    std::shared_ptr<platform::FakeSystemProxySettings> m_proxies =
        std::make_shared<platform::FakeSystemProxySettings>();
    std::shared_ptr<platform::FakePacEvaluator> m_pac = std::make_shared<platform::FakePacEvaluator>();
    std::shared_ptr<Completions> m_delegate = std::make_shared<Completions>();
    std::shared_ptr<HttpCourier> m_courier;
};

TEST_F(FakeSessionCourierTest, EveryRequestGetsAFreshConfiguredSession) {
    m_courier->AddRequestHeader("X-A", "1");
    // Header names are matched without regard to case, so the session gets one User-Agent line
    // with this value.
    m_courier->AddRequestHeader("user-agent", "other");  // replaces the courier's user agent
    m_courier->SetTimeoutSeconds(5);
    m_sessions->SetAnswer("http://h/x", {200, {{"A", "1"}, {"a", "2"}}, "body", {}, {}});
    RunOne("http://h/x");
    EXPECT_TRUE(m_courier->SetIgnoreProxySettings(true));
    // No answer was set for this URL, and the fake then responds with 404, as the second "done"
    // line below shows.
    EXPECT_TRUE(m_courier->StartPostFromBuffer("http://h/p", "text/xml", {'<', 'x', '/', '>'}));
    m_sessions->RunPending();
    const auto tag = m_courier->GetCourierTag();
    // A session is invalidated when the next start replaces it, not when its request ends: s1 goes
    // just before s2 is created, and s2 has no such line yet. The timeout and the added headers
    // belong to the session, while the length and type of the body belong to the upload task.
    EXPECT_EQ(m_sessions->Lines(),
              (std::vector<std::string>{
                  "s1 create timeout=5 proxy=system headers=User-Agent: other, X-A: 1",
                  "s1 task data GET http://h/x",
                  "s1 invalidate",
                  "s2 create timeout=5 proxy=none headers=User-Agent: other, X-A: 1",
                  "s2 task upload POST http://h/p headers=Content-Length: 4, Content-Type: text/xml body=<x/>",
              }));
    const std::string prefix = "(c" + std::to_string(m_courier->GetCourierNumber());
    EXPECT_EQ(m_delegate->lines,
              (std::vector<std::string>{"done 0 200 " + prefix + "r1) HTTP status code 200 (no error)",
                                        "done 0 404 " + prefix + "r2) HTTP status code 404 (not found)"}));
    // The end of s1 is logged once, but not under r1, the request it served.
    EXPECT_EQ(m_sink.LinesContaining(prefix + "r1) NSURLSession became invalid error:0").size(), 0u);
    EXPECT_EQ(m_sink.LinesContaining("NSURLSession became invalid error:0").size(), 1u);
    EXPECT_EQ(m_sink.LinesContaining(tag + " Setting timeout for session to 5 seconds").size(), 2u);
    EXPECT_EQ(m_sink.LinesContaining("Setting emptyDict for ignore proxy setting").size(), 1u);
}

TEST_F(FakeSessionCourierTest, ManualProxyPortReadLossily) {
    platform::SystemProxyConfig config;
    // The sum is 73616.5. The fraction is dropped, which gives the 73616 in the log, and the low
    // 16 bits are 73616 - 65536 = 8080.
    config.http = platform::ProxyServer{"proxy.test", 65536.0 + 8080.5};
    m_proxies->SetConfig(config);
    const auto used = RunOne("http://h/x");
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(used->host, "proxy.test");
    EXPECT_EQ(used->port, 8080);  // the low 16 bits
    EXPECT_EQ(m_sink.LinesContaining("Port number 73616 for proxy might not be correct, conversion was lossy").size(),
              1u);
    EXPECT_EQ(m_sink.LinesContaining("Testing ProxyType: kCFProxyTypeHTTP").size(), 1u);

    // The lookup runs once per request.
    LoadProxyUsed(static_cast<HttpCourier_apl&>(*m_courier));
    // RunOne has already made the lookup through GetProxyUsed, so the direct call stops at this
    // line.
    EXPECT_EQ(m_sink.LinesContaining(" Already checked the proxy that was used").size(), 1u);
}

TEST_F(FakeSessionCourierTest, NoSettingsSocksAndHttpsScheme) {
    EXPECT_EQ(RunOne("http://h/x"), nullptr);  // no settings at all
    platform::SystemProxyConfig config;
    config.socks = platform::ProxyServer{"socks.test", 1080};
    m_proxies->SetConfig(config);
    EXPECT_EQ(RunOne("http://h/x"), nullptr);
    // The socks entry stays in place, so the next two requests also show that the URL's scheme
    // picks the entry: http finds none, https finds this one.
    config.https = platform::ProxyServer{"secure.test", 3129};
    m_proxies->SetConfig(config);
    EXPECT_EQ(RunOne("http://h/x"), nullptr);  // only https URLs use it
    const auto used = RunOne("https://h/x");
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(used->host, "secure.test");
    // One line for each of the three requests that got null, and none for the https request.
    EXPECT_EQ(m_sink.LinesContaining(" Did not use proxy for this request").size(), 3u);
}

TEST_F(FakeSessionCourierTest, PacAnswers) {
    platform::SystemProxyConfig config;
    config.autoConfigUrl = "http://pac.test/proxy.pac";
    m_proxies->SetConfig(config);
    // Each case holds the PAC answer, the proxy host expected from it and the log line that must
    // appear once. In the first the SOCKS entry is passed over and the first PROXY wins. In the
    // second DIRECT comes first and ends the search, although a proxy follows. A timeout or a
    // script error counts as no proxy.
    const struct {
        platform::PacEvaluation evaluation;
        std::optional<std::string> proxy;
        const char* line;
    } cases[] = {
        {{platform::PacEvaluation::Outcome::kOk, "SOCKS s:1; PROXY first.test:1; PROXY second.test:2", {}},
         "first.test",
         "Got proxy (from PAC) connection first.test:1"},
        {{platform::PacEvaluation::Outcome::kOk, "DIRECT; PROXY p:1", {}},
         std::nullopt,
         "Got DIRECT (from PAC) for http://h/x"},
        {{platform::PacEvaluation::Outcome::kTimedOut, "", "timed out"},
         std::nullopt,
         "PacParser has timed out on http://pac.test/proxy.pac"},
        {{platform::PacEvaluation::Outcome::kFailed, "", "syntax error"},
         std::nullopt,
         "Proxy auto config error: syntax error"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the count of 1 below is not raised by lines from earlier ones.
        m_sink.Clear();
        m_pac->SetAnswer(config.autoConfigUrl, c.evaluation);
        const auto used = RunOne("http://h/x");
        EXPECT_EQ(used ? std::optional<std::string>(used->host) : std::nullopt, c.proxy) << c.line;
        EXPECT_EQ(m_sink.LinesContaining(c.line).size(), 1u) << c.line;
    }
    // The first recorded call shows both URLs and the limit of ten seconds that the courier passes
    // on.
    EXPECT_EQ(m_pac->Calls().front(), "evaluate http://pac.test/proxy.pac for http://h/x within 10000ms");
}

TEST_F(FakeSessionCourierTest, FileDownloadReportsProgressAndFailedRequestsKeepProxyState) {
    m_sessions->SetAnswer("http://h/f", {200, {}, "12345", {}, {}});
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char directory[] = "/tmp/veyra-fake-courier-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    ASSERT_TRUE(m_courier->StartDownloadToFile("http://h/f", directory, "out"));
    m_sessions->RunPending();
    // The arguments are expected and then written; both are 5, the length of the body "12345".
    EXPECT_EQ(m_delegate->lines.front(), "progress 5/5");
    EXPECT_EQ(std::filesystem::file_size(std::string(directory) + "/out"), 5u);
    std::filesystem::remove_all(directory);

    m_sessions->SetAnswer("http://h/e",
                          {0, {}, {}, platform::UrlTaskError{-1004, "Could not connect to the server."}, {}});
    ASSERT_TRUE(m_courier->StartDownloadToBuffer("http://h/e"));
    m_sessions->RunPending();
    // The text of a failed transfer is the platform's own message, without the request tag that
    // texts about an HTTP status carry.
    EXPECT_EQ(m_delegate->lines.back(), "done -1004 0 Could not connect to the server.");
    // A request that ended in an error leaves no proxy to look up: the result is null and the call
    // is logged as made in the wrong state.
    EXPECT_EQ(m_courier->GetProxyUsed(), nullptr);
    EXPECT_EQ(m_sink.LinesContaining(" Invalid state calling GetProxyUsed").size(), 1u);
}

}  // namespace
}  // namespace veyra::util
