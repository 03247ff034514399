// The local proxy acceptor with real clients on 127.0.0.1: PAC answers, requests no bridge takes
// yet, malformed, oversized and slow requests, asynchronous answers, and the bounds per user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <future>
#include <map>

#include "linux/pac/PacParserEvaluator.h"
#include "support/TestSupport.h"
#include "support/TraceCapture.h"
#include "tests/veyra_us/proxy-comm_dsk/AcceptorFixture.h"

namespace veyra::proxycomm {
namespace {

using namespace proxycomm::test;
using namespace veyra::test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

AcceptorOptions Options() {
    AcceptorOptions options;
    options.sessionUid = ::geteuid();
    return options;
}

std::string HeaderValue(const std::string& response, const std::string& name) {
    const auto at = response.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 4;
    return response.substr(start, response.find("\r\n", start) - start);
}

TEST(AcceptorTest, ListensOnLoopbackOnlyWithTheChosenPort) {
    RunningAcceptor proxy(Options());
    EXPECT_TRUE(proxy.Get().IsOpen());
    EXPECT_EQ(proxy.Get().LocalEndpoint().address().to_string(), "127.0.0.1");
    EXPECT_NE(proxy.Port(), 0);
    // The port is taken: a second acceptor on it fails at "bind".
    boost::asio::io_context io;
    try {
        Acceptor second(io, {}, proxy.Port(), nullptr, 1, Options());
        ADD_FAILURE() << "second acceptor on the same port";
    } catch (const boost::system::system_error& error) {
        EXPECT_THAT(error.what(), StartsWith("bind"));
    }
}

TEST(AcceptorTest, PacRequestIsAnsweredWithItsHeadersAndTheConnectionEnds) {
    TraceCapture trace;
    RunningAcceptor proxy(Options());
    proxy.Get().SetProxyConfiguration({{"corp-proxy.example", 8080}}, {"*.corp.example"}, false);
    for (int i = 0; i < 2; ++i) {
        Client client(proxy.Port());
        ASSERT_TRUE(client.Send(PacRequest()));
        bool closed = false;
        const std::string response = client.ReadAll(5000ms, &closed);
        EXPECT_TRUE(closed);
        ASSERT_THAT(response, StartsWith("HTTP/1.0 200 OK\r\nServer: Orvalle Veyr Agent/"));
        const auto headerEnd = response.find("\r\n\r\n");
        ASSERT_NE(headerEnd, std::string::npos);
        const std::string body = response.substr(headerEnd + 4);
        const std::string header = response.substr(0, headerEnd);
        // Order: Server, Date, Content-Type, Content-Length, Cache-Control.
        size_t last = 0;
        for (const char* name : {"Server", "Date", "Content-Type", "Content-Length", "Cache-Control"}) {
            const auto at = header.find(std::string("\r\n") + name + ": ");
            ASSERT_NE(at, std::string::npos) << name;
            EXPECT_GT(at, last) << name;
            last = at;
        }
        EXPECT_THAT(HeaderValue(response, "Date"), ::testing::MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} "
                                                                           "[0-9]{4} [0-9:]{8} GMT"));
        EXPECT_EQ(HeaderValue(response, "Content-Type"), "application/x-ns-proxy-autoconfig");
        EXPECT_EQ(HeaderValue(response, "Content-Length"), std::to_string(body.size()));
        EXPECT_EQ(HeaderValue(response, "Cache-Control"), "public, max-age=604800, immutable");
        EXPECT_THAT(body,
                    HasSubstr("return \"PROXY 127.0.0.1:" + std::to_string(proxy.Port()) + "; \" + _c(url, host);"));
        EXPECT_THAT(body, HasSubstr("return \"PROXY corp-proxy.example:8080\";"));
        // The served script runs in the PAC engine.
        const auto run =
            platform::PacParserEvaluator::EvaluateScript(body, "http://a.corp.example/", std::chrono::seconds(10),
                                                         platform::PacParserEvaluator::Options{VEYRA_PAC_HELPER_PATH});
        EXPECT_EQ(run.result, "PROXY 127.0.0.1:" + std::to_string(proxy.Port()) + "; DIRECT") << run.error;
    }
    EXPECT_EQ(proxy.Counters().pacAnswered, 2u);
    EXPECT_EQ(trace.Count("(Ar1) Received request for PAC file, processing"), 1u);
    EXPECT_EQ(trace.Count("(Ar2) Received request for PAC file, processing"), 1u);
    EXPECT_EQ(trace.Count("(Ar2) HandleDownstreamPacWriteRequest called so shutting down downstream socket"), 1u);
}

