// The client facade: construction, header merge, the pool, futures, and requests against a real
// python3 http.server on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <sstream>
#include <thread>

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "util/httpclient_us/BaseHttpClient.h"
#include "util/httpclient_us/PythonHttpServer.h"
#include "util/product_us/Product.h"

namespace veyra::util {
namespace {

using namespace std::chrono_literals;

// The error expected when a request is refused before any transport runs. The tests compare the
// whole error_code, so the generic category has to match as well as the value.
const boost::system::error_code kNoTransport =
    boost::system::errc::make_error_code(boost::system::errc::operation_not_supported);

// ---- user agent ----

TEST(UserAgentTest, IsTheProductNameAndVersion) {
    // Built from GetAgentVersion(), so a new version number needs no change here.
    const std::string expected = std::string("Orvalle Veyr Agent/") + GetAgentVersion();
    EXPECT_EQ(GetUserAgentString(), expected);
    // Four decimal numbers separated by dots.
    std::istringstream version(GetUserAgentString().substr(std::string("Orvalle Veyr Agent/").size()));
    int parts = 0;
    // An empty part needs its own check because find_first_not_of also returns npos for an empty
    // string, which would let "1..2" through.
    for (std::string part; std::getline(version, part, '.'); ++parts)
        EXPECT_TRUE(!part.empty() && part.find_first_not_of("0123456789") == std::string::npos) << part;
    EXPECT_EQ(parts, 4);
    // The resolver and both transport-side accessors must give the same text as the free function.
    EXPECT_EQ(UserAgentResolver::GetUserAgent(), expected);
    EXPECT_EQ(http::DefaultUserAgent::GetUserAgent(), expected);
    EXPECT_EQ(HttpCourierTransport::GetUserAgent(), expected);
}

// ---- construction ----

struct HostCase {
    HttpProtocol protocol;
    // Signed and wider than a port so that a case can pass -1, which like 65535 asks for the
    // protocol's default.
    int32_t port;
    uint16_t expectedPort;
    const char* expectedHost;  // null: no "Host" header
};

// Each HostCase becomes one test that builds a client and inspects only its port and default
// headers. No request is sent.
class ClientConstructionTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(ClientConstructionTest, DefaultHeaders) {
    DirectHttpClient client(GetParam().protocol, "h.example", GetParam().port, nullptr, GetDefaultTicker());
    EXPECT_EQ(client.Port(), GetParam().expectedPort);
    const auto& headers = client.DefaultHeaders();
    if (GetParam().expectedHost) {
        // The assertion stops the test before at() could throw on a missing key. Looking up "host"
        // here and "Host" below shows that header names match in either case.
        ASSERT_TRUE(headers.count("host"));
        EXPECT_EQ(headers.at("Host"), GetParam().expectedHost);
    } else {
        EXPECT_FALSE(headers.count("Host"));
    }
    EXPECT_EQ(headers.at("User-Agent"), GetUserAgentString());
}

// The port appears in Host only when it differs from the protocol's own default: https on 443
// gives "h.example", but http on 443 gives "h.example:443". A file client has port 0 and no Host
// header. For the cast value 9 there is no default to fill in, so -1 ends up as 65535, its 16-bit
// form, and stays out of Host.
INSTANTIATE_TEST_SUITE_P(Hosts, ClientConstructionTest,
                         ::testing::Values(HostCase{HttpProtocol::https, 443, 443, "h.example"},
                                           HostCase{HttpProtocol::https, 8443, 8443, "h.example:8443"},
                                           HostCase{HttpProtocol::https, -1, 443, "h.example"},
                                           HostCase{HttpProtocol::http, 65535, 80, "h.example"},
                                           HostCase{HttpProtocol::http, 443, 443, "h.example:443"},
                                           HostCase{HttpProtocol::ftp, -1, 21, "h.example"},
                                           HostCase{HttpProtocol::file, -1, 0, nullptr},
                                           HostCase{static_cast<HttpProtocol>(9), -1, 65535, "h.example"}));

// Without brackets the colons of an IPv6 address would run into the port separator. The Host text
// and the URL are checked from the same row, since both must bracket and drop default ports alike.
TEST(HostTextTest, IPv6HostsAreBracketedInHostHeadersAndUrls) {
    const struct {
        HttpProtocol protocol;
        // May already carry brackets: "[::1]" must come back as it is, not bracketed twice.
        const char* host;
        uint16_t port;
        const char* hostWithPort;
        const char* url;
    } cases[] = {
        {HttpProtocol::http, "::1", 8080, "[::1]:8080", "http://[::1]:8080/p"},
        {HttpProtocol::https, "fe80::1", 443, "[fe80::1]", "https://[fe80::1]/p"},
        {HttpProtocol::http, "[::1]", 80, "[::1]", "http://[::1]/p"},
        {HttpProtocol::http, "127.0.0.1", 8080, "127.0.0.1:8080", "http://127.0.0.1:8080/p"},
        {HttpProtocol::https, "h.example", 8443, "h.example:8443", "https://h.example:8443/p"},
    };
    for (const auto& c : cases) {
        // For example "::1" on port 8080 over http gives "[::1]:8080", while "fe80::1" on 443 over
        // https gives just "[fe80::1]".
        EXPECT_EQ(GetHostWithPort(c.protocol, c.host, c.port), c.hostWithPort) << c.host;
        const HttpRequest request("/p");
        // The transport is built only to compose its URL and is never run, so no courier is
        // needed.
        impl::CourierHttpTransport transport(std::make_shared<std::atomic<bool>>(false), GetDefaultTicker(),
                                             c.protocol == HttpProtocol::https, c.host, c.port, request, {});
        EXPECT_EQ(transport.Url(), c.url) << c.host;
    }
}

// With a null pool a client makes its own, named "BaseHttpClient-" plus a name that depends on its
// transport policy. A pool passed in is used as it is.
TEST(ClientPoolTest, EachPolicyNamesItsOwnPool) {
    CourierHttpClient courier(HttpProtocol::http, "h", -1, nullptr, GetDefaultTicker());
    DirectHttpClient direct(HttpProtocol::http, "h", -1, nullptr, GetDefaultTicker());
    TunnelHttpClient tunnel(HttpProtocol::http, "h", -1, nullptr, GetDefaultTicker());
    EXPECT_EQ(courier.Pool()->GetName(), "BaseHttpClient-HttpCourierTransport");
    EXPECT_EQ(direct.Pool()->GetName(), "BaseHttpClient-DefaultHttpTransport");
    EXPECT_EQ(tunnel.Pool()->GetName(), "BaseHttpClient-TunnelClientTransport");

    auto shared = std::make_shared<ThreadPool>("Shared", 2);
    DirectHttpClient withPool(HttpProtocol::http, "h", -1, shared, GetDefaultTicker());
    // Comparing shared_ptrs compares addresses, so this proves the client holds the same pool
    // object and not another with the same settings.
    EXPECT_EQ(withPool.Pool(), shared);
}

// ---- header merge ----

TEST(HeaderMergeTest, FirstValueWinsInPolicyOrder) {
    // The request collides with the other sources on purpose: its URL names a host, its User-Agent
    // differs from the default only in case, and its Connection contradicts the resolver's.
    HttpRequest request(HttpMethod::POST, "http://proxy.example:3128/a",
                        HeaderMap{{"user-agent", "Mine/1"}, {"connection", "keep-alive"}, {"Accept", "text/html"}},
                        std::string("12345"));
    const HeaderMap defaults = {{"Host", "client.example"}, {"User-Agent", "Agent/1"}};
    const HeaderMap merged = MergeHeaders<http::DefaultHeaderResolver>(request, defaults);
    // Each name keeps the value of the first source to offer it. The resolver's "close" beats the
    // request's "keep-alive", "Mine/1" beats "Agent/1", and the URL's host and port beat the
    // client's Host. Content-Length is 5 for the body "12345".
    const HeaderMap expected = {{"Connection", "close"},
                                {"user-agent", "Mine/1"},
                                {"Accept", "text/html"},
                                {"Host", "proxy.example:3128"},
                                {"Content-Length", "5"}};
    EXPECT_EQ(merged, expected);

    // The courier takes the request's headers and fills in only what it lacks.
    const HeaderMap courier = MergeHeaders<HttpCourierTransport>(HttpRequest("/a"), defaults);
    // This request has no headers of its own, so the result equals the defaults. It also shows
    // that no Connection or Content-Length is added on this path.
    EXPECT_EQ(courier, defaults);
}

TEST(HeaderMergeTest, HostComesOnlyFromAbsoluteHttpUrls) {
    struct Case {
        const char* path;
        // Null means that the function must return false for this path.
        const char* authority;
    };
    for (const Case& c : {Case{"http://h.example/x", "h.example"}, Case{"https://h.example:8443", "h.example:8443"},
                          Case{"https://h.example:8443/", "h.example:8443"}, Case{"/plain", nullptr},
                          Case{"ftp://h.example/x", nullptr}, Case{"HTTP://h.example/x", nullptr},
                          Case{"http://h.example/x\r\nX: y", nullptr}}) {
        std::string authority;
        EXPECT_EQ(AuthorityOfAbsoluteUrl(c.path, authority), c.authority != nullptr) << c.path;
        // The output string is checked only after success. Its content after a refusal is not part
        // of what this test fixes.
        if (c.authority) {
            EXPECT_EQ(authority, c.authority);
        }
    }
}

// ---- requests against a real server ----

class ClientServerTest : public ::testing::Test {
protected:
    // One Python server serves the whole suite, so the process is started once and not for each
    // test.
    static void SetUpTestSuite() { s_server = new test::PythonHttpServer(); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes googletest skip the test body, so no test goes on to use
        // port 0. TearDown still runs.
        ASSERT_NE(s_server->Port(), 0) << "python3 http.server did not start";
        // The sink is set before tracing is turned on, so that the first traced line already lands
        // in m_log.
        logging::SetTraceSink(&m_log);
        logging::TraceEnabled() = true;
    }
    void TearDown() override {
        // Undone in reverse order. The trace settings are global and m_log dies with the fixture,
        // so the pointer must be cleared before then.
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
    }
    // A null pool lets the client make its own. Returning the client as a temporary constructs it
    // directly in the caller's variable, without a copy or move.
    DirectHttpClient MakeClient(std::shared_ptr<ThreadPool> pool = nullptr) {
        return DirectHttpClient(HttpProtocol::http, "127.0.0.1", s_server->Port(), std::move(pool), GetDefaultTicker());
    }
    // The header lines the server received, as it echoed them.
    static HeaderMap ReceivedHeaders(const std::string& body) {
        HeaderMap headers;
        std::istringstream in(body);
        std::string line;
        while (std::getline(in, line)) {
            const auto colon = line.find(": ");
            if (colon != std::string::npos) headers[line.substr(0, colon)] = line.substr(colon + 2);
        }
        return headers;
    }

