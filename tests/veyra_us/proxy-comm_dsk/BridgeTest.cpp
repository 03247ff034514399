// Bridges of the local proxy with real sockets on loopback: where the session header goes (request
// heads only), what comes back from the concentrator, half-close, flow control, failing upstreams
// and the direct bridges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "support/TraceCapture.h"
#include "tests/veyra_us/proxy-comm_dsk/BridgeFixture.h"

namespace veyra::proxycomm {
namespace {

using namespace proxycomm::test;
using ::testing::HasSubstr;
using veyra::test::TraceCapture;

// The value matches the default token of PlainEnvironment, so a test that passes its own token
// cannot compare against this constant. The line end is included, which lets the expected heads be
// built by placing it just before the closing blank line.
const std::string kHeader = "X-Ferrant-Authorization: tok-123\r\n";

// Sends the parts with a pause between them, ends its sending side and returns what came back.
std::string Exchange(uint16_t port, const std::vector<std::string>& parts, std::chrono::milliseconds pause = 60ms) {
    Client client(port);
    EXPECT_TRUE(client.Connected());
    for (size_t i = 0; i < parts.size(); ++i) {
        // The pause makes it likely that the proxy reads each part on its own, so a case can place
        // a cut inside a head, a chunk or a body. It stays far below the second after which an
        // unfinished head is sent on by lines.
        if (i > 0) std::this_thread::sleep_for(pause);
        EXPECT_TRUE(client.Send(parts[i]));
    }
    ::shutdown(client.Fd(), SHUT_WR);
    // Ending the sending side first matters: RecordingUpstream answers only once its input ends,
    // so without the half-close it would sit in RecvToEnd until its 8000 ms limit. The receiving
    // side stays open for that answer.
    return client.ReadAll(5000ms);
}

// An upstream that records everything until the client's end, then answers and closes.
struct RecordingUpstream {
    // The answer is captured by value because the handler runs on connection threads after the
    // constructor has returned. The received bytes are stored before the answer goes out, so a
    // client that has its answer can count on finding the record.
    explicit RecordingUpstream(std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        : server([this, answer](int fd) {
              const std::string got = RecvToEnd(fd, 8000ms);
              {
                  std::lock_guard lock(mutex);
                  received.push_back(got);
              }
              SendAll(fd, answer);
          }) {}
    // Waits for the first finished connection and returns a copy taken under the lock. An empty
    // string means either that nothing was recorded in time or that the connection ended without
    // sending a byte.
    std::string First() {
        WaitFor([this] {
            std::lock_guard lock(mutex);
            return !received.empty();
        });
        std::lock_guard lock(mutex);
        return received.empty() ? std::string() : received.front();
    }
    std::mutex mutex;
    std::vector<std::string> received;
    // Must stay the last member. It is built after the mutex and the vector, which its threads
    // use, and destroyed before them, when its destructor joins those threads.
    ScriptedUpstream server;
};

struct HeadCase {
    // Becomes the suffix of the generated test's name, so it has to be unique in the list and made
    // of characters GoogleTest accepts there: letters, digits and underscores.
    const char* name;
    std::vector<std::string> parts;  // what the client sends, in separate writes
    std::string expected;            // what the concentrator must receive
};

std::vector<HeadCase> HeadCases() {
    // The blank lines and the request line inside the body are bait: a proxy that searched for
    // heads by text instead of counting body bytes would put the session header in here.
    const std::string body = "a=1\r\n\r\nGET http://o/x HTTP/1.1\r\n\r\nz";  // 33 bytes that look like a head
    // The length is taken from the body itself, 35 bytes, so the next head begins right after the
    // final z. Changing the body needs no other edit.
    const std::string post =
        "POST http://o/ HTTP/1.1\r\nHost: o\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // The expected form repeats the head and puts the session header after the client's own lines,
    // just before the blank line. The same pattern holds for the other expected heads below.
    const std::string postSent =
        "POST http://o/ HTTP/1.1\r\nHost: o\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + kHeader +
        "\r\n";
    const std::string get = "GET http://o/2 HTTP/1.1\r\nHost: o\r\n\r\n";
    const std::string getSent = "GET http://o/2 HTTP/1.1\r\nHost: o\r\n" + kHeader + "\r\n";
    const std::string chunked = "PUT http://o/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunkedSent = "PUT http://o/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + kHeader + "\r\n";
    // Two chunks and a trailer. The first announces c, which is 12 bytes: x, two line ends and the
    // seven characters of "HEAD / ". The second carries an extension and four bytes that are
    // themselves a blank line. The trailer line T: 1 must not be taken for a header of a new head.
    const std::string chunks = "c\r\nx\r\n\r\nHEAD / \r\n4;e=1\r\n\r\n\r\n\r\n0\r\nT: 1\r\n\r\n";
    // Once a CONNECT head has passed, the bytes belong to the tunnel. This text contains a full
    // request head after its first three bytes, yet it must arrive unchanged, whether it comes
    // later or in the same write as the CONNECT.
    const std::string tunnel = "\x16\x03\x01GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // The cuts are chosen to hurt: body.substr(0, 5) ends between the two line ends of the body's
    // blank line, and chunks.substr(0, 9) ends after 6 of the first chunk's 12 data bytes. After
    // an upgrade, or after bytes that are not HTTP, later data passes unchanged. A head with bare
    // line feeds keeps them, while the inserted header line still ends in CR LF.
    return {
        {"BodyInTheSameWrite", {post + body + get}, postSent + body + getSent},
        {"BodyInALaterWrite", {post, body, get}, postSent + body + getSent},
        {"BodySplitAcrossWrites", {post + body.substr(0, 5), body.substr(5) + get}, postSent + body + getSent},
        {"ChunkedBody", {chunked + chunks + get}, chunkedSent + chunks + getSent},
        {"ChunkedBodyInPieces", {chunked + chunks.substr(0, 9), chunks.substr(9), get}, chunkedSent + chunks + getSent},
        {"ConnectTunnel",
         {"CONNECT o:443 HTTP/1.1\r\nHost: o:443\r\n\r\n", tunnel},
         "CONNECT o:443 HTTP/1.1\r\nHost: o:443\r\n" + kHeader + "\r\n" + tunnel},
        {"ConnectTunnelInTheSameWrite",
         {"CONNECT o:443 HTTP/1.1\r\n\r\n" + tunnel},
         "CONNECT o:443 HTTP/1.1\r\n" + kHeader + "\r\n" + tunnel},
        {"UpgradedConnection",
         {"GET http://o/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", get},
         "GET http://o/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + kHeader + "\r\n" + get},
        {"PipelinedHeads", {get + get + get}, getSent + getSent + getSent},
        {"ClientCopiesOfTheSessionHeaderDropped",
         {"GET http://o/2 HTTP/1.1\r\nx-ferrant-authorization: a\r\nHost: o\r\n",
          "X-FERRANT-AUTHORIZATION: b\r\n\r\n" + get},
         getSent + getSent},
        {"HeadSplitWithinASecond", {"GET http://o/2 HTTP/1.1\r\nHo", "st: o\r\n\r\n"}, getSent},
        {"BareLineEnds",
         {get, "GET http://o/ HTTP/1.1\nHost: o\n\n"},
         getSent + "GET http://o/ HTTP/1.1\nHost: o\n" + kHeader + "\n"},
        {"NotHttpAfterTheFirstRequest", {get, "\x01\x02 \r\n\r\n"}, getSent + "\x01\x02 \r\n\r\n"},
    };
}

class SessionHeaderPlacement : public ::testing::TestWithParam<HeadCase> {};

TEST_P(SessionHeaderPlacement, OnlyRequestHeadsCarryTheSessionHeader) {
    RecordingUpstream upstream;
    // Declared after the upstream and so destroyed before it: the proxy's I/O thread is gone by
    // the time the upstream's destructor joins its connection threads.
    RunningProxy proxy(upstream.server.Endpoint(), PlainEnvironment());
    Exchange(proxy.Port(), GetParam().parts);
    const std::string got = upstream.First();
    // The comparison covers the whole byte stream, so a missing, doubled or misplaced header
    // fails, and so does any change to a body.
    EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Bridges, SessionHeaderPlacement, ::testing::ValuesIn(HeadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BridgeTest, HeadStillIncompleteAfterASecondGoesOnByCompleteLines) {
    TraceCapture trace;
    // The handler sets this promise through a reference, so it is declared before the server. It
    // can be set once only, which ties the test to a single upstream connection.
    std::promise<std::string> early;
    ScriptedUpstream server([&early](int fd) {
        // The first request has no Host line, so this text can match only in the second head. The
        // 3000 ms limit leaves room for the one second the proxy waits before it sends on an
        // unfinished head.
        early.set_value(RecvUntil(fd, "Host: o\r\n", 3000ms));
        const std::string rest = RecvToEnd(fd, 5000ms);
        SendAll(fd, rest);  // echoes what followed, for the test to compare
    });
    RunningProxy proxy(server.Endpoint(), PlainEnvironment());
    Client client(proxy.Port());
    // One write holds a finished request and a second head cut inside the name Accept. The first
    // can go on at once; the second has two finished lines and the piece "Acc".
    ASSERT_TRUE(client.Send("GET http://o/1 HTTP/1.1\r\n\r\nGET http://o/2 HTTP/1.1\r\nHost: o\r\nAcc"));
    auto first = early.get_future();
    ASSERT_EQ(first.wait_for(3000ms), std::future_status::ready);
    // The complete lines went on after a second; the incomplete one waits for its end.
    EXPECT_EQ(first.get(), "GET http://o/1 HTTP/1.1\r\n" + kHeader + "\r\nGET http://o/2 HTTP/1.1\r\nHost: o\r\n");
    ASSERT_TRUE(client.Send("ept: */*\r\n\r\n"));
    ::shutdown(client.Fd(), SHUT_WR);
    // The echo shows that the held piece was joined with its remainder into one line, and that the
    // session header still went in before the blank line although the earlier lines of that head
    // had already left.
    EXPECT_EQ(client.ReadAll(5000ms), "Accept: */*\r\n" + kHeader + "\r\n");
    EXPECT_GE(trace.Count("Partial Request Timedout in Accelerated Mode"), 1u);
}

TEST(BridgeTest, OverlongHeaderLineEndsTheClientDirection) {
    RecordingUpstream upstream;
    RunningProxy proxy(upstream.server.Endpoint(), PlainEnvironment());
    const std::string get = "GET http://o/2 HTTP/1.1\r\nHost: o\r\n\r\n";
    // The second request's X line grows to 9003 bytes without a line end. Its head never finishes,
    // which is why the expected text has a session header in the first head and none in the
    // second.
    Exchange(proxy.Port(), {get, "GET http://o/3 HTTP/1.1\r\nX: " + std::string(9000, 'a')});
    // The complete lines before the overlong one went on; nothing of that line does.
    EXPECT_EQ(upstream.First(), "GET http://o/2 HTTP/1.1\r\nHost: o\r\n" + kHeader + "\r\nGET http://o/3 HTTP/1.1\r\n");
}

struct ResponseCase {
    const char* name;
    std::string response;  // what the concentrator answers to two requests
    std::string expected;  // what the client receives
    // The expected number of onSessionInvalid calls. The test also uses it as a switch: when it is
    // not zero, the client must see the connection closed, and the waits are longer.
    int invalidSessions;
};

std::vector<ResponseCase> ResponseCases() {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // In BodyLeftAsItIs the body is 23 bytes of header name, a colon and a space, one x and three
    // line-end bytes, 29 together. It stops one byte short of a blank line, so a proxy that
    // miscounts would either edit the body or miss the next head. The value sessioninvalid ends
    // the connection in the first head, where nothing reaches the client; in a later head the line
    // is just removed.
    return {
        {"HeaderRemovedWhateverItsCase",
         "HTTP/1.1 200 OK\r\nx-ferrant-authorization: abc\r\nContent-Length: 2\r\nX-FERRANT-AUTHORIZATION: "
         "d\r\n\r\nok" +
             ok,
         ok + ok, 0},
        {"RemovedFromEveryHead", ok + "HTTP/1.1 200 OK\r\nX-Ferrant-Authorization: e\r\nContent-Length: 2\r\n\r\nok",
         ok + ok, 0},
        {"BodyLeftAsItIs", "HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\nX-Ferrant-Authorization: x\r\n\r" + ok,
         "HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\nX-Ferrant-Authorization: x\r\n\r" + ok, 0},
        {"InvalidSessionInTheFirstHead",
         "HTTP/1.1 403 Forbidden\r\nX-Ferrant-Authorization: sessioninvalid\r\nContent-Length: 2\r\n\r\nno", "", 1},
        {"InvalidSessionLaterOnlyRemoved",
         ok + "HTTP/1.1 403 Forbidden\r\nX-Ferrant-Authorization: SessionInvalid\r\nContent-Length: 2\r\n\r\nno",
         ok + "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno", 0},
    };
}

class ConcentratorAnswer : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ConcentratorAnswer, ReachesTheClientWithoutTheSessionHeader) {
    const std::string response = GetParam().response;
    ScriptedUpstream server([response](int fd) {
        // Waits for the end of the second head, session header included, so that the response does
        // not overtake the requests it answers.
        RecvUntil(fd, "/2 HTTP/1.1\r\n" + kHeader + "\r\n", 3000ms);
        SendAll(fd, response);
        // Keeps the connection open after the answer. When the session is invalid, the close the
        // client sees therefore comes from the proxy and not from this upstream.
        RecvToEnd(fd, 3000ms);
    });
    // Incremented by the proxy's callback and read by the test's thread, hence atomic. It is
    // declared before the proxy, whose destructor joins the I/O thread, so the callback's
    // reference stays valid.
    std::atomic<int> invalid{0};
    auto environment = PlainEnvironment();
    environment.onSessionInvalid = [&invalid] { ++invalid; };
    RunningProxy proxy(server.Endpoint(), environment);
    Client client(proxy.Port());
    ASSERT_TRUE(client.Send("GET http://o/1 HTTP/1.1\r\n\r\nGET http://o/2 HTTP/1.1\r\n\r\n"));
    bool closed = false;
    // Without an invalid session neither end closes during the read, so the shorter limit keeps
    // those cases quick. With one, the read should end early by the close.
    const std::string got = client.ReadAll(GetParam().invalidSessions ? 3000ms : 1500ms, &closed);
    EXPECT_EQ(got, GetParam().expected);
    WaitFor([&invalid] { return invalid.load() > 0; }, GetParam().invalidSessions ? 2000ms : 10ms);
    EXPECT_EQ(invalid.load(), GetParam().invalidSessions);
    if (GetParam().invalidSessions) {
        EXPECT_TRUE(closed);
    }
}

INSTANTIATE_TEST_SUITE_P(Bridges, ConcentratorAnswer, ::testing::ValuesIn(ResponseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BridgeTest, SessionHeaderWithheldWherePlainConnectionLeavesTheTunnel) {
    struct Case {
        std::function<bool(const boost::asio::ip::tcp::endpoint&, const boost::asio::ip::tcp::endpoint&)> inTunnel;
        std::string token;
        std::string expectedHeader;
    };
    const std::vector<Case> cases = {
        {LocalAddressOnInterface("veyra-none9"), "tok-123", ""},  // not through the tunnel
        {nullptr, "tok-123", ""},                                 // nothing says it is
        {LocalAddressOnInterface("lo"), "", "X-Ferrant-Authorization: \r\n"},
        {LocalAddressOnInterface("lo"), "a\r\nInjected: 1", ""},  // a token that would add a header
    };
    // Each case gets its own capture, upstream and proxy, so a log line or a recorded request of
    // one case cannot satisfy the checks of the next.
    for (const auto& c : cases) {
        TraceCapture trace;
        RecordingUpstream upstream;
        auto environment = PlainEnvironment(c.token);
        environment.upstreamInTunnel = c.inTunnel;
        RunningProxy proxy(upstream.server.Endpoint(), environment);
        Exchange(proxy.Port(), {"GET http://o/ HTTP/1.1\r\n\r\n"});
        EXPECT_EQ(upstream.First(), "GET http://o/ HTTP/1.1\r\n" + c.expectedHeader + "\r\n");
        // The log line is required where the tunnel check is what holds the header back: the
        // unknown interface and the absent check. The other two cases pass that check, so nothing
        // is asserted about this line for them.
        if (!c.inTunnel || c.token == "tok-123") {
            EXPECT_GE(trace.Count("Session header withheld"), 1u);
        }
        EXPECT_EQ(trace.Count("tok-123"), 0u);  // the token never reaches a log line
    }
}

TEST(BridgeTest, HalfCloseIsPassedOnBothWays) {
    std::promise<std::string> late;
    ScriptedUpstream server([&late](int fd) {
        RecvUntil(fd, "\r\n\r\n", 3000ms);
        // The response has neither a length nor chunks, so its body ends with the connection. The
        // proxy has to pass the upstream's end on for the client to know that the answer is
        // complete.
        SendAll(fd, "HTTP/1.1 200 OK\r\n\r\nanswer until close");
        ::shutdown(fd, SHUT_WR);  // the upstream's end; it still reads
        // Reads on after the upstream has ended its own sending side. If the proxy closed both
        // directions at the first end, this would return without the client's late chunk.
        late.set_value(RecvToEnd(fd, 5000ms));
    });
    RunningProxy proxy(server.Endpoint(), PlainEnvironment());
    Client client(proxy.Port());
    ASSERT_TRUE(client.Send("POST http://o/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(client.ReadAll(5000ms, &closed), "HTTP/1.1 200 OK\r\n\r\nanswer until close");
    EXPECT_TRUE(closed);                                  // the end reached the client ...
    ASSERT_TRUE(client.Send("5\r\nlater\r\n0\r\n\r\n"));  // ... whose own direction still works
    ::shutdown(client.Fd(), SHUT_WR);
    auto rest = late.get_future();
    ASSERT_EQ(rest.wait_for(5000ms), std::future_status::ready);
    EXPECT_EQ(rest.get(), "5\r\nlater\r\n0\r\n\r\n");
}

// FNV-1a over a stream, fed in pieces.
struct StreamHash {
    uint64_t value = 1469598103934665603ull;
    size_t bytes = 0;
    // The value is folded byte by byte, so it depends on the order of the bytes but not on how the
    // stream was cut. The receiver can feed whatever recv returned while the test feeds single
    // bytes, and equal streams still give equal values. Unsigned overflow simply wraps.
    void Add(const char* data, size_t length) {
        for (size_t i = 0; i < length; ++i) value = (value ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
        bytes += length;
    }
};

// The byte depends on its position alone, so sender and checker can compute it without keeping the
// payload. For i = 1, 7919 >> 3 is 989, which leaves 221 in the low eight bits; for i = 2 it is
// 1979, which leaves 187. The pattern repeats every 2048 bytes.
char PayloadByte(size_t i) { return static_cast<char>((i * 7919) >> 3); }

TEST(BridgeTest, StalledUpstreamStopsTheClientReadsAndLosesNothing) {
    // 96 MiB, or 100663296 bytes, is sent as 1536 pieces of 65536. It has to stay a multiple of
    // the piece size, or the sender would write more than Content-Length announces.
    constexpr size_t kPayload = 96u << 20;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<StreamHash> result;
    ScriptedUpstream server([&](int fd) {
        // The upstream accepts but reads nothing until the test releases it, so the pressure
        // builds back through the proxy to the client.
        released.wait();
        StreamHash hash;
        char buffer[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The limit applies to each wait, not to the whole transfer. Whichever way the loop
            // ends, the hash is delivered, so a stall shows up as a mismatch instead of a promise
            // that is never set.
            if (::poll(&p, 1, 20000) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            hash.Add(buffer, static_cast<size_t>(n));
        }
        result.set_value(hash);
    });
    RunningProxy proxy(server.Endpoint(), PlainEnvironment());
    Client client(proxy.Port());
    const std::string head = "PUT http://o/ HTTP/1.1\r\nContent-Length: " + std::to_string(kPayload) + "\r\n\r\n";
    // Counts payload bytes without the head, and grows only after a whole piece has been handed to
    // the kernel. A sender blocked inside a piece therefore leaves the count still.
    std::atomic<size_t> sent{0};
    // Sending needs its own thread because SendAll blocks once the buffers are full, while the
    // test's thread has to watch the count and then release the upstream.
    std::thread sender([&] {
        if (!SendAll(client.Fd(), head)) return;
        std::string piece(65536, '\0');
        for (size_t at = 0; at < kPayload; at += piece.size()) {
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = PayloadByte(at + i);
            if (!SendAll(client.Fd(), piece)) return;
            sent += piece.size();
        }
        ::shutdown(client.Fd(), SHUT_WR);
    });
    // The sender fills the kernel's socket buffers and the proxy's few buffers, then blocks: wait
    // until its count stays put for a second. A proxy that kept reading would let it run to the end.
    size_t held = sent.load();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        std::this_thread::sleep_for(1000ms);
        const size_t now = sent.load();
        const bool settled = now == held;
        held = now;
        // Three ways out: the count did not move for a second, the whole payload was taken, or 60
        // seconds passed. In the second case the check below fails, since held is then twice the
        // allowed bound.
        if (settled || held >= kPayload || std::chrono::steady_clock::now() > deadline) break;
    }
    // Reading stopped: what was taken is the kernel's socket buffers plus at most four 8192-byte
    // buffers, far below the payload.
    EXPECT_LT(held, kPayload / 2) << "the proxy kept reading from the client";
    // The order matters: the sender can finish only once the upstream reads, so joining it first
    // would hang. For the same reason no fatal assertion may stand before this line, because the
    // server's destructor would wait for a handler that is never released.
    release.set_value();
    sender.join();
    auto done = result.get_future();
    ASSERT_EQ(done.wait_for(40000ms), std::future_status::ready);
    const StreamHash got = done.get();
    StreamHash expected;
    const std::string sentHead =
        "PUT http://o/ HTTP/1.1\r\nContent-Length: " + std::to_string(kPayload) + "\r\n" + kHeader + "\r\n";
    expected.Add(sentHead.data(), sentHead.size());
    for (size_t i = 0; i < kPayload; ++i) {
        const char c = PayloadByte(i);
        expected.Add(&c, 1);
    }
    // The count is compared apart from the hash, so a failure tells lost or added bytes from
    // changed or reordered ones.
    EXPECT_EQ(got.bytes, expected.bytes);
    EXPECT_EQ(got.value, expected.value);
}

TEST(BridgeTest, RefusingResettingAndStallingUpstreamsEndOnlyTheirConnection) {
    TraceCapture trace;
    // Refused: nothing listens on the port.
    {
        // FreePort has closed its socket again, so the connection attempt is refused at once
        // instead of running into a timeout.
        RunningProxy proxy({boost::asio::ip::address_v4::loopback(), FreePort()}, PlainEnvironment());
        Client client(proxy.Port());
        ASSERT_TRUE(client.Send("GET http://o/ HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(client.ClosedWithoutAnswer());
        EXPECT_GE(trace.Count("error creating connection bridge to concentrator"), 1u);
    }
    // Reset after the request head.
    {
        // Lingering switched on with a time of zero makes the close that follows the handler send
        // a reset instead of an orderly end.
        ScriptedUpstream server([](int fd) {
            RecvUntil(fd, "\r\n\r\n", 3000ms);
            linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        });
        RunningProxy proxy(server.Endpoint(), PlainEnvironment());
        Client client(proxy.Port());
        ASSERT_TRUE(client.Send("GET http://o/ HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(client.ClosedWithoutAnswer());
    }
    // Stalled: accepts and never answers; the idle limit closes the connection.
    {
        // The request does not contain the awaited text, so the handler holds the connection
        // silently for up to 3000 ms.
        ScriptedUpstream server([](int fd) { RecvUntil(fd, "never", 3000ms); });
        auto environment = PlainEnvironment();
        environment.idleTimeout = 400ms;
        RunningProxy proxy(server.Endpoint(), environment);
        Client client(proxy.Port());
        ASSERT_TRUE(client.Send("GET http://o/ HTTP/1.1\r\n\r\n"));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(client.ClosedWithoutAnswer(3000ms));
        // The bound lies below the 3000 ms after which the upstream itself would close, so passing
        // it shows that the 400 ms idle limit ended the connection.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    }
    // Stalled before the connection is made: a listener whose queue is full drops the handshake.
    {
        // This socket listens but never accepts. It must stay open until the client has been
        // checked, because a closed port would refuse the connection instead of leaving it
        // pending.
        const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(full, 0);
        socklen_t length = sizeof address;
        ::getsockname(full, reinterpret_cast<sockaddr*>(&address), &length);
        std::vector<int> fillers;
        for (int i = 0; i < 3; ++i) {
            // Non-blocking, because with a backlog of 0 Linux queues a single connection: the
            // later fillers never finish their handshake, and a blocking connect would hold up the
            // test.
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers.push_back(filler);
        }
        // Gives the fillers time to occupy the queue, so that the proxy's own attempt is the one
        // left unanswered.
        std::this_thread::sleep_for(100ms);
        auto environment = PlainEnvironment();
        environment.connectTimeout = 500ms;
        RunningProxy proxy({boost::asio::ip::address_v4::loopback(), ntohs(address.sin_port)}, environment);
        Client client(proxy.Port());
        ASSERT_TRUE(client.Send("GET http://o/ HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(client.ClosedWithoutAnswer(3000ms));
        EXPECT_GE(trace.Count("timed out"), 1u);
        for (int filler : fillers) ::close(filler);
        ::close(full);
    }
}

// The owner of the client as the kernel gives it, without its process (the identity cache is then
// asked, within its bound).
ClientOwnerLookup KernelUidOnly() {
    return [](const platform::SocketPair& pair, ClientOwner& owner) {
        // With the pid cleared, the proxy has to ask the environment's findPid. The uid is still
        // filled in by the kernel lookup, whose result is passed on unchanged.
        owner.pid.reset();
        return KernelSocketOwnerUid()(pair, owner.uid);
    };
}

TEST(BridgeTest, ProcessLookupChoosesTheBridgeWithinItsBound) {
    struct Case {
        std::optional<uint32_t> pid;
        bool exempt;
        const char* bridge;
    };
    const uint32_t self = static_cast<uint32_t>(::getpid());
    // The test's own pid gets the direct bridge even without an exemption when findPid supplies
    // it. For another pid, appBypass decides. Without a pid the exemption has nothing to apply to,
    // so the accelerated bridge is used although appBypass would say yes.
    for (const auto& c : std::vector<Case>{{self, false, "Creating HttpBridge"},
                                           {self + 1, true, "Creating HttpBridge"},
                                           {self + 1, false, "Creating PlainTcpBridge"},
                                           {std::nullopt, true, "Creating PlainTcpBridge"}}) {
        TraceCapture trace;
        RecordingUpstream upstream;
        std::atomic<int64_t> limit{0};
        auto environment = PlainEnvironment();
        environment.findPid = [&limit, pid = c.pid](const boost::asio::ip::tcp::endpoint&,
                                                    std::chrono::milliseconds bound) {
            limit = bound.count();
            return pid;
        };
        environment.appBypass = [exempt = c.exempt](uint32_t, const boost::asio::ip::tcp::endpoint&) { return exempt; };
        RunningProxy proxy(upstream.server.Endpoint(), environment, nullptr, KernelUidOnly());
        Exchange(proxy.Port(),
                 {"GET http://127.0.0.1:" + std::to_string(upstream.server.Port()) + "/ HTTP/1.1\r\n\r\n"});
        upstream.First();
        // The limit starts at 0, so this proves both that findPid was asked and that it was given
        // a bound of 250 ms.
        EXPECT_EQ(limit.load(), 250);
        EXPECT_EQ(trace.Count(c.bridge), 1u) << c.bridge;
    }
}

// The process the acceptor found on the kernel's socket table chooses the bridge at once: the
// identity cache is not asked. The agent's own connections (this process's) take the accelerated
// path, as its test request must; an exempt application's go direct.
TEST(BridgeTest, ProcessFoundByTheAcceptorChoosesTheBridgeWithoutWaiting) {
    const uint32_t self = static_cast<uint32_t>(::getpid());
    for (const bool exempt : {false, true}) {
        TraceCapture trace;
        RecordingUpstream upstream;
        std::atomic<int> asked{0};
        std::atomic<uint32_t> exemptPid{0};
        auto environment = PlainEnvironment();
        // Returns no pid on purpose: the bridge choice below can then rest only on the pid the
        // acceptor supplied.
        environment.findPid = [&asked](const boost::asio::ip::tcp::endpoint&, std::chrono::milliseconds) {
            ++asked;
            return std::optional<uint32_t>();
        };
        environment.appBypass = [&exemptPid, exempt](uint32_t pid, const boost::asio::ip::tcp::endpoint&) {
            exemptPid = pid;
            return exempt;
        };
        RunningProxy proxy(upstream.server.Endpoint(), environment);
        Exchange(proxy.Port(),
                 {"GET http://127.0.0.1:" + std::to_string(upstream.server.Port()) + "/ HTTP/1.1\r\n\r\n"});
        upstream.First();
        EXPECT_EQ(asked.load(), 0);
        // exemptPid starts at 0, so equality also shows that appBypass was called. In contrast to
        // the previous test, this process's pid without an exemption leads to the accelerated
        // bridge here, because it came from the acceptor.
        EXPECT_EQ(exemptPid.load(), self);
        EXPECT_EQ(trace.Count("Found pid " + std::to_string(self) + " for socket endpoint"), 1u);
        EXPECT_EQ(trace.Count(exempt ? "Creating HttpBridge" : "Creating PlainTcpBridge"), 1u) << exempt;
    }
}

// Direct bridges: the client (this process) is an exempt application.
BridgeEnvironment DirectEnvironment() {
    auto environment = PlainEnvironment();
    // Only this process counts as exempt, so the direct path also depends on the acceptor finding
    // the right pid for the client's socket.
    environment.appBypass = [](uint32_t pid, const boost::asio::ip::tcp::endpoint&) {
        return pid == static_cast<uint32_t>(::getpid());
    };
    return environment;
}

TEST(BridgeTest, DirectHttpRequestsNamePathsAndStayWithTheirOrigin) {
    RecordingUpstream origin;
    // No upstream address is given. The origin can be reached only through the address named in
    // the request itself.
    RunningProxy proxy({}, DirectEnvironment());
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.server.Port());
    // Three pipelined requests: two for the origin and one for another host. The first two lose
    // scheme and authority, Proxy-Connection turns into Connection, and no session header is
    // added. The third, cookie included, must not reach the first origin, and the client still
    // gets the answer to what went before.
    const std::string answer =
        Exchange(proxy.Port(), {"GET " + base +
                                "/a/b?c HTTP/1.1\r\nHost: h\r\nProxy-Connection: keep-alive\r\n\r\n"
                                "GET " +
                                base +
                                "/d HTTP/1.1\r\n\r\n"
                                "GET http://127.0.0.2:9/other HTTP/1.1\r\nCookie: s=1\r\n\r\n"});
    EXPECT_EQ(origin.First(),
              "GET /a/b?c HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\nGET /d HTTP/1.1\r\n\r\n");
    EXPECT_THAT(answer, HasSubstr("200 OK"));
}

TEST(BridgeTest, DirectConnectIsAnsweredHereAndNeverSentToTheOrigin) {
    std::promise<std::string> got;
    ScriptedUpstream origin([&got](int fd) {
        // Speaking before reading anything lets the test check the order: the proxy's own reply to
        // CONNECT has to come before the first tunnel byte.
        SendAll(fd, "origin speaks first");
        got.set_value(RecvToEnd(fd, 5000ms));
    });
    RunningProxy proxy({}, DirectEnvironment());
    Client client(proxy.Port());
    ASSERT_TRUE(client.Send("CONNECT 127.0.0.1:" + std::to_string(origin.Port()) + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(RecvUntil(client.Fd(), "first", 3000ms),
              "HTTP/1.1 200 Connection established\r\n\r\norigin speaks first");
    // Inside the tunnel, even text that looks like another CONNECT is payload. The origin must get
    // it byte for byte, while the CONNECT that opened the tunnel does not appear there.
    ASSERT_TRUE(client.Send("CONNECT x HTTP/1.1\r\n\r\n\x16\x03"));
    ::shutdown(client.Fd(), SHUT_WR);
    auto sent = got.get_future();
    ASSERT_EQ(sent.wait_for(5000ms), std::future_status::ready);
    EXPECT_EQ(sent.get(), std::string("CONNECT x HTTP/1.1\r\n\r\n\x16\x03"));
}

TEST(BridgeTest, DirectConnectWithoutUsablePortEndsTheConnection) {
    // The targets cover a missing port, an IPv6 address without brackets, where the port cannot be
    // told from the address, and a port above 65535. In each case the client gets a close and no
    // reply.
    for (const std::string target : {"127.0.0.1", "::1:443", "127.0.0.1:99999"}) {
        RunningProxy proxy({}, DirectEnvironment());
        Client client(proxy.Port());
        ASSERT_TRUE(client.Send("CONNECT " + target + " HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(client.ClosedWithoutAnswer()) << target;
    }
}

}  // namespace
}  // namespace veyra::proxycomm
