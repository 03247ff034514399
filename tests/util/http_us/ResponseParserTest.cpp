/*
 * Checks the HTTP response parser on strings in memory, with no socket involved. One part reads
 * status lines from a stream; the other feeds body bytes to a BodyDecoder and compares the decoded
 * text, the error and the completion state. A decoder keeps its state between Feed calls, so each
 * case builds a new one from the headers, the status, a flag for an answer without body and a byte
 * limit.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "util/http_us/HttpResponseParser.h"

namespace veyra::util::http {
namespace {

namespace errc = boost::system::errc;

// A missing reason phrase is accepted, while another protocol name, a non-numeric status or empty
// input is refused and leaves status at 0. 70000 does not fit uint16_t and must fail rather than
// wrap to 4464.
TEST(ReadHttpStatusLineTest, Cases) {
    const struct {
        const char* text;
        bool ok;
        uint16_t status;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nA: b\r\n", true, 200}, {"HTTP/1.0 404\r\n", true, 404},      {"ICY 200 OK\r\n", false, 0},
        {"HTTP/1.1 abc\r\nX: 1\r\n", false, 0},     {"HTTP/1.1 70000 Big\r\n", false, 0}, {"", false, 0}};
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        uint16_t status = 0;
        EXPECT_EQ(ReadHttpStatusLine(in, status), c.ok) << c.text;
        EXPECT_EQ(status, c.status) << c.text;
    }
    std::istringstream in("HTTP/1.1 200 OK\r\nA: b\r\n");
    uint16_t status = 0;
    ASSERT_TRUE(ReadHttpStatusLine(in, status));
    std::string rest;
    std::getline(in, rest);
    EXPECT_EQ(rest, "A: b\r");  // the status line is consumed whole, nothing more
}

// Feeds the wire text as a socket might deliver it, in pieces of the given size, and stops at the
// first error. The last piece may be shorter, as substr clamps it. piece must be above 0, or the
// loop would not advance.
std::string DecodeInPieces(BodyDecoder& decoder, const std::string& wire, size_t piece,
                           boost::system::error_code& error) {
    std::string out;
    for (size_t i = 0; i < wire.size() && !error; i += piece) {
        size_t decoded = 0;
        error = decoder.Feed(std::string_view(wire).substr(i, piece), &out, decoded);
    }
    return out;
}

TEST(BodyDecoderTest, ChunkedInAnySplit) {
    // Sizes are hexadecimal: 5 bytes "hello", then A = 10 bytes ", world!!!". The extension and
    // the trailer line add nothing to the body, and what follows the final empty line is ignored.
    const std::string wire = "5;x=y\r\nhello\r\nA\r\n, world!!!\r\n0\r\nT: 1\r\n\r\ntrailing garbage";
    // Size 1 splits every CRLF and size line; 100 exceeds the 56 wire bytes, so all of it arrives
    // in one call.
    for (size_t piece : {1, 2, 3, 7, 100}) {
        BodyDecoder decoder({{"Transfer-Encoding", "gzip, Chunked"}}, 200, false, 1000);
        boost::system::error_code error;
        EXPECT_EQ(DecodeInPieces(decoder, wire, piece, error), "hello, world!!!") << piece;
        EXPECT_FALSE(error);
        EXPECT_TRUE(decoder.Complete());
    }
}

// Sizes are checked before data arrives: chunk size 65 is hexadecimal for 101, over the limit of
// 100. The size of eighteen f digits overflows 64 bits and is a protocol error. Bytes beyond a
// Content-Length are ignored, and 204 and 304 have no body whatever their headers say.
TEST(BodyDecoderTest, FramingErrorsAndLimits) {
    const struct {
        HeaderMap headers;
        uint16_t status;
        std::string wire;
        size_t limit;
        boost::system::error_code error;
        bool complete;
    } cases[] = {
        {{{"Transfer-Encoding", "chunked"}}, 200, "g\r\n", 100, errc::make_error_code(errc::protocol_error), false},
        {{{"Transfer-Encoding", "chunked"}}, 200, "3\r\nabcX", 100, errc::make_error_code(errc::protocol_error), false},
        {{{"Transfer-Encoding", "chunked"}},
         200,
         "ffffffffffffffffff\r\n",
         100,
         errc::make_error_code(errc::protocol_error),
         false},
        {{{"Transfer-Encoding", "chunked"}}, 200, "65\r\n", 100, errc::make_error_code(errc::message_size), false},
        {{{"Content-Length", "5"}}, 200, "abcdefgh", 100, {}, true},
        {{{"Content-Length", "500"}}, 200, "abc", 100, errc::make_error_code(errc::message_size), false},
        {{{"Content-Length", "-1"}}, 200, "abc", 100, errc::make_error_code(errc::protocol_error), false},
        {{}, 200, std::string(101, 'x'), 100, errc::make_error_code(errc::message_size), false},
        // Chunk extensions and trailer lines are not body bytes, but they count against the limit.
        {{{"Transfer-Encoding", "chunked"}},
         200,
         "1;" + std::string(200, 'e') + "\r\nx\r\n0\r\n\r\n",
         100,
         errc::make_error_code(errc::message_size),
         false},
        {{{"Transfer-Encoding", "chunked"}},
         200,
         "1\r\nx\r\n0\r\n" +
             [] {
                 std::string lines;
                 // Each line is 11 + 20 + 2 = 33 bytes, so ten make 330 against a limit of 100,
                 // though the body is one byte.
                 for (int i = 0; i < 10; ++i) lines += "X-Trailer: " + std::string(20, 't') + "\r\n";
                 return lines;
             }() +
             "\r\n",
         100,
         errc::make_error_code(errc::message_size),
         false},
        {{{"Transfer-Encoding", "chunked"}}, 200, "1;e=1\r\nx\r\n0\r\nT: 1\r\n\r\n", 100, {}, true},
        {{}, 204, "ignored", 100, {}, true},
        {{{"Content-Length", "3"}}, 304, "", 100, {}, true},
    };
    for (const auto& c : cases) {
        BodyDecoder decoder(c.headers, c.status, false, c.limit);
        std::string out;
        size_t decoded = 0;
        EXPECT_EQ(decoder.Feed(c.wire, &out, decoded), c.error) << c.wire;
        EXPECT_EQ(decoder.Complete(), c.complete) << c.wire;
        // Holds in the failing cases too: an error must not leave more than the limit in the
        // output.
        EXPECT_LE(out.size(), c.limit);
    }
    // With the flag set the answer is complete before any Feed, despite its Content-Length of 10.
    BodyDecoder head({{"Content-Length", "10"}}, 200, true, 100);
    EXPECT_TRUE(head.Complete());
}

}  // namespace
}  // namespace veyra::util::http