    // Static because the suite-level set-up and tear-down run without a fixture object.
    static test::PythonHttpServer* s_server;
    platform::RecordingSystemLog m_log;
};

test::PythonHttpServer* ClientServerTest::s_server = nullptr;

TEST_F(ClientServerTest, SendsTheMergedHeaders) {
    auto client = MakeClient();
    // The sink is shared because a pool thread fills it while the test keeps its own reference. It
    // is read only after get() has returned.
    auto body = std::make_shared<std::string>();
    auto response = client("/headers", body).get();
    ASSERT_FALSE(response.error) << response.error.message();
    EXPECT_EQ(response.status, 200);
    // Comparing the whole map also proves that no further header was sent. Host carries the port
    // because the server does not listen on the http default of 80.
    const HeaderMap expected = {{"Accept", "*/*"},
                                {"Connection", "close"},
                                {"Host", "127.0.0.1:" + std::to_string(s_server->Port())},
                                {"User-Agent", GetUserAgentString()}};
    EXPECT_EQ(ReceivedHeaders(*body), expected);
}

TEST_F(ClientServerTest, TheRequestsOwnHeadersWinExceptConnection) {
    auto client = MakeClient();
    auto body = std::make_shared<std::string>();
    // Three overrides of headers the client would otherwise supply. Two must reach the server and
    // the third must not.
    HeaderMap own = {{"user-agent", "Probe/2"}, {"Host", "virtual.example"}, {"Connection", "keep-alive"}};
    auto response = client("/headers", own, kNoBody, body).get();
    ASSERT_FALSE(response.error) << response.error.message();
    const HeaderMap received = ReceivedHeaders(*body);
    EXPECT_EQ(received.at("User-Agent"), "Probe/2");
    EXPECT_EQ(received.at("Host"), "virtual.example");
    // Each request uses a connection of its own: the resolver supplies "close" ahead of the
    // request's headers, and the merge keeps the first value.
    EXPECT_EQ(received.at("Connection"), "close");
}

TEST_F(ClientServerTest, PostNeedsAContentTypeOnlyWithABody) {
    auto client = MakeClient();
    auto refused = client(HttpMethod::POST, "/headers", HeaderMap{}, std::string("a=1"));
    // A zero wait shows that the future was already fulfilled when the call returned, so the
    // refusal did not go through the pool.
    ASSERT_EQ(refused.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(refused.get().error, kNoTransport);
    EXPECT_FALSE(m_log.LinesContaining("RequestBody requires Content-Type").empty());

    auto body = std::make_shared<std::string>();
    auto posted = client(HttpMethod::POST, "/headers", HeaderMap{{"Content-Type", "text/plain"}}, std::string("a=1"),
                         nullptr, body)
                      .get();
    ASSERT_FALSE(posted.error) << posted.error.message();
    // The length is computed from the body: "a=1" is three bytes.
    EXPECT_NE(body->find("Content-Length: 3"), std::string::npos);
    EXPECT_NE(body->find("body=a=1"), std::string::npos);

    // A POST without a body is accepted without a Content-Type, so the check above depends on the
    // body and not on the method alone.
    auto empty = client(HttpMethod::POST, "/headers", HeaderMap{}).get();
    EXPECT_FALSE(empty.error) << empty.error.message();
}

TEST_F(ClientServerTest, RefusedRequestsAreReadyAtOnceWithTheirSinks) {
    auto client = MakeClient();
    struct Case {
        HttpMethod method;
        // nullopt means no body at all, whereas an empty string still counts as a body.
        std::optional<std::string> body;
        const char* trace;
    };
    // The HEAD case passes an empty string and is refused all the same, so what counts is that a
    // body is present, not its length.
    for (const Case& c : {Case{HttpMethod::PUT, std::nullopt, "Unsupported method 'PUT'"},
                          Case{HttpMethod::GET, std::string("x"), "Method 'GET' can't contain requestBody"},
                          Case{HttpMethod::HEAD, std::string(), "Method 'HEAD' can't contain requestBody"}}) {
        auto headerSink = std::make_shared<HeaderMap>();
        auto bodySink = std::make_shared<std::string>();
        auto future = client(c.method, "/headers", HeaderMap{}, c.body, headerSink, bodySink);
        ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
        const auto response = future.get();
        EXPECT_EQ(response.error, kNoTransport);
        EXPECT_EQ(response.status, 0);
        // A refused response still hands back the caller's own sinks, so code that reads them
        // through the response needs no special case for refusals.
        EXPECT_EQ(response.headers, headerSink);
        EXPECT_EQ(response.body, bodySink);
        EXPECT_FALSE(m_log.LinesContaining(c.trace).empty()) << c.trace;
    }
    // The protocol is refused in the same way as a bad method, with only the trace text differing.
    DirectHttpClient ftp(HttpProtocol::ftp, "127.0.0.1", -1, nullptr, GetDefaultTicker());
    EXPECT_EQ(ftp("/x").get().error, kNoTransport);
    EXPECT_FALSE(m_log.LinesContaining("Unsupported protocol 'ftp'").empty());
}

TEST_F(ClientServerTest, FuturesOfOneClientCompleteInPostingOrder) {
    auto client = MakeClient();
    std::vector<std::future<HttpResponse>> futures;
    std::vector<std::shared_ptr<std::string>> bodies;
    for (const char* path : {"/slow", "/missing", "/pac"}) {
        // Every request gets its own sink, since a shared one would mix the three bodies.
        bodies.push_back(std::make_shared<std::string>());
        futures.push_back(client(path, bodies.back()));
    }
    // One pool thread: while the slow request runs, the others wait their turn.
    EXPECT_EQ(futures[2].wait_for(100ms), std::future_status::timeout);
    const auto slow = futures[0].get();
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(*bodies[0], "slow");
    const auto missing = futures[1].get();
    // An HTTP failure sets both the status and the matching error, and the server's error page
    // still reaches the body sink.
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.error, MakeHttpResponseError(404));
    EXPECT_EQ(*bodies[1], "not here");
    EXPECT_EQ(futures[2].get().status, 200);
    EXPECT_EQ(*bodies[2], test::kPacScript);
}

TEST_F(ClientServerTest, DestroyingTheClientStopsARunningRequest) {
    // The test owns the pool, so it outlives the client. The request must therefore be stopped by
    // the client's destructor and not by the pool going away.
    auto pool = std::make_shared<ThreadPool>("StopTestPool", 1);
    std::future<HttpResponse> future;
    {
        auto client = MakeClient(pool);
        future = client("/hang");
        // Gives the pool thread time to get into the request. Otherwise the client might be gone
        // before there was anything running to stop.
        std::this_thread::sleep_for(100ms);
    }
    // The clock starts after the client's destructor has returned, so only the wait for the
    // response is measured.
    const auto start = std::chrono::steady_clock::now();
    // A bounded wait ahead of get(), which would block forever if the request were never stopped.
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(future.get().error, boost::asio::error::connection_aborted);
}

TEST_F(ClientServerTest, AStoppedPoolLeavesABrokenPromise) {
    auto pool = std::make_shared<ThreadPool>("StoppedPool", 1);
    // Stopped before the client posts anything, so the request's task never gets to run.
    pool->Stop();
    auto client = MakeClient(pool);
    auto future = client("/pac");
    ASSERT_EQ(future.wait_for(1s), std::future_status::ready);
    try {
        // A promise destroyed without a value makes its future ready with broken_promise, which
        // get() throws. The caller sees an exception here and not a response with an error.
        future.get();
        ADD_FAILURE() << "expected a broken promise";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

// ---- requests run on the client's pool ----

// A transport policy that records the thread each transport runs on.
struct RecordingTransportPolicy {
    // Becomes part of the pool and thread names, as in "BaseHttpClient-RecordingTransport".
    static constexpr const char* kName = "RecordingTransport";
    // Guards the list of ids, which pool threads write and the test thread reads. Both are static
    // because the client uses the policy as a type and never makes an object of it.
    static inline std::mutex mutex;
    static inline std::vector<std::thread::id> threads;

    class Transport final : public BaseHttpTransport {
    public:
        using BaseHttpTransport::BaseHttpTransport;
        // Succeeds without touching the network. The id is stored before the promise is fulfilled,
        // so it is in the list by the time the test's get() returns.
        void operator()() override {
            {
                std::lock_guard lock(mutex);
                threads.push_back(std::this_thread::get_id());
            }
            m_response.status = 200;
            FulfilPromise();
        }
    };
    // Protocol, host and port are ignored: whatever the client asks for, it gets a transport that
    // only records.
    static std::unique_ptr<BaseHttpTransport> ObtainTransport(std::weak_ptr<std::atomic<bool>> stop,
                                                              std::shared_ptr<Ticker> ticker, HttpProtocol,
                                                              const std::string&, uint16_t,
                                                              const HttpRequest& request) {
        return std::make_unique<Transport>(std::move(stop), std::move(ticker), request);
    }
};

TEST_F(ClientServerTest, RequestsRunOnThePoolNamedAfterTheTransportPolicy) {
    using Client = BaseHttpClient<UserAgentResolver, http::DefaultHeaderResolver, RecordingTransportPolicy>;
    {
        std::lock_guard lock(RecordingTransportPolicy::mutex);
        RecordingTransportPolicy::threads.clear();  // a repeated run starts from nothing
    }
    // Drops earlier thread-creation lines so that the count below covers this client alone.
    m_log.Clear();
    Client client(HttpProtocol::http, "h.example", -1, nullptr, GetDefaultTicker());
    const auto created = m_log.LinesContaining(
        "created by ThreadGroup:BaseHttpClient-RecordingTransport-Group (BaseHttpClient-RecordingTransport-Thread0)");
    // The client's own pool has exactly one thread. The assertion also guards the created[0] used
    // below.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(client("/a").get().status, 200);
    EXPECT_EQ(client("/b").get().status, 200);

    std::lock_guard lock(RecordingTransportPolicy::mutex);
    ASSERT_EQ(RecordingTransportPolicy::threads.size(), 2u);
    // A std::thread::id can be turned into text only by streaming it, which is how it is matched
    // against the trace line.
    std::ostringstream id;
    id << RecordingTransportPolicy::threads[0];
    EXPECT_NE(created[0].find("Thread " + id.str() + " created by"), std::string::npos) << created[0];
    // Both requests ran on the one pool thread, and the next check shows that it was not the
    // caller's.
    EXPECT_EQ(RecordingTransportPolicy::threads[1], RecordingTransportPolicy::threads[0]);
    EXPECT_NE(RecordingTransportPolicy::threads[0], std::this_thread::get_id());
}

}  // namespace
}  // namespace veyra::util
