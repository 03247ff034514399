// The HTTP message framing of the bridges: which bytes are head lines, fed in every split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veyra_us/proxy-comm_dsk/HttpStreamScanner.h"

namespace veyra::proxycomm {
namespace {

// Marks every head's start with '<' and end with '>' around the blank line; other bytes as they are.
class Marker final : public HttpScanVisitor {
public:
    // The scanner reports offsets, not text, so the base must be the very buffer handed to Scan.
    // That is why each scan below gets a Marker of its own.
    explicit Marker(const char* base) : m_base(base) {}
    void OnStartLine(const HttpLine& line) override { out += "<" + Text(line); }
    void OnHeaderLine(const HttpLine& line, std::string_view, std::string_view) override { out += Text(line); }
    void OnHeadEnd(const HttpLine& line) override { out += Text(line) + ">"; }
    void OnBytes(uint32_t offset, uint32_t length) override { out.append(m_base + offset, length); }
    std::string out;
    const char* m_base;

private:
    std::string Text(const HttpLine& line) const { return std::string(m_base + line.offset, line.length); }
};

// Feeds the stream split at every position into two scans (the rest re-offered) and checks that
// each split gives the same marks.
std::string Marks(HttpStreamScanner::Side side, const std::string& stream,
                  std::shared_ptr<PendingRequests> pending = nullptr) {
    std::string expected;
    // Both ends are included: split 0 leaves the first scan without any bytes, and the last split
    // leaves the second scan only what the first did not take.
    for (size_t split = 0; split <= stream.size(); ++split) {
        // Every split starts from its own copy of the requests, so whatever one scanner takes from
        // the list is still there for the next.
        auto ownPending = pending ? std::make_shared<PendingRequests>(*pending) : nullptr;
        HttpStreamScanner scanner(side, ownPending);
        std::string out;
        std::string held = stream.substr(0, split);
        Marker first(held.data());
        // Scan returns how many bytes it has dealt with. An unfinished line at the end may stay
        // untaken and has to be offered again together with the bytes that follow it.
        const uint32_t taken = scanner.Scan(held.data(), static_cast<uint32_t>(held.size()), first);
        out += first.out;
        // The second buffer begins with the untaken bytes. For a split after "GET / HT" with
        // nothing taken, it holds the complete request again, while the scanner keeps its state
        // from the first call.
        std::string rest = held.substr(taken) + stream.substr(split);
        Marker second(rest.data());
        const uint32_t taken2 = scanner.Scan(rest.data(), static_cast<uint32_t>(rest.size()), second);
        // Bytes that even the second scan leaves are added unmarked, so the result always covers
        // the whole stream and lost bytes show up as a difference.
        out += second.out + rest.substr(taken2);
        // Split 0 passes the whole stream in one piece, and its marks are the measure for all
        // other splits.
        if (split == 0) expected = out;
        EXPECT_EQ(out, expected) << "split at " << split;
    }
    return expected;
}

TEST(HttpStreamScannerTest, RequestHeadsAreFoundAndBodiesPassedOver) {
    struct Case {
        std::string stream;
        std::string marked;
    };
    // The bodies contain blank lines on purpose, since a scan that only looks for those would find
    // heads inside them. With Content-Length 6 the body is two line ends (4 bytes) plus "xx", and
    // the next byte starts a new head. After CONNECT or Upgrade the stream may no longer be HTTP,
    // so a later GET is plain data. The folded header line stops the framing inside the head,
    // which is why that case has no closing mark.
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nA: b\r\n\r\n", "<GET / HTTP/1.1\r\nA: b\r\n\r\n>"},
        {"POST /p HTTP/1.1\r\nContent-Length: 6\r\n\r\n\r\n\r\nxxGET / HTTP/1.0\r\n\r\n",
         "<POST /p HTTP/1.1\r\nContent-Length: 6\r\n\r\n>\r\n\r\nxx<GET / HTTP/1.0\r\n\r\n>"},
        {"PUT / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\n\r\n\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         "<PUT / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n>3\r\n\r\n\r\n0\r\n\r\n<GET / HTTP/1.1\r\n\r\n>"},
        {"CONNECT h:443 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         "<CONNECT h:443 HTTP/1.1\r\n\r\n>GET / HTTP/1.1\r\n\r\n"},
        {"GET / HTTP/1.1\r\nUpgrade: h2c\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         "<GET / HTTP/1.1\r\nUpgrade: h2c\r\n\r\n>GET / HTTP/1.1\r\n\r\n"},
        // Framing that cannot be trusted ends the framing: nothing behind it is a head.
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         "<POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n>GET / HTTP/1.1\r\n\r\n"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         "<POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n>GET / HTTP/1.1\r\n\r\n"},
        {"GET / HTTP/1.1\r\n folded\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         "<GET / HTTP/1.1\r\n folded\r\n\r\nGET / HTTP/1.1\r\n\r\n"},
        {"\x16\x03\x01\r\n\r\nGET / HTTP/1.1\r\n\r\n", "\x16\x03\x01\r\n\r\nGET / HTTP/1.1\r\n\r\n"},
        {"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         "<PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n>zz\r\n\r\nGET / HTTP/1.1\r\n\r\n"},
        {"\r\nGET / HTTP/1.1\r\n\r\n", "\r\n<GET / HTTP/1.1\r\n\r\n>"},
    };
    for (const auto& c : cases) EXPECT_EQ(Marks(HttpStreamScanner::Side::eRequest, c.stream), c.marked) << c.stream;
}

TEST(HttpStreamScannerTest, ResponsesFollowTheirRequests) {
    struct Case {
        // The kinds are in the order the requests were sent. A response cannot be framed without
        // them, because the same head has a body or none depending on its request.
        std::vector<PendingRequests::Kind> requests;
        std::string stream;
        std::string marked;
    };
    // The answer to HEAD announces 5 bytes but carries none, so the next head follows directly.
    // 100 is an interim answer and leaves its request waiting for the 204. A 200 to CONNECT opens
    // a tunnel and ends the framing, while a 407 does not. The HTTP/1.0 answer without a length
    // has a body that lasts until the connection closes, so what looks like a second head belongs
    // to it.
    const std::vector<Case> cases = {
        {{PendingRequests::eHead, PendingRequests::eOrdinary},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab",
         "<HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n><HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n>ab"},
        {{PendingRequests::eOrdinary},
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
         "<HTTP/1.1 100 Continue\r\n\r\n><HTTP/1.1 204 No Content\r\n\r\n>"},
        {{PendingRequests::eConnect},
         "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
         "<HTTP/1.1 200 Connection established\r\n\r\n>HTTP/1.1 200 OK\r\n\r\n"},
        {{PendingRequests::eConnect, PendingRequests::eOrdinary},
         "HTTP/1.1 407 Auth\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         "<HTTP/1.1 407 Auth\r\nContent-Length: 0\r\n\r\n><HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n>"},
        {{PendingRequests::eOrdinary},
         "HTTP/1.0 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
         "<HTTP/1.0 200 OK\r\n\r\n>HTTP/1.1 200 OK\r\n\r\n"},
        {{},
         "HTTP/1.1 101 Switching\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
         "<HTTP/1.1 101 Switching\r\n\r\n>HTTP/1.1 200 OK\r\n\r\n"},
    };
    for (const auto& c : cases) {
        auto pending = std::make_shared<PendingRequests>();
        // The list is filled directly, in place of a request scanner that would record the kinds
        // as requests pass.
        pending->kinds.assign(c.requests.begin(), c.requests.end());
        EXPECT_EQ(Marks(HttpStreamScanner::Side::eResponse, c.stream, pending), c.marked) << c.stream;
    }
}

}  // namespace
}  // namespace veyra::proxycomm
