// The request buffer: what it tells about a client's first request, and how it keeps the bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/TraceCapture.h"
#include "veyra_us/proxy-comm_dsk/NetBuf.h"

namespace veyra::proxycomm {
namespace {

using util::HttpMethod;

// Fills the buffer as the acceptor does: into the free space, then counted.
void Feed(NetBuf& buffer, const std::string& bytes) {
    // The free space starts behind the bytes already counted, so several calls build up one
    // request piece by piece, as separate reads from a socket would.
    auto [free, room] = buffer.GetFreeSpace();
    ASSERT_LE(bytes.size(), room);
    std::memcpy(free, bytes.data(), bytes.size());
    buffer.AddLengthAndZeroTerminate(static_cast<uint32_t>(bytes.size()));
}

struct RequestCase {
    std::string content;
    // Three answers are possible: true, false, and empty while the bytes so far do not allow a
    // decision, for instance because the first line has not ended.
    std::optional<bool> http;
    HttpMethod method;
    bool connect;
    bool pac;
    bool complete;
};

TEST(NetBufTest, ClassifiesFirstRequests) {
    // The length is given because the record contains NUL bytes, at which a plain C string would
    // end.
    const std::string tlsHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x00\x00\x00", 14);
    // GET is also the method reported where none was recognised, so that column means little
    // unless http is true. Methods are matched in any case ("post"), but the version is not
    // ("http/1.1" is refused). A PAC request needs GET in capitals, while its path may be in any
    // case and carry a query; HEAD, another folder or a longer file name do not count. A complete
    // head says nothing about validity: the FOO request has one too.
    const RequestCase cases[] = {
        {"GET / HTTP/1.1\r\n", true, HttpMethod::GET, false, false, false},
        {"GET / HTTP/1.1", std::nullopt, HttpMethod::GET, false, false, false},
        {tlsHello, std::nullopt, HttpMethod::GET, false, false, false},
        {"get / http/1.1\r\n", false, HttpMethod::GET, false, false, false},
        {"FOO / HTTP/1.1\r\n\r\n", false, HttpMethod::GET, false, false, true},
        {"CONNECT host:443 HTTP/1.1\r\n\r\n", true, HttpMethod::CONNECT, true, false, true},
        {"post /x HTTP/1.0\r\nHost: a\r\n\r\n", true, HttpMethod::POST, false, false, true},
        {"GET /PROXY/x/VEYRA-PROXY.PAC HTTP/1.1\r\n\r\n", true, HttpMethod::GET, false, true, true},
        {"GET /proxy/x/veyra-proxy.pac?t=1 HTTP/1.1\r\n\r\n", true, HttpMethod::GET, false, true, true},
        {"HEAD /proxy/x/veyra-proxy.pac HTTP/1.1\r\n\r\n", true, HttpMethod::HEAD, false, false, true},
        {"get /proxy/x/veyra-proxy.pac HTTP/1.1\r\n\r\n", true, HttpMethod::GET, false, false, true},
        {"GET /other/veyra-proxy.pac HTTP/1.1\r\n\r\n", true, HttpMethod::GET, false, false, true},
        {"GET /proxy/x/veyra-proxy.pac.js HTTP/1.1\r\n\r\n", true, HttpMethod::GET, false, false, true},
        // With two tokens on the first line the version comes from the next line.
        {"GET /\r\nHTTP/1.1\r\n\r\n", true, HttpMethod::GET, false, false, true},
    };
    // Each case gets a fresh buffer, because the answer about the request is remembered by the
    // buffer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        NetBuf buffer;
        Feed(buffer, c.content);
        EXPECT_EQ(buffer.IsHttpRequest(), c.http);
        EXPECT_EQ(buffer.Method(), c.method);
        EXPECT_EQ(buffer.IsConnectRequest(), c.connect);
        EXPECT_EQ(buffer.IsPacRequest(), c.pac);
        EXPECT_EQ(buffer.HasCompleteHeader(), c.complete);
    }
}

TEST(NetBufTest, AnswerIsCachedAndUnknownMethodsFailWithTheirText) {
    try {
        // An unknown name must throw, and the message must quote the text as it was given;
        // reaching the next line fails the test.
        NetBuf::StringToHttpMethod("FOO");
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Could not convert 'FOO' to HttpMethod");
    }
    EXPECT_EQ(NetBuf::StringToHttpMethod("pAtCh"), HttpMethod::PATCH);

    NetBuf buffer;
    Feed(buffer, "FOO / HTTP/1.1\r\n");
    EXPECT_EQ(buffer.IsHttpRequest(), false);
    Feed(buffer, "GET / HTTP/1.1\r\n");
    EXPECT_EQ(buffer.IsHttpRequest(), false);  // from the cache
    // Reset brings the counted length back to 0, so the next bytes are stored from the start
    // again.
    buffer.Reset();
    EXPECT_EQ(buffer.GetData().second, 0u);
}

TEST(NetBufTest, HeaderAndWhatFollowsIt) {
    NetBuf buffer;
    Feed(buffer, "CONNECT host:443 HTTP/1.1\r\n");
    EXPECT_FALSE(buffer.HasCompleteHeader());
    // The blank line arrives in two pieces here: the first addition ends with one line end, and
    // only the second completes the sequence that closes the head.
    Feed(buffer, "\r\n");
    ASSERT_TRUE(buffer.HasCompleteHeader());
    // The header stops before the line end of its last line, and the part after it begins with
    // exactly those bytes. Together the two cover the buffer without a gap: 25 bytes of header,
    // then the 4 of the closing sequence.
    const auto [header, headerLength] = buffer.GetHeader();
    EXPECT_EQ(std::string(header, headerLength), "CONNECT host:443 HTTP/1.1");
    const auto [after, afterLength] = buffer.GetAfterHeader();
    EXPECT_EQ(std::string(after, afterLength), "\r\n\r\n");
}

TEST(NetBufTest, OverlongAdditionsAreClampedAndTerminated) {
    veyra::test::TraceCapture trace;
    NetBuf buffer;
    Feed(buffer, std::string(8150, 'a'));
    // Only the count is raised here, no bytes are copied. 8150 + 100 would pass the capacity, so
    // the length stops there and the terminator is written at index kCapacity, which means the
    // storage needs one byte more than the capacity.
    buffer.AddLengthAndZeroTerminate(100);
    EXPECT_EQ(buffer.GetData().second, NetBuf::kCapacity);
    EXPECT_EQ(buffer.GetData().first[NetBuf::kCapacity], '\0');
    EXPECT_EQ(buffer.GetFreeSpace().second, 0u);
    EXPECT_EQ(trace.Count("Buffer overflow"), 1u);

    NetBuf other;
    // An addition that is too large for an empty buffer is cut in the same way as one that
    // overflows a filled buffer.
    other.AddLengthAndZeroTerminate(9000);
    EXPECT_EQ(other.GetData().second, NetBuf::kCapacity);

    const std::string big(9000, 'b');
    // Load takes 9000 bytes, more than fits, and must limit the copy itself and not just the
    // count.
    other.Load(big.data(), static_cast<uint32_t>(big.size()));
    EXPECT_EQ(other.GetData().second, NetBuf::kCapacity);
    // One message for each of the three cuts: the addition of 100, the addition of 9000 and the
    // load.
    EXPECT_EQ(trace.Count("Buffer overflow"), 3u);
}

// Binary bytes behind a NUL (a request body, the start of a TLS record) reach the bridge as they
// were sent.
TEST(NetBufTest, LoadCopiesByLength) {
    std::string bytes("0123456789", 10);
    // The explicit length keeps the NUL bytes in the string. A copy that relied on a terminator
    // would stop after the ten digits.
    bytes += std::string("\0\x01\xff\x00 body\r\n\r\n", 12);
    NetBuf buffer;
    buffer.Load(bytes.data(), static_cast<uint32_t>(bytes.size()));
    const auto [data, length] = buffer.GetData();
    ASSERT_EQ(length, bytes.size());
    EXPECT_EQ(std::string(data, length), bytes);
    // The terminator lies behind the counted bytes and is not part of the length, so text
    // functions can read the buffer while binary content keeps its exact size.
    EXPECT_EQ(data[length], '\0');

    // Reloading shorter content leaves nothing of the earlier content in the counted bytes.
    buffer.Load("GET / HTTP/1.1\r\n\r\n", 18);
    // The new content has 18 bytes and is shorter than the earlier one, so this holds only if Load
    // replaces the content and sets the length anew instead of appending.
    EXPECT_EQ(std::string(buffer.GetData().first, buffer.GetData().second), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(buffer.IsHttpRequest(), true);
}

}  // namespace
}  // namespace veyra::proxycomm
