/*
 * Runs the plain and TLS transports against real local peers and checks what reaches the caller:
 * the error code, the status, the timings, the byte count and the contents of the header and body
 * sinks. A transport is built for one request, its future is taken, Start queues the first step,
 * and calling the object runs its event loop until the response is set. Trace lines are recorded
 * as well, because several failures share one error code and differ only in what was traced.
 * Limits, trace sink and trusted roots are process-wide, so the fixtures put them back after each
 * test.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "tests/util/http_us/PeerProcess.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/http_us/AsioHttpTransport.h"

namespace veyra::util::http {
namespace {

using boost::system::error_code;
namespace errc = boost::system::errc;
using impl::AsioHttpsTransport;
using impl::AsioHttpTransport;

// Each object makes its own empty map and string. The request shares them, so a test can read here
// what the transport wrote.
struct Sinks {
    std::shared_ptr<HeaderMap> headers = std::make_shared<HeaderMap>();
    std::shared_ptr<std::string> body = std::make_shared<std::string>();
};

// The port goes into the Host header only; where to connect is told to the transport separately.
// The path is passed on unchanged, which the line-break test depends on.
HttpRequest MakeGet(const std::string& path, const Sinks& sinks, uint16_t port) {
    HeaderMap headers{{"Connection", "close"}, {"Host", "127.0.0.1:" + std::to_string(port)}};
    return HttpRequest(path, headers, sinks.headers, sinks.body);
}

class SocketTransportTest : public ::testing::Test {
protected:
    // The saved limits let TearDown undo whatever a test sets through SetSocketTransportLimits.
    void SetUp() override {
        logging::SetTraceSink(&m_sink);
        logging::TraceEnabled() = true;
        m_defaultLimits = GetSocketTransportLimits();
    }
    // Tracing is switched off and the sink detached here because m_sink is a member and dies with
    // the fixture; a later trace line would write to a dead object.
    void TearDown() override {
        SetSocketTransportLimits(m_defaultLimits);
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
    }

    // Runs one request to its end on the calling thread. The call operator blocks until the
    // transport is done, so the future is ready when get is reached. Tests that must act during a
    // transfer build the transport themselves.
    template <typename Transport = AsioHttpTransport>
    HttpResponse Run(const HttpRequest& request, uint16_t port, const std::string& host = "127.0.0.1") {
        Transport transport(m_stop, GetDefaultTicker(), host, port, request);
        auto future = transport.GetFuture();
        transport.Start();
        transport();
        return future.get();
    }

    // The transport holds this weakly, so dropping the last shared pointer is itself a stop
    // request.
    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
    platform::RecordingSystemLog m_sink;
    SocketTransportLimits m_defaultLimits;
    test::TempDir m_dir;
};

TEST_F(SocketTransportTest, GetFillsSinksTimingsAndWritesRequestInMapOrder) {
    test::HttpPeer peer(m_dir);
    Sinks sinks;
    const auto response = Run(MakeGet("/hello", sinks, peer.Port()), peer.Port());
    EXPECT_FALSE(response.error) << response.error.message();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(*sinks.body, "hello");
    // Compares pointers: the response hands back the request's own sinks, not copies.
    EXPECT_EQ(response.body, sinks.body);
    EXPECT_EQ(response.headers, sinks.headers);
    // Header names are looked up without regard to case.
    EXPECT_EQ(sinks.headers->at("content-type"), "text/plain");
    EXPECT_EQ(sinks.headers->at("X-PEER"), "second");  // a later line of the same name replaces the value
    // Counts body bytes only, not the status line or headers.
    EXPECT_EQ(response.bytesReceived, 5);
    EXPECT_GE(response.readCount, 1);
    for (int64_t t : {response.resolveTimeMs, response.connectTimeMs, response.sendTimeMs, response.waitTimeMs,
                      response.receiveTimeMs})
        EXPECT_GE(t, 0);
    // A plain connection has no TLS handshake, so this phase stays at zero.
    EXPECT_EQ(response.handshakeTimeMs, 0);
    // The total in microseconds holds what the phases' whole milliseconds cut off: a request over
    // loopback takes some time, even where every phase says 0 ms.
    const int64_t phasesMs = response.resolveTimeMs + response.connectTimeMs + response.sendTimeMs +
                             response.waitTimeMs + response.receiveTimeMs;
    EXPECT_GT(response.elapsedUs, 0);
    EXPECT_GE(response.elapsedUs, phasesMs * 1000);
    // Each of the five phases loses less than 1 ms by truncation, so the total stays under 5 ms
    // above their sum. With phases of 0, 0, 0, 1 and 0 ms it must lie from 1000 to below 6000 µs.
    EXPECT_LT(response.elapsedUs, (phasesMs + 5) * 1000);

    Sinks echo;
    // Names sort without regard to case, so "connection" is sent between Accept and Host; by plain
    // byte order it would come last.
    HeaderMap headers{{"Host", "h"}, {"connection", "close"}, {"Accept", "*/*"}};
    const auto echoed =
        Run(HttpRequest(HttpMethod::POST, "/echo", headers, std::string("a=1"), echo.headers, echo.body), peer.Port());
    // The peer answers with the request as it received it, which shows that the transport adds no
    // header of its own, not even a Content-Length for the POST body.
    EXPECT_EQ(*echo.body, "POST /echo HTTP/1.1\r\nAccept: */*\r\nconnection: close\r\nHost: h\r\n\r\na=1");
    EXPECT_FALSE(m_sink.LinesContaining("Finished reading from 127.0.0.1:" + std::to_string(peer.Port())).empty());
}