// curl as the browser would use the proxy: plain HTTP and a CONNECT for HTTPS. No bridge exists
// yet, so both get a clean refusal and are counted; the PAC address works through curl too.
TEST(AcceptorTest, CurlThroughTheProxyGetsTheNotBridgedAnswer) {
    TraceCapture trace;
    RunningAcceptor proxy(Options());
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
    const auto http =
        RunCommand("curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -x " + proxyUrl + " http://www.example.com/");
    EXPECT_EQ(http.output, "503");
    const auto https = RunCommand("curl -sS --max-time 10 -o /dev/null -w '%{http_connect}' -x " + proxyUrl +
                                  " https://www.example.com/");
    EXPECT_EQ(https.output, "503");
    EXPECT_NE(https.exitCode, 0);
    const auto pac = RunCommand("curl -sS --max-time 10 -D - " + proxyUrl + "/proxy/x/veyra-proxy.pac?t=1");
    EXPECT_THAT(pac.output, StartsWith("HTTP/1.0 200 OK"));
    EXPECT_THAT(pac.output, HasSubstr("function FindProxyForURL(url, host) {"));
    EXPECT_EQ(proxy.Counters().notBridged, 2u);
    EXPECT_EQ(proxy.Counters().pacAnswered, 1u);
    EXPECT_EQ(trace.Count("Bridge construction failed"), 2u);
}

// Credentials in a request never reach the trace in the clear.
TEST(AcceptorTest, CredentialHeadersAreMaskedInTheTrace) {
    TraceCapture trace;
    RunningAcceptor proxy(Options());
    Client client(proxy.Port());
    ASSERT_TRUE(
        client.Send("GET http://a.example/ HTTP/1.1\r\nProxy-Authorization: Basic c2VjcmV0\r\n"
                    "cookie: session=topsecret\r\nAuthorization: Bearer tok123\r\nHost: a.example\r\n\r\n"));
    client.ReadAll();
    EXPECT_EQ(trace.Count("Successfully read in Acceptor from downstream as:"), 1u);
    EXPECT_EQ(trace.Count("c2VjcmV0"), 0u);
    EXPECT_EQ(trace.Count("topsecret"), 0u);
    EXPECT_EQ(trace.Count("tok123"), 0u);
    EXPECT_EQ(trace.Count("Host: a.example"), 1u);
}

// A bridge factory takes the connection with the request bytes as they arrived, binary bytes
// behind a NUL included.
TEST(AcceptorTest, BridgeGetsTheConnectionAndTheWholeRequest) {
    auto options = Options();
    std::promise<std::string> taken;
    options.bridgeFactory = [&taken](BridgeHandoff&& handoff) {
        const auto [data, length] = handoff.request->GetData();
        taken.set_value(std::string(data, length) + "|" + handoff.label + "|" + handoff.upstream.address().to_string());
        boost::system::error_code ignored;
        boost::asio::write(handoff.downstream, boost::asio::buffer(std::string("bridged")), ignored);
        return true;
    };
    RunningAcceptor proxy(std::move(options));
    Client client(proxy.Port());
    const std::string request =
        std::string("CONNECT a.example:443 HTTP/1.1\r\n\r\n") + std::string("\x16\x03\x01\0\x05", 5);
    ASSERT_TRUE(client.Send(request));
    auto future = taken.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), request + "|(Ar1)|203.0.113.9");
    EXPECT_EQ(client.ReadAll(), "bridged");
    EXPECT_EQ(proxy.Counters().bridged, 1u);
}

