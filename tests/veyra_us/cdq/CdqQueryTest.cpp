// The direction query: its request text, the reading of answers, the go-direct cache, and whole
// exchanges over loopback TCP against a server started by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "FakeTicker.h"
#include "OneShotServer.h"
#include "support/TraceCapture.h"
#include "veyra_us/cdq/CdqProtocol.h"
#include "veyra_us/cdq/CdqQuery.h"
#include "veyra_us/cdq/DirectionCache.h"

namespace veyra::cdq {
namespace {

// Checks the direction query from the inside out: first the request text and the reading of
// answers as plain function calls, then the cache under a fake clock, then complete exchanges with
// a loopback server. An answer yields a verdict and, when its max-age and status allow, a cache
// entry, so many tests check both together. The exchange tests run an io_context until the query
// has no work left and take the verdict from a promise that the query's callback fulfils.
util::IP::IpAddr_t Addr(const char* text) { return util::IP::IpAddr_t(boost::asio::ip::make_address(text)); }

// Stream id 42 is what the expected trace texts name. The port stays 443 whatever tls says, so the
// http or https in the request text can only come from the flag.
CdqQueryState State(const std::string& host, bool tls = false) {
    CdqQueryState state;
    state.streamId = 42;
    state.serverAddress = Addr("203.0.113.5");
    state.serverPort = 443;
    state.host = host;
    state.tls = tls;
    return state;
}

TEST(CdqRequestText, QueryAndReportForms) {
    CdqQueryState http = State("a.example");
    http.path = "/index.html";
    EXPECT_EQ(BuildCdqRequest(http), "GET /index.html HTTP/1.1\r\nHost: a.example\r\nX-Veyra-Direct: http\r\n\r\n");

    CdqQueryState report = State("a.example", true);
    // Setting cached turns the query into a report: the counters 512 and 64 are then added to the
    // direct header as ">512<64". The path was left unset, which gives "/".
    report.cached = true;
    report.counter1 = 512;
    report.counter2 = 64;
    EXPECT_EQ(BuildCdqRequest(report), "GET / HTTP/1.1\r\nHost: a.example\r\nX-Veyra-Direct: https>512<64\r\n\r\n");

    // No host found: the query still goes out, with an empty Host line.
    EXPECT_EQ(BuildCdqRequest(State("")), "GET / HTTP/1.1\r\nHost: \r\nX-Veyra-Direct: http\r\n\r\n");
}

TEST(CdqMaxAge, HeaderRules) {
    // The header name must match in case and have exactly one space after its colon, otherwise the
    // age is 0. Spaces after "max-age=" are skipped and reading stops at the first non-digit, so "
    // 77xyz" gives 77. A missing line end is accepted, a negative age is passed on as it is, and a
    // header after the blank line is not seen.
    const struct {
        const char* response;
        int maxAge;
    } cases[] = {
        {"HTTP/1.1 204 No Content\r\nCache-Control: max-age=300\r\n\r\n", 300},
        {"HTTP/1.1 204 No Content\r\nCache-Control: max-age=  77xyz\r\n\r\n", 77},
        {"HTTP/1.1 204 No Content\r\nCache-Control: max-age=300", 300},
        {"HTTP/1.1 204 No Content\r\ncache-control: max-age=300\r\n\r\n", 0},
        {"HTTP/1.1 204 No Content\r\nCache-Control:  max-age=300\r\n\r\n", 0},
        {"HTTP/1.1 204 No Content\r\nCache-Control: max-age=0\r\n\r\n", 0},
        {"HTTP/1.1 204 No Content\r\nCache-Control: max-age=-5\r\n\r\n", -5},
        {"HTTP/1.1 204 No Content\r\n\r\nCache-Control: max-age=300\r\n", 0},
        {"HTTP/1.1 204 No Content\r\n\r\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(GetMaxAge(c.response), c.maxAge) << c.response;
}

TEST(CdqResponse, VerdictsAndEntries) {
    const struct {
        const char* response;
        CdqVerdict verdict;
        // The expected lookup result: true for a direct entry, false for a cloud entry, nullopt
        // when nothing may be stored. Only 204 and 205 with a positive max-age store something; a
        // 200 with max-age=60 gives the cloud verdict but no entry.
        std::optional<bool> entry;
        const char* trace;
    } cases[] = {
        {"HTTP/1.1 204 No Content\r\nCache-Control: max-age=300\r\n\r\n", CdqVerdict::eDirect, true,
         "Inserting ViDodado Cache Entry for a.example, TTL 300 seconds, 1 entries in chache"},
        {"HTTP/1.1 204 No Content\r\n\r\n", CdqVerdict::eDirect, std::nullopt, "\"Go Direct\" response for stream 42"},
        {"HTTP/1.1 205 Reset Content\r\n\r\n", CdqVerdict::eCloud, std::nullopt, "\"Go Cloud\" response for stream 42"},
        {"HTTP/1.1 205 Reset Content\r\nCache-Control: max-age=60\r\n\r\n", CdqVerdict::eCloud, false,
         "Inserting GoCloud Cache Entry for a.example, TTL 60 seconds, 1 entries in chache"},
        {"HTTP/1.1 204 No Content\r\nCache-Control: max-age=-1\r\n\r\n", CdqVerdict::eDirect, std::nullopt, ""},
        {"HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n\r\n", CdqVerdict::eCloud, std::nullopt,
         "Cloud policy not recognizing X-Veyra-Direct header"},
        {"HTTP/1.1 2040 Odd\r\n\r\n", CdqVerdict::eCloud, std::nullopt,
         "Cloud policy not recognizing X-Veyra-Direct header"},
        {"HTTP/1.1 200 OK\r\nX: 204 \r\n\r\n", CdqVerdict::eCloud, std::nullopt, ""},
        {"", CdqVerdict::eCloud, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Traces and cache are new for each case, so the "1 entries" in the expected texts and the
        // count of one hold whatever ran before.
        test::TraceCapture traces;
        DirectionCache cache(std::make_shared<test::FakeTicker>());
        CdqQueryState state = State("a.example");
        EXPECT_EQ(HandleCdqResponse(state, c.response, cache), c.verdict) << c.response;
        EXPECT_EQ(cache.Lookup("a.example", state.serverAddress), c.entry) << c.response;
        // An empty trace text means the case makes no claim about traces.
        if (*c.trace) {
            EXPECT_EQ(traces.Count(c.trace), 1u) << c.trace;
        }
    }
}

TEST(CdqResponse, ReportAnswers) {
    auto ticker = std::make_shared<test::FakeTicker>();
    DirectionCache cache(ticker);
    const auto server = Addr("203.0.113.5");
    ASSERT_TRUE(cache.Insert("a.example", server, 300, true));

    // Report of a stream whose direct verdict came from the cache, answered 205 max-age 60: the
    // direct entry is replaced by a cloud entry and the stream's verdict counts as live.
    CdqQueryState fromCache = State("a.example");
    fromCache.cached = true;
    // This flag, together with cached, is what lets the 205 below replace the entry; the later
    // report with cached alone leaves its entry in place.
    fromCache.cachedDirect = true;
    EXPECT_EQ(HandleCdqResponse(fromCache, "HTTP/1.1 205 X\r\nCache-Control: max-age=60\r\n\r\n", cache),
              CdqVerdict::eCloud);
    EXPECT_FALSE(fromCache.cached);
    // Comparing the optional with false demands a stored cloud entry; an empty optional would not
    // be equal to false.
    EXPECT_EQ(cache.Lookup("a.example", server), false);
    // One second past the new entry's 60, which also shows that the replaced entry's 300 seconds
    // no longer count.
    ticker->AdvanceSeconds(61);
    EXPECT_EQ(cache.Lookup("a.example", server), std::nullopt);

    // A report of a stream whose verdict came from a live query changes nothing.
    ASSERT_TRUE(cache.Insert("b.example", server, 300, true));
    CdqQueryState live = State("b.example");
    live.cached = true;
    EXPECT_EQ(HandleCdqResponse(live, "HTTP/1.1 205 X\r\nCache-Control: max-age=60\r\n\r\n", cache),
              CdqVerdict::eCloud);
    // The verdict is still cloud, but cached stays set and the direct entry survives, unlike in
    // the case above.
    EXPECT_TRUE(live.cached);
    EXPECT_EQ(cache.Lookup("b.example", server), true);
    // A 204 to a report does not touch the cache.
    CdqQueryState direct = State("c.example");
    direct.cached = true;
    EXPECT_EQ(HandleCdqResponse(direct, "HTTP/1.1 204 X\r\nCache-Control: max-age=60\r\n\r\n", cache),
              CdqVerdict::eDirect);
    EXPECT_EQ(cache.Lookup("c.example", server), std::nullopt);
}

TEST(DirectionCacheTest, ExpiryAndInsertion) {
    auto ticker = std::make_shared<test::FakeTicker>();
    DirectionCache cache(ticker);
    const auto server = Addr("203.0.113.5");
    ASSERT_TRUE(cache.Insert("a.example", server, 300, true));
    EXPECT_FALSE(cache.Insert("a.example", server, 10, false)) << "an unexpired entry stays";
    ticker->AdvanceSeconds(299);
    EXPECT_EQ(cache.Lookup("a.example", server), true);
    // The lifetime excludes its last second: an entry of 300 seconds is found at 299 and gone at
    // 300, and then no longer counts in the size.
    ticker->AdvanceSeconds(1);
    EXPECT_EQ(cache.Lookup("a.example", server), std::nullopt);
    EXPECT_EQ(cache.Size(), 0u);
    ASSERT_TRUE(cache.Insert("a.example", server, 5, true));
    // No lookup comes between the expiry and the next insertion, so the insertion itself has to
    // get past the stale entry.
    ticker->AdvanceSeconds(6);
    EXPECT_TRUE(cache.Insert("a.example", server, 5, false)) << "an expired entry does not block";
    EXPECT_EQ(cache.Lookup("a.example", server), false);
    // An empty host and a lifetime of zero are both refused, so neither can become an entry.
    EXPECT_FALSE(cache.Insert("", server, 5, true));
    EXPECT_FALSE(cache.Insert("x.example", server, 0, true));
}

TEST(DirectionCacheTest, KeyedByHostAndServerAddress) {
    DirectionCache cache(std::make_shared<test::FakeTicker>());
    ASSERT_TRUE(cache.Insert("bank.example", Addr("203.0.113.5"), 300, true));
    // A client that names bank.example in its SNI while connecting elsewhere gets no cached answer.
    EXPECT_EQ(cache.Lookup("bank.example", Addr("198.51.100.9")), std::nullopt);
    EXPECT_EQ(cache.Lookup("bank.example", Addr("2001:db8::5")), std::nullopt);
    EXPECT_EQ(cache.Lookup("bank.example", Addr("203.0.113.5")), true);
}

TEST(DirectionCacheTest, BoundedWithExpiredAndSoonestEntriesGoingFirst) {
    auto ticker = std::make_shared<test::FakeTicker>();
    // With room for three entries, the fourth insertion has to push one out. Nothing has expired
    // yet, so the entry with the least time left goes, which is short.example with 10 seconds.
    DirectionCache cache(ticker, 3);
    const auto server = Addr("203.0.113.5");
    ASSERT_TRUE(cache.Insert("short.example", server, 10, true));
    ASSERT_TRUE(cache.Insert("long.example", server, 1000, true));
    ASSERT_TRUE(cache.Insert("mid.example", server, 500, true));
    ASSERT_TRUE(cache.Insert("new.example", server, 700, true));
    EXPECT_EQ(cache.Size(), 3u);
    EXPECT_EQ(cache.Lookup("short.example", server), std::nullopt);
    EXPECT_EQ(cache.Lookup("long.example", server), true);
    // These lifetimes run from 100 to 199 seconds, all below the 1000 of long.example, so it is
    // never the soonest to expire and outlasts a hundred insertions.
    for (int i = 0; i < 100; ++i) cache.Insert("h" + std::to_string(i) + ".example", server, 100 + i, true);
    EXPECT_EQ(cache.Size(), 3u);
    EXPECT_EQ(cache.Lookup("long.example", server), true);
}

// Holds what one query needs. The query refers to io, cache and lock, so it is declared last and
// its reference is dropped before they are destroyed. An instance serves one query only, because
// the promise can be fulfilled just once.
struct Exchange {
    boost::asio::io_context io;
    std::mutex lock;
    DirectionCache cache{std::make_shared<test::FakeTicker>()};
    std::promise<CdqVerdict> verdict;
    std::shared_ptr<CdqQuery> query;

    void Start(const std::string& host, bool tls, uint16_t port) {
        auto state = std::make_shared<CdqQueryState>(State(host, tls));
        // Replaces the address from State, so entries made by an exchange are looked up under
        // 127.0.0.1.
        state->serverAddress = Addr("127.0.0.1");
        query = std::make_shared<CdqQuery>(io, state, cache, lock, [this](CdqQuery& q, CdqVerdict v) {
            // Closing comes before the promise is set, so whoever receives the verdict finds the
            // query already closed.
            q.Close();
            verdict.set_value(v);
        });
        // Open returns an error code, so false means success.
        ASSERT_FALSE(query->Open(false));
        query->Start(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    }
};

TEST(CdqExchange, AnswersFromARealServer) {
    // In the last case the first two lines take 25 + 68 = 93 bytes, so the first 100 bytes end
    // inside the name "Cache-Control" and no age can be read.
    const struct {
        const char* answer;
        CdqVerdict verdict;
        std::optional<bool> entry;
    } cases[] = {
        {"HTTP/1.1 204 No Content\r\nCache-Control: max-age=300\r\n\r\n", CdqVerdict::eDirect, true},
        {"HTTP/1.1 205 Reset Content\r\nCache-Control: max-age=60\r\nContent-Length: 0\r\n\r\n", CdqVerdict::eCloud,
         false},
        {"HTTP/1.1 205 Reset Content\r\n\r\n", CdqVerdict::eCloud, std::nullopt},
        // The header lies beyond the first 100 bytes: verdict taken, no entry.
        {"HTTP/1.1 204 No Content\r\nServer: a-rather-long-server-name-that-fills-the-receive-buffer-up\r\n"
         "Cache-Control: max-age=300\r\n\r\n",
         CdqVerdict::eDirect, std::nullopt},
    };
    for (const auto& c : cases) {
        test::OneShotServer server(test::OneShotServer::Mode::eAnswer, c.answer);
        auto request = server.Request();
        Exchange exchange;
        exchange.Start("a.example", true, server.Port());
        exchange.io.run();
        EXPECT_EQ(request.get(), "GET / HTTP/1.1\r\nHost: a.example\r\nX-Veyra-Direct: https\r\n\r\n");
        auto verdict = exchange.verdict.get_future();
        // The run has ended, so the verdict must be there already; a zero wait makes a missing one
        // fail here instead of blocking in get().
        ASSERT_EQ(verdict.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(verdict.get(), c.verdict) << c.answer;
        EXPECT_EQ(exchange.cache.Lookup("a.example", Addr("127.0.0.1")), c.entry) << c.answer;
        EXPECT_FALSE(exchange.query->IsOpen());
    }
}

TEST(CdqExchange, TheSocketIsPreparedBeforeItBindsAndARefusalIsAFailedOpen) {
    boost::asio::io_context io;
    std::mutex lock;
    DirectionCache cache{std::make_shared<test::FakeTicker>()};
    auto state = std::make_shared<CdqQueryState>(State("a.example", false));
    // No callback is needed, since neither query in this test is started.
    CdqQuery prepared(io, state, cache, lock, nullptr);
    int seen = -1;
    // The hook gets the native socket during Open, and an empty error code lets the opening go on.
    ASSERT_FALSE(prepared.Open(false, [&](int socket) {
        seen = socket;
        return boost::system::error_code();
    }));
    EXPECT_GE(seen, 0);
    EXPECT_TRUE(prepared.IsOpen());
    // A socket that cannot be bound to the tunnel interface starts no query.
    CdqQuery refused(io, state, cache, lock, nullptr);
    const auto down = boost::system::errc::make_error_code(boost::system::errc::network_down);
    // The hook's error comes back from Open unchanged, and the query is left closed.
    EXPECT_EQ(refused.Open(false, [&](int) { return down; }), down);
    EXPECT_FALSE(refused.IsOpen());
}

TEST(CdqExchange, ServerClosingEarlyGivesCloud) {
    test::TraceCapture traces;
    test::OneShotServer server(test::OneShotServer::Mode::eCloseEarly, "");
    Exchange exchange;
    exchange.Start("a.example", false, server.Port());
    exchange.io.run();
    EXPECT_EQ(exchange.verdict.get_future().get(), CdqVerdict::eCloud);
    EXPECT_EQ(traces.Count("CDQ receive failed for stream 42"), 1u);
    EXPECT_EQ(exchange.cache.Size(), 0u);
}

TEST(CdqExchange, HangingServerGivesNoVerdictUntilTheQueryIsClosed) {
    test::TraceCapture traces;
    test::OneShotServer server(test::OneShotServer::Mode::eHang, "");
    auto request = server.Request();
    Exchange exchange;
    exchange.Start("a.example", false, server.Port());
    // The receive stays pending, so run() would not return on the test's thread and needs one of
    // its own.
    std::thread ioThread([&] { exchange.io.run(); });
    // Waiting for the request text ensures that the query has connected and sent before the
    // silence is measured.
    ASSERT_FALSE(request.get().empty());
    auto verdict = exchange.verdict.get_future();
    EXPECT_EQ(verdict.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The stream's response timer closes the query; the pending receive then fails.
    boost::asio::post(exchange.io, [&] {
        std::lock_guard lock(exchange.lock);
        exchange.query->Close();
    });
    EXPECT_EQ(verdict.get(), CdqVerdict::eCloud);
    // The join must come before exchange goes out of scope, because the thread uses its
    // io_context.
    ioThread.join();
    EXPECT_EQ(traces.Count("CDQ receive failed for stream 42"), 1u);
}

TEST(CdqExchange, RefusedConnectionAndOversizeRequestGiveCloud) {
    test::TraceCapture traces;
    uint16_t closedPort = 0;
    {
        // Finds a port on which nothing listens: the probe picks one, the reach exchange connects
        // to it, and the end of the block takes the probe down.
        test::OneShotServer probe(test::OneShotServer::Mode::eCloseEarly, "");
        closedPort = probe.Port();
        Exchange reach;
        reach.Start("", false, closedPort);
        reach.io.run();
    }
    Exchange refused;
    refused.Start("a.example", false, closedPort);
    refused.io.run();
    EXPECT_EQ(refused.verdict.get_future().get(), CdqVerdict::eCloud);
    // The capture also covers the reach exchange, so a count of one shows that only the second
    // connection was refused.
    EXPECT_EQ(traces.Count("CDQ connect failed for stream 42"), 1u);

    test::OneShotServer server(test::OneShotServer::Mode::eCloseEarly, "");
    Exchange big;
    // The request would be 22 bytes up to the host, 1990 for the host and 26 after it, 2038 in
    // all, which the transmit buffer cannot hold.
    big.Start(std::string(1990, 'a'), false, server.Port());
    big.io.run();
    EXPECT_EQ(big.verdict.get_future().get(), CdqVerdict::eCloud);
    EXPECT_EQ(traces.Count("CDQ request too big for xmit buffer"), 1u);
}

}  // namespace
}  // namespace veyra::cdq