// An HTTP error status is not a transport failure: the answer is read to its end and both sinks
// are filled, while error carries the status as an HTTP response error.
TEST_F(SocketTransportTest, StatusOutside2xxIsHttpResponseErrorWithHeadersAndBody) {
    test::HttpPeer peer(m_dir);
    Sinks sinks;
    const auto response = Run(MakeGet("/notfound", sinks, peer.Port()), peer.Port());
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.error, MakeHttpResponseError(404));
    EXPECT_EQ(*sinks.headers,
              (HeaderMap{{"Content-Type", "text/plain"}, {"X-Reason", "gone"}, {"Content-Length", "7"}}));
    EXPECT_EQ(*sinks.body, "missing");
    EXPECT_EQ(m_sink.LinesContaining("HTTP 404 response from 127.0.0.1:").size(), 1u);
}

// Covers each way a body can end. On a short body the bytes that did arrive stay in the sink next
// to the eof error.
TEST_F(SocketTransportTest, BodyFramings) {
    test::HttpPeer peer(m_dir);
    const struct {
        const char* path;
        error_code error;
        const char* body;
    } cases[] = {
        {"/chunked", {}, "hello, world"},                   // chunk framing removed
        {"/close", {}, "until close"},                      // body runs to the close
        {"/noheaders", {}, "bare"},                         // status line directly followed by the empty line
        {"/short", boost::asio::error::eof, "only ten b"},  // shorter than its Content-Length
        {"/badchunk", errc::make_error_code(errc::protocol_error), ""},
    };
    for (const auto& c : cases) {
        Sinks sinks;
        const auto response = Run(MakeGet(c.path, sinks, peer.Port()), peer.Port());
        EXPECT_EQ(response.error, c.error) << c.path << ": " << response.error.message();
        EXPECT_EQ(*sinks.body, c.body) << c.path;
        // The count is of decoded bytes: "hello, world" gives 12, without the chunk size lines.
        EXPECT_EQ(response.bytesReceived, static_cast<int64_t>(std::strlen(c.body))) << c.path;
    }
}