TEST(AcceptorTest, MalformedOversizedAndTlsFirstRequestsAreClosed) {
    TraceCapture trace;
    auto options = Options();
    RunningAcceptor proxy(std::move(options));
    {
        Client client(proxy.Port());
        ASSERT_TRUE(client.Send("FOO / HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(client.ClosedWithoutAnswer(3000ms));
        EXPECT_EQ(trace.Count("(Ar1) Invalid Http Request"), 1u);
    }
    {
        Client client(proxy.Port());
        std::string big = "GET / HTTP/1.1\r\nX-Long: " + std::string(9000, 'a');
        client.Send(big);
        EXPECT_TRUE(client.ClosedWithoutAnswer(3000ms));
        EXPECT_EQ(trace.Count("request size exceeds buffer size"), 1u);
    }
    {
        // A TLS handshake straight away: no line end ever comes; closed after the pause limit.
        Client client(proxy.Port());
        client.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
        const auto start = std::chrono::steady_clock::now();
        bool closed = false;
        client.ReadAll(5000ms, &closed);
        EXPECT_TRUE(closed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    }
    // The proxy keeps serving.
    Client client(proxy.Port());
    client.Send(PacRequest());
    EXPECT_THAT(client.ReadAll(), StartsWith("HTTP/1.0 200 OK"));
    EXPECT_EQ(proxy.Counters().invalid, 1u);
    EXPECT_EQ(proxy.Counters().oversized, 1u);
    EXPECT_EQ(proxy.Counters().timedOut, 1u);
}

TEST(AcceptorTest, SlowRequestsWithinAndBeyondTheLimits) {
    TraceCapture trace;
    auto options = Options();
    options.requestHeadDeadline = 2500ms;
    RunningAcceptor proxy(std::move(options));
    {
        // Parts each within the pause limit: the whole header is read.
        Client client(proxy.Port());
        const std::string request = PacRequest();
        for (size_t at = 0; at < request.size(); at += 20) {
            client.Send(request.substr(at, 20));
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_THAT(client.ReadAll(), StartsWith("HTTP/1.0 200 OK"));
    }
    {
        // A pause longer than the limit.
        Client client(proxy.Port());
        client.Send("GET /proxy/x/veyra-proxy.pac HTTP/1.1\r\n");
        std::this_thread::sleep_for(1500ms);
        client.Send("\r\n");
        EXPECT_TRUE(client.ClosedWithoutAnswer(3000ms));
        EXPECT_EQ(trace.Count("Partial Request Timedout in Accelerated Mode in Acceptor"), 1u);
        EXPECT_EQ(trace.Count("Client Proxy ReadDownstream error"), 1u);
    }
    {
        // A client that connects and sends nothing.
        Client client(proxy.Port());
        const auto start = std::chrono::steady_clock::now();
        bool closed = false;
        client.ReadAll(5000ms, &closed);
        EXPECT_TRUE(closed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    }
    {
        // A byte at a time, each within the pause limit: ended by the whole-header limit.
        Client client(proxy.Port());
        const auto start = std::chrono::steady_clock::now();
        bool closed = false;
        for (int i = 0; i < 40 && !closed; ++i) {
            if (!client.Send("G")) break;
            const std::string got = client.ReadAll(400ms, &closed);
            EXPECT_EQ(got, "");
        }
        EXPECT_TRUE(closed);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GT(took, 2000ms);
        EXPECT_LT(took, 4000ms);
    }
    EXPECT_EQ(proxy.Counters().timedOut, 3u);
}

// A client that does not read its (large) answer never holds up the proxy thread; it is closed
// once the write time-out passes.
TEST(AcceptorTest, WritesNeverStallOtherClients) {
    veyra::test::TraceCapture trace;
    auto options = Options();
    options.writeTimeout = 1500ms;
    PacPolicyLists lists;
    for (int i = 0; i < 100000; ++i) lists.bypassDomains.push_back("domain-" + std::to_string(i) + ".example");
    options.pacSources.policyLists = [lists] { return std::optional<PacPolicyLists>(lists); };
    RunningAcceptor proxy(std::move(options));
    Client stalled(proxy.Port());
    stalled.SmallReceiveBuffer();
    ASSERT_TRUE(stalled.Send(PacRequest()));
    // Building a script of 100,000 domains takes seconds under ThreadSanitizer on a loaded machine.
    ASSERT_TRUE(WaitFor([&] { return proxy.Counters().pacAnswered == 1; }, 30s));
    for (int i = 0; i < 3; ++i) {
        Client other(proxy.Port());
        const auto start = std::chrono::steady_clock::now();
        other.Send("GET http://a.example/ HTTP/1.1\r\n\r\n");
        EXPECT_THAT(other.ReadAll(), StartsWith("HTTP/1.1 503"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    }
    // The stalled client is cut off: what it reads now ends before the whole answer.
    std::this_thread::sleep_for(1700ms);
    bool closed = false;
    const std::string got = stalled.ReadAll(5000ms, &closed);
    EXPECT_TRUE(closed) << got.size();
    EXPECT_LT(got.size(), 1000000u);
    EXPECT_EQ(trace.Count("(Ar1) Client proxy answer not taken in time, closing"), 1u);
    EXPECT_TRUE(WaitFor([&] { return proxy.Counters().open == 0; }));
}

// Only the user whose session the proxy serves (and root) is served; others get a refusal and a
// diagnostic line, and each user's and all connections together are bounded.
TEST(AcceptorTest, OwnerCheckAndConnectionBounds) {
    TraceCapture trace;
    auto options = Options();
    options.sessionUid = 1000;
    options.maxConnections = 5;
    options.maxConnectionsPerUser = 3;
    options.partialRequestTimeout = 10s;
    options.requestHeadDeadline = 10s;
    options.socketOwner = OwnerBySource({{"127.0.0.2", 1000}, {"127.0.0.3", 0}, {"127.0.0.4", 1234}});
    RunningAcceptor proxy(std::move(options));

    {
        Client other(proxy.Port(), "127.0.0.4");
        other.Send(PacRequest());
        EXPECT_THAT(other.ReadAll(), StartsWith("HTTP/1.1 403 Forbidden"));
        Client unknown(proxy.Port(), "127.0.0.5");
        EXPECT_TRUE(unknown.ClosedWithoutAnswer(3000ms));
        EXPECT_EQ(trace.Count("refused a connection of user 1234 (serving user 1000)"), 1u);
        EXPECT_EQ(proxy.Counters().refusedUser, 2u);
    }
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Client>(proxy.Port(), "127.0.0.2"));
    ASSERT_TRUE(WaitFor([&] { return proxy.Counters().open == 3; }));
    {
        Client fourth(proxy.Port(), "127.0.0.2");
        EXPECT_TRUE(fourth.ClosedWithoutAnswer(3000ms));
        EXPECT_EQ(proxy.Counters().refusedLimit, 1u);
    }
    {
        // Root is still served while the user is at its bound.
        Client root(proxy.Port(), "127.0.0.3");
        root.Send(PacRequest());
        EXPECT_THAT(root.ReadAll(), StartsWith("HTTP/1.0 200 OK"));
    }
    held.push_back(std::make_unique<Client>(proxy.Port(), "127.0.0.3"));
    held.push_back(std::make_unique<Client>(proxy.Port(), "127.0.0.3"));
    ASSERT_TRUE(WaitFor([&] { return proxy.Counters().open == 5; }));
    {
        Client sixth(proxy.Port(), "127.0.0.3");
        EXPECT_TRUE(sixth.ClosedWithoutAnswer(3000ms));
        EXPECT_EQ(proxy.Counters().refusedLimit, 2u);
    }
    // Places come back when connections end.
    held.clear();
    ASSERT_TRUE(WaitFor([&] { return proxy.Counters().open == 0; }));
    Client again(proxy.Port(), "127.0.0.2");
    again.Send(PacRequest());
    EXPECT_THAT(again.ReadAll(), StartsWith("HTTP/1.0 200 OK"));
}

}  // namespace
}  // namespace veyra::proxycomm