// The answer breaks off or is refused before any body is read, each time at a different stage of
// reading.
TEST_F(SocketTransportTest, BrokenResponses) {
    test::HttpPeer peer(m_dir);
    const struct {
        const char* path;
        error_code error;
    } cases[] = {
        {"/statusonly", boost::asio::error::eof},  // header read ends with the stream
        {"/nothing", boost::asio::error::eof},     // status-line read ends with the stream
        {"/icy", errc::make_error_code(errc::invalid_argument)},
        {"/bigheaders", errc::make_error_code(errc::message_size)},
    };
    for (const auto& c : cases) {
        Sinks sinks;
        const auto response = Run(MakeGet(c.path, sinks, peer.Port()), peer.Port());
        EXPECT_EQ(response.error, c.error) << c.path << ": " << response.error.message();
        // Wrapping the literal in std::string compares text; two char pointers would compare
        // addresses. In these two cases the status line was read before the failure, so the status
        // is already 200.
        const bool statusRead = c.path == std::string("/statusonly") || c.path == std::string("/bigheaders");
        EXPECT_EQ(response.status, statusRead ? 200 : 0) << c.path;
    }
    // The sink gathers lines from all four runs, and this message may appear for just one of them.
    EXPECT_EQ(m_sink.LinesContaining("Invalid HTTP response from").size(), 1u);
}

TEST_F(SocketTransportTest, BodyLimitAndIdleTimeout) {
    test::HttpPeer peer(m_dir);
    // Starts from the defaults so that only the two limits under test change.
    auto limits = m_defaultLimits;
    limits.maxBodyBytes = 100000;
    limits.idleTimeout = std::chrono::milliseconds(300);
    SetSocketTransportLimits(limits);
    Sinks big;
    EXPECT_EQ(Run(MakeGet("/big200000", big, peer.Port()), peer.Port()).error,
              errc::make_error_code(errc::message_size));
    // The error must come before the sink grows past the limit, so an oversized answer cannot fill
    // memory.
    EXPECT_LE(big.body->size(), 100000u);
    Sinks fits;
    EXPECT_FALSE(Run(MakeGet("/big90000", fits, peer.Port()), peer.Port()).error);
    EXPECT_EQ(fits.body->size(), 90000u);

    Sinks silent;
    // The peer accepts but sends nothing. The 300 ms idle limit has to end this; 3 s leaves room
    // for a slow machine.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(MakeGet("/silent", silent, peer.Port()), peer.Port()).error, boost::asio::error::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(SocketTransportTest, BoundedBodyKeepsItsStartCountsTheRestAndHasNoSizeLimit) {
    test::HttpPeer peer(m_dir);
    auto limits = m_defaultLimits;
    limits.maxBodyBytes = 100000;
    SetSocketTransportLimits(limits);
    Sinks bounded;
    HttpRequest request = MakeGet("/big200000", bounded, peer.Port());
    // With a sink limit set, the first 1000 bytes are kept and the rest is read and counted but
    // dropped. As memory use is then bounded, the 200000 bytes pass although maxBodyBytes is
    // 100000.
    request.bodySinkLimit = 1000;
    const auto response = Run(request, peer.Port());
    EXPECT_FALSE(response.error);
    EXPECT_EQ(response.bytesReceived, 200000);
    EXPECT_EQ(bounded.body->size(), 1000u);
}

// An interim answer has to be skipped whole, headers included, before the final one is read. The
// second request gets a response with no header at all, whose closing empty line must still be
// recognised when it arrives late.
TEST_F(SocketTransportTest, InterimAnswersAndLateEmptyHeaderLine) {
    test::HttpPeer peer(m_dir);
    Sinks hints;
    const auto final = Run(MakeGet("/early-hints", hints, peer.Port()), peer.Port());
    EXPECT_FALSE(final.error) << final.error.message();
    EXPECT_EQ(final.status, 200);
    EXPECT_EQ(*hints.body, "final");
    EXPECT_EQ(hints.headers->count("Link"), 0u);  // the interim answer's headers are not the response's
    EXPECT_EQ(hints.headers->at("X-Final"), "yes");

    Sinks split;
    const auto late = Run(MakeGet("/split-empty", split, peer.Port()), peer.Port());
    EXPECT_FALSE(late.error) << late.error.message();
    EXPECT_EQ(late.status, 200);
    EXPECT_TRUE(split.headers->empty());
    EXPECT_EQ(*split.body, "late body");
}

// A CR LF in the path or in a header value would let the caller's text add header lines or a
// second request, so both are refused with invalid_argument.
TEST_F(SocketTransportTest, LineBreakInRequestIsRefusedBeforeSending) {
    test::HttpPeer peer(m_dir);
    Sinks a, b, log;
    EXPECT_EQ(Run(MakeGet("/hello HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /hello", a, peer.Port()), peer.Port()).error,
              errc::make_error_code(errc::invalid_argument));
    auto request = MakeGet("/hello", b, peer.Port());
    request.headers["X-Value"] = "v\r\nX-Injected: 1";
    EXPECT_EQ(Run(request, peer.Port()).error, errc::make_error_code(errc::invalid_argument));
    // This request has to come last and go to the same peer: it returns the requests seen before
    // it, and an empty body proves that neither refused request was sent.
    EXPECT_FALSE(Run(MakeGet("/_requests", log, peer.Port()), peer.Port()).error);
    EXPECT_EQ(*log.body, "");  // the peer saw nothing
}

TEST_F(SocketTransportTest, ConnectAndResolveFailuresHaveTheirOwnCodes) {
    // A port that was just free: nothing listens there.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // The port must be read before the close, as a closed acceptor has no local endpoint.
    const uint16_t closedPort = acceptor.local_endpoint().port();
    acceptor.close();
    Sinks sinks;
    const auto refused = Run(MakeGet("/", sinks, closedPort), closedPort);
    EXPECT_EQ(refused.error, boost::asio::error::connection_refused);
    EXPECT_EQ(refused.status, 0);

    // The .invalid top-level domain is reserved and does not resolve. Without an address no
    // connect is tried, so its time stays 0.
    const auto unknown = Run(MakeGet("/", sinks, 80), 80, "nonexistent.invalid");
    EXPECT_EQ(unknown.error, boost::asio::error::host_not_found);
    EXPECT_EQ(unknown.connectTimeMs, 0);
}

// Resolves to a fixed list of endpoints instead of asking the resolver.
class FixedEndpointsTransport final : public AsioHttpTransport {
public:
    // The host and port given to the base are labels that appear in trace lines; connections go to
    // the fixed endpoints only.
    FixedEndpointsTransport(std::weak_ptr<std::atomic<bool>> stop, const HttpRequest& request,
                            std::vector<boost::asio::ip::tcp::endpoint> endpoints)
        : AsioHttpTransport(std::move(stop), GetDefaultTicker(), "multi.test", 1, request),
          m_fixed(std::move(endpoints)) {}

protected:
    void Resolve() override {
        // Posting makes the result arrive from the event loop, as a real resolver's would, instead
        // of inside Start. The handler captures this, so the transport must outlive its loop.
        boost::asio::post(m_ioContext, [this] {
            HandleResolve({}, tcp::resolver::results_type::create(m_fixed.begin(), m_fixed.end(), "multi.test", "1"));
        });
    }

private:
    std::vector<boost::asio::ip::tcp::endpoint> m_fixed;
};

// The first endpoint refuses the connection and the second is the live peer. The refusal must not
// end the request while an address is left to try.
TEST_F(SocketTransportTest, ResolvedAddressesAreTriedInTurn) {
    test::HttpPeer peer(m_dir);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto closed = acceptor.local_endpoint();
    acceptor.close();
    const boost::asio::ip::tcp::endpoint open(boost::asio::ip::make_address("127.0.0.1"), peer.Port());
    Sinks sinks;
    FixedEndpointsTransport transport(m_stop, MakeGet("/hello", sinks, peer.Port()), {closed, open});
    auto future = transport.GetFuture();
    transport.Start();
    transport();
    const auto response = future.get();
    EXPECT_FALSE(response.error) << response.error.message();
    EXPECT_EQ(*sinks.body, "hello");
}

TEST_F(SocketTransportTest, ConnectFailureOfAnyCauseIsConnectionRefused) {
    // A socket opened for IPv4 beforehand and only an IPv6 address to try: nothing is connected.
    Sinks sinks;
    FixedEndpointsTransport transport(m_stop, MakeGet("/", sinks, 1), {{boost::asio::ip::make_address("::1"), 1}});
    // The call is not just a check: it opens the IPv4 socket before Start, which makes the later
    // connect to ::1 fail.
    ASSERT_NE(transport.GetSocketPtr(), nullptr);
    auto future = transport.GetFuture();
    transport.Start();
    transport();
    const auto response = future.get();
    // The caller gets one code for every connect failure; the trace line below keeps the real
    // event visible.
    EXPECT_EQ(response.error, boost::asio::error::connection_refused);
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(m_sink.LinesContaining("Error connecting to multi.test:1").size(), 1u);
}

TEST_F(SocketTransportTest, StopRequestEndsRunningTransportQuickly) {
    test::HttpPeer peer(m_dir);
    Sinks sinks;
    auto transport = std::make_unique<AsioHttpTransport>(m_stop, GetDefaultTicker(), "127.0.0.1", peer.Port(),
                                                         MakeGet("/stall", sinks, peer.Port()));
    auto future = transport->GetFuture();
    transport->Start();
    // The call operator blocks until the end, so it needs its own thread while the test watches
    // the trace and then stops it.
    std::thread runner([&] { (*transport)(); });
    // The peer sends its header block and the start of the body at once, then stalls for 30 s: once the
    // body is being read, what came with the headers is in the sink.
    const std::string reading = "Reading response body from 127.0.0.1:" + std::to_string(peer.Port());
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         m_sink.LinesContaining(reading).empty() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(m_sink.LinesContaining(reading).size(), 1u);
    const auto stopAt = std::chrono::steady_clock::now();
    // The transport's weak pointer expires with this last owner. The flag itself is never set to
    // true.
    m_stop.reset();  // the client is gone
    // Ended by the stop (the transport looks every 100 ms), long before the peer's stall or the 60 s
    // idle limit would end it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(3));
    // Joined before the transport is destroyed, since the thread is still inside its call operator
    // until it returns.
    runner.join();
    const auto response = future.get();
    // This code tells a stop apart from an idle limit, which gives timed_out, and from a peer that
    // closed, which gives eof.
    EXPECT_EQ(response.error, boost::asio::error::connection_aborted);
    EXPECT_EQ(*sinks.body, "partial");
}

// A caller may prepare the socket before the request starts, here by binding it to a local
// address. Start has to keep an already open socket, or that preparation would be lost.
TEST_F(SocketTransportTest, GetSocketPtrOpensSocketThatIsThenUsed) {
    test::HttpPeer peer(m_dir);
    Sinks sinks;
    AsioHttpTransport transport(m_stop, GetDefaultTicker(), "127.0.0.1", peer.Port(),
                                MakeGet("/hello", sinks, peer.Port()));
    auto* socket = transport.GetSocketPtr();
    ASSERT_NE(socket, nullptr);
    EXPECT_TRUE(socket->is_open());
    // Port 0 leaves the choice of the local port to the system.
    socket->bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto bound = socket->local_endpoint();
    auto future = transport.GetFuture();
    transport.Start();
    transport();
    EXPECT_FALSE(future.get().error);
    EXPECT_EQ(*sinks.body, "hello");
    (void)bound;
}

// Adds a certificate set and a served file to the base fixture. The base SetUp runs first and its
// TearDown last, so tracing covers the TLS part too.
class TlsTransportTest : public SocketTransportTest {
protected:
    void SetUp() override {
        SocketTransportTest::SetUp();
        test::MakeTestCertificates(m_dir);
        test::WriteFileText(m_dir / "index.txt", "secure hello\n");
        // The setting is static and names a file in m_dir, which goes away with the fixture, so
        // TearDown replaces it.
        AsioHttpsTransport::SetTrustedRootsFile(m_dir / "ca.pem");
    }
    void TearDown() override {
        AsioHttpsTransport::SetTrustedRootsFile("");
        SocketTransportTest::TearDown();
    }
};

TEST_F(TlsTransportTest, VerifiedServerAnswers) {
    test::TlsPeer peer(m_dir, "server.pem", "server.key");
    for (const char* host : {"localhost", "127.0.0.1"}) {
        Sinks sinks;
        const auto response = Run<AsioHttpsTransport>(MakeGet("/index.txt", sinks, peer.Port()), peer.Port(), host);
        EXPECT_FALSE(response.error) << host << ": " << response.error.message();
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(*sinks.body, "secure hello\n");
        // Zero is allowed, as a local handshake may take less than a millisecond.
        EXPECT_GE(response.handshakeTimeMs, 0);
    }
}

// The caller sees connection_refused for a rejected certificate and for a peer that does not speak
// TLS; only the trace lines tell them apart.
TEST_F(TlsTransportTest, HandshakeFailuresAreConnectionRefusedWithTheCauseTraced) {
    test::TlsPeer rogue(m_dir, "rogue.pem", "rogue.key");
    Sinks sinks;
    const auto untrusted =
        Run<AsioHttpsTransport>(MakeGet("/index.txt", sinks, rogue.Port()), rogue.Port(), "localhost");
    EXPECT_EQ(untrusted.error, boost::asio::error::connection_refused);
    EXPECT_EQ(untrusted.status, 0);
    // Nothing of the answer may reach the sink from a server that was not verified.
    EXPECT_TRUE(sinks.body->empty());
    EXPECT_EQ(m_sink.LinesContaining("Server certificate of localhost:").size(), 1u);

    test::HttpPeer plain(m_dir);
    const auto notTls = Run<AsioHttpsTransport>(MakeGet("/hello", sinks, plain.Port()), plain.Port(), "localhost");
    EXPECT_EQ(notTls.error, boost::asio::error::connection_refused);
    // Still one line from the first run: the plain peer never presents a certificate. The
    // handshake message below counts both runs.
    EXPECT_EQ(m_sink.LinesContaining("Server certificate of localhost:").size(), 1u);
    EXPECT_EQ(m_sink.LinesContaining("Error handshaking to localhost:").size(), 2u);
}

TEST_F(TlsTransportTest, CutTlsStreamBeforeBodyEndIsAnError) {
    // HttpPeer passes no arguments to the script, so the process is started directly with the TLS
    // option, the certificate and its key.
    test::PeerProcess process;
    const int port = std::stoi(
        process.Start({test::Python3(), std::string(VEYRA_SOURCE_DIR) + "/tests/util/http_us/peers/http_peer.py",
                       "--tls", m_dir / "server.pem", m_dir / "server.key"},
                      m_dir.Path(), m_dir / "tls_peer.log", "PORT "));
    const auto p = static_cast<uint16_t>(port);
    Sinks complete, shortBody, closeDelimited;
    EXPECT_FALSE(Run<AsioHttpsTransport>(MakeGet("/hello", complete, p), p, "localhost").error);
    EXPECT_EQ(*complete.body, "hello");
    // Over plain TCP the same path gives eof; here the missing TLS close notice is reported
    // instead.
    EXPECT_EQ(Run<AsioHttpsTransport>(MakeGet("/short", shortBody, p), p, "localhost").error,
              boost::asio::ssl::error::stream_truncated);
    // A body that runs to the close is complete over plain TCP, but under TLS a close without the
    // closing notice could be a cut made on the way. The end cannot be believed, so it is an
    // error.
    EXPECT_EQ(Run<AsioHttpsTransport>(MakeGet("/close", closeDelimited, p), p, "localhost").error,
              boost::asio::ssl::error::stream_truncated);
}

}  // namespace
}  // namespace veyra::util::http
