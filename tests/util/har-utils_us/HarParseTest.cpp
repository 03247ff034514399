/*
 * Feeds raw HTTP messages to the HAR parser and checks the resulting request, response, cookie and
 * timing structures, along with their compact JSON form. Parsing happens in two stages: the
 * message must first have the outline of HTTP, and only then are its start line, headers, cookies
 * and body sizes filled in. Several tests also count trace lines, since some odd input is reported
 * only in the log. Cookie expiry gets the closest look because its result depends on the attribute
 * used, the date format and the current time.
 */
#include <gtest/gtest.h>

#include "support/TraceCapture.h"
#include "util/har-utils_us/HarJson.h"
#include "util/har-utils_us/HarParse.h"

namespace veyra::util::har {
namespace {

class HarParseTest : public ::testing::Test {
protected:
    test::TraceCapture m_trace;
    // Bound to the sink inside m_trace, so it has to be declared after it.
    platform::RecordingSystemLog& m_log = m_trace.Sink();
};

// The query is cut from the URL and split at "&"; "y" has no "=" and is dropped, which leaves two
// of three parameters. With no body, headersSize equals the full 38 bytes, so it includes the
// request line and the closing blank line.
TEST_F(HarParseTest, RequestLineQueryAndSizes) {
    Request request;
    const std::string raw = "GET /a?x=1&y&z=3 HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_TRUE(PopulateHARRequest(raw, request));
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url, "/a");
    EXPECT_EQ(request.httpVersion, "HTTP/1.1");
    ASSERT_EQ(request.queryString.size(), 2u);
    EXPECT_EQ(request.queryString[0].name, "x");
    EXPECT_EQ(request.queryString[0].value, "1");
    EXPECT_EQ(request.queryString[1].name, "z");
    EXPECT_EQ(request.queryString[1].value, "3");
    EXPECT_FALSE(request.postData);
    EXPECT_EQ(request.bodySize, 0);
    EXPECT_EQ(request.headersSize, static_cast<int64_t>(raw.size()));
}

// The method is compared case-sensitively. All three messages carry the same ten body bytes, yet
// PUT and "post" report a bodySize of 0 and no postData. Content-Type appears twice to show that
// the last one sets the MIME type.
TEST_F(HarParseTest, OnlyAnUppercasePostCarriesPostData) {
    const struct {
        const char* method;
        bool post;
    } cases[] = {{"POST", true}, {"PUT", false}, {"post", false}};
    for (const auto& c : cases) {
        Request request;
        const std::string raw = std::string(c.method) +
                                " /form HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Type: application/json\r\n\r\n"
                                "0123456789";
        ASSERT_TRUE(PopulateHARRequest(raw, request)) << c.method;
        EXPECT_EQ(request.postData.has_value(), c.post) << c.method;
        EXPECT_EQ(request.bodySize, c.post ? 10 : 0) << c.method;
        if (c.post) {
            EXPECT_EQ(request.postData->text, "0123456789");
            EXPECT_EQ(request.postData->mimeType, "application/json");
            EXPECT_TRUE(request.postData->params.empty());
        }
    }
}

// A line without a colon becomes a header with an empty value, and the space after a colon is
// optional. In the cookie line "c" has no "=" and is skipped. The second, empty Cookie header
// still counts as a header but adds no cookie, only the one INFO line checked at the end.
TEST_F(HarParseTest, HeaderLinesAndRequestCookies) {
    Request request;
    ASSERT_TRUE(PopulateHARRequest(
        "GET / HTTP/1.1\r\nX-A:b\r\nCookie: a=1; b=2; c\r\nNoColon\r\nCookie:\r\nLast:\r\n\r\n", request));
    ASSERT_EQ(request.headers.size(), 5u);
    EXPECT_EQ(request.headers[0].name, "X-A");
    EXPECT_EQ(request.headers[0].value, "b");
    EXPECT_EQ(request.headers[1].name, "Cookie");
    EXPECT_EQ(request.headers[2].name, "NoColon");
    EXPECT_EQ(request.headers[2].value, "");
    EXPECT_EQ(request.headers[4].name, "Last");
    EXPECT_EQ(request.headers[4].value, "");
    ASSERT_EQ(request.cookies.size(), 2u);
    EXPECT_EQ(request.cookies[0].name, "a");
    EXPECT_EQ(request.cookies[0].value, "1");
    EXPECT_EQ(request.cookies[1].name, "b");
    EXPECT_EQ(SerializeCompact(ToJson(request.cookies[0])), R"({"name":"a","value":"1"})");
    EXPECT_EQ(m_log.LinesContaining("INFO (har-utils_us : ParseRequestCookies : ").size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("ParseRequestCookies called with empty cookieStr").size(), 1u);
}

// The first message has a blank line straight after the request line, the second never ends its
// header block, and the response has no line end at all. Each is refused as a whole.
TEST_F(HarParseTest, MessagesThatAreNotHttpAreRefused) {
    Request request;
    EXPECT_FALSE(PopulateHARRequest("GET / HTTP/1.1\r\n\r\n", request));
    EXPECT_FALSE(PopulateHARRequest("GET / HTTP/1.1\r\nHost: x\r\n", request));
    EXPECT_FALSE(PopulateHARRequest("", request));
    Response response;
    EXPECT_FALSE(PopulateHARResponse("HTTP/1.1 200 OK", response));
}

// The blank after the status number is required, while the reason after it may be empty.
TEST_F(HarParseTest, StatusLines) {
    Response noReason;
    EXPECT_FALSE(PopulateHARResponse("HTTP/1.1 200\r\nA: b\r\n\r\n", noReason));
    // These counts cover the whole log so far, so they are checked before the other status lines
    // are parsed.
    EXPECT_EQ(m_log.LinesContaining("ERROR (har-utils_us : PopulateHARResponse : ").size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("status line parsing failed for:HTTP/1.1 200\n").size(), 1u);

    Response trailingBlank;
    ASSERT_TRUE(PopulateHARResponse("HTTP/1.1 200 \r\nA: b\r\n\r\n", trailingBlank));
    EXPECT_EQ(trailingBlank.status, 200u);
    EXPECT_EQ(trailingBlank.statusText, "");

    Response reason;
    ASSERT_TRUE(PopulateHARResponse("HTTP/1.1 404 Not Found Here\r\nA: b\r\n\r\nbody", reason));
    // Everything after the second blank belongs to the reason, including further blanks.
    EXPECT_EQ(reason.statusText, "Not Found Here");
    EXPECT_EQ(reason.bodySize, 4);
    EXPECT_EQ(reason.content.size, 4);

    Response notModified;
    ASSERT_TRUE(PopulateHARResponse("HTTP/1.1 304 Not Modified\r\nA: b\r\n\r\nxx", notModified));
    // A 304 carries no body in HTTP, so the two trailing bytes are not counted.
    EXPECT_EQ(notModified.bodySize, 0);
    EXPECT_EQ(notModified.content.size, 0);

    Response odd;
    ASSERT_TRUE(PopulateHARResponse("HTTP/1.1 2x0 Odd\r\nA: b\r\n\r\n", odd));
    // A status that is not a number does not fail the parse; it is stored as 0.
    EXPECT_EQ(odd.status, 0u);
}

// Location is given twice and the last one wins. All six header lines are kept, but only two
// cookies result: Set-Cookie2 is read like Set-Cookie, and the empty Set-Cookie is merely logged.
// SameSite has no field of its own and ends up in the comment.
TEST_F(HarParseTest, ResponseHeadersCookiesAndRedirect) {
    Response response;
    ASSERT_TRUE(PopulateHARResponse(
        "HTTP/1.1 302 Found\r\nLocation: /first\r\nContent-Type: text/html\r\nSet-Cookie: id=7; Path=/; HttpOnly; "
        "Secure; SameSite=Strict\r\nSet-Cookie2: v=2\r\nSet-Cookie:\r\nLocation: /second\r\n\r\n",
        response));
    EXPECT_EQ(response.redirectURL, "/second");
    EXPECT_EQ(response.content.mimeType, "text/html");
    EXPECT_EQ(response.headers.size(), 6u);
    ASSERT_EQ(response.cookies.size(), 2u);
    EXPECT_EQ(SerializeCompact(ToJson(response.cookies[0])),
              R"({"name":"id","value":"7","path":"/","httpOnly":true,"secure":true,"comment":"SameSite=Strict"})");
    EXPECT_EQ(response.cookies[1].name, "v");
    EXPECT_EQ(m_log.LinesContaining("ParseResponseCookie called with empty cookieStr").size(), 1u);
}

// The third line end is what separates this from the refused messages above: the header block
// exists but is empty. All sizes are then -1 instead of 0.
TEST_F(HarParseTest, EmptyHeaderBlockGivesMinusOne) {
    Response response;
    ASSERT_TRUE(PopulateHARResponse("HTTP/1.1 200 OK\r\n\r\n\r\n", response));
    EXPECT_EQ(response.headersSize, -1);
    EXPECT_EQ(response.bodySize, -1);
    EXPECT_EQ(response.content.size, -1);
    EXPECT_TRUE(response.headers.empty());
}

// Leaves a pattern on the stack below the caller, so that a value read before it is written shows.
__attribute__((noinline)) void PaintStack() {
    // Volatile keeps the compiler from dropping writes to an array that nobody reads.
    volatile unsigned char junk[64 * 1024];
    for (auto& byte : junk) byte = 0x7F;
}

// A refused date does not leave the expiry unset but gives the epoch, so 1970 in this table means
// "rejected". The accepted rows show what is tolerated: one-digit time fields, full day and month
// names, any letter case, and tabs as separators. A two-digit year is taken literally, so 15 is
// the year 0015.
TEST_F(HarParseTest, CookieExpiryForms) {
    // Cut or malformed times are refused before any number is taken from them.
    const std::pair<const char*, const char*> cases[] = {
        {"Wed, 22-Oct-2015 07:56", "1970-01-01T00:00:00Z"},
        {"Wed, 22-Oct-2015 07:56 GMT", "1970-01-01T00:00:00Z"},
        {"Wed, 22-Oct-2015 07", "1970-01-01T00:00:00Z"},
        {"Wed, 22-Oct-2015 07:56:", "1970-01-01T00:00:00Z"},
        {"Wed, 22-Oct-2015", "1970-01-01T00:00:00Z"},
        {"Wed, 21-Oct-2015 07:28:00", "1970-01-01T00:00:00Z"},  // no zone
        {"Wed, 21-Oct-2015 24:00:00 GMT", "1970-01-01T00:00:00Z"},
        {"Wed, 21-Oct-2015 23:59:60 GMT", "1970-01-01T00:00:00Z"},
        {"Thu, 21-Oct-2015 07:28:00 GMT", "1970-01-01T00:00:00Z"},  // weekday of another date
        {"Wed, 31-Feb-2015 07:28:00 GMT", "1970-01-01T00:00:00Z"},
        {"Wed, 21-Oct-2015 007:28:00 GMT", "1970-01-01T00:00:00Z"},
        {"Wed, 21-Oct-2015 07:28:00 ~", "1970-01-01T00:00:00Z"},
        {"Wed, 21-Oct-2015 23:59:59 GMT", "2015-10-21T23:59:59Z"},
        {"Wed, 21-Oct-2015 7:8:9 GMT", "2015-10-21T07:08:09Z"},
        {"Wednesday, 21-October-2015 07:28:00 UTC", "2015-10-21T07:28:00Z"},
        {"wed, 21-oct-2015 07:28:00 gmt", "2015-10-21T07:28:00Z"},
        {"Wed, 21-Oct-2015\t07:28:00 \tGMT", "2015-10-21T07:28:00Z"},
        {"Wed, 21-Oct-2015 07:28:00 +0100", "2015-10-21T07:28:00Z"},  // the zone is ignored
        {"Wed, 21-Oct-15 07:28:00 GMT", "0015-10-21T07:28:00Z"},
    };
    for (const auto& [value, expected] : cases) {
        // Repainted for each row, so that fields left on the stack by the previous parse cannot
        // pass for a correct result.
        PaintStack();
        EXPECT_EQ(ParseResponseCookie(std::string("a=1; Expires=") + value).expires, expected) << value;
    }
}

TEST_F(HarParseTest, CookieExpiry) {
    EXPECT_EQ(ParseResponseCookie("a=1; Expires=Wed, 21-Oct-2015 07:28:00 GMT").expires, "2015-10-21T07:28:00Z");
    // Blanks in place of the hyphens in the date are not accepted, hence the epoch.
    EXPECT_EQ(ParseResponseCookie("a=1; expires=Wed, 21 Oct 2015 07:28:00 GMT").expires, "1970-01-01T00:00:00Z");
    const auto before =
        FormatMilliseconds(std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
    // Zero, unreadable and negative ages all have to give a time that is not before the call.
    for (const char* header : {"a=1; Max-Age=0", "a=1; Max-Age=x", "a=1; Max-Age=-5"}) {
        const auto expires = ParseResponseCookie(header).expires;
        ASSERT_TRUE(expires) << header;
        // A Max-Age expiry has milliseconds and 24 characters, whereas an Expires date is written
        // without them in 20.
        EXPECT_EQ(expires->size(), 24u) << *expires;
        // Both strings have the same fixed-width layout, so comparing them as text compares the
        // times.
        EXPECT_GE(*expires, before) << header;
        // With a year of 2025 the bound is "20259". It sorts after every timestamp of that year
        // because "9" is greater than "-", which keeps the result within the current year.
        EXPECT_LT(*expires, before.substr(0, 4) + "9") << header;
    }
    const auto inAnHour = *ParseResponseCookie("a=1; Max-Age=3600").expires;
    EXPECT_GT(inAnHour, before);
    // Max-Age takes precedence over Expires whichever comes first.
    for (const char* header : {"a=1; Max-Age=3600; Expires=Wed, 21-Oct-2015 07:28:00 GMT",
                               "a=1; Expires=Wed, 21-Oct-2015 07:28:00 GMT; Max-Age=3600"}) {
        const auto expires = *ParseResponseCookie(header).expires;
        EXPECT_NE(expires.rfind("2015", 0), 0u) << header;
        EXPECT_EQ(expires.size(), 24u) << header;
    }
    // The first piece is checked for known attributes too, so a lone HttpOnly sets the flag and
    // leaves the name empty.
    const Cookie bare = ParseResponseCookie("HttpOnly");
    EXPECT_EQ(bare.name, "");
    EXPECT_EQ(bare.value, "");
    EXPECT_EQ(bare.httpOnly, true);
    EXPECT_EQ(ParseResponseCookie("a=1; Domain=example.com; Priority=High").name, "a");
}

// The total is 5 + 3 + 1 + 20 + 2 = 31, so ssl is added on top of connect. A blocked time of -1
// must be left out, not subtracted. In the JSON, unset optional phases disappear while send is
// written as 0.
TEST(HarTimings, TotalAndMemberOrder) {
    Timings timings;
    timings.connect = 5;
    timings.ssl = 3;
    timings.send = 1;
    timings.wait = 20;
    timings.receive = 2;
    EXPECT_EQ(TotalTime(timings), 31u);
    timings.blocked = -1;
    timings.dns = 0;
    EXPECT_EQ(TotalTime(timings), 31u);

    Timings partial;
    partial.connect = 12;
    partial.wait = 30;
    partial.receive = 5;
    EXPECT_EQ(SerializeCompact(ToJson(partial)), R"({"connect":12,"send":0,"wait":30,"receive":5})");
}

TEST(HarJson, StringEscapes) {
    const auto text = [](const std::string& s) { return SerializeCompact(boost::json::value(boost::json::string(s))); };
    EXPECT_EQ(text("a\"b\\c/d"), R"("a\"b\\c/d")");
    EXPECT_EQ(text("\b\t\n\f\r\x01\x1f"), R"("\b\t\n\f\r\u0001\u001f")");
    EXPECT_EQ(text("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"");
    // Bytes that are not UTF-8 are escaped by value so the document stays valid JSON.
    EXPECT_EQ(text("\xFF\xC3(\xED\xA0\x80"), R"("\u00ff\u00c3(\u00ed\u00a0\u0080")");
    // Overlong forms, code points past U+10FFFF and a sequence cut short by the end are not UTF-8 either.
    EXPECT_EQ(text("\xC0\xAF\xF4\x90\x80\x80 \xE2\x82"), R"("\u00c0\u00af\u00f4\u0090\u0080\u0080 \u00e2\u0082")");
}

}  // namespace
}  // namespace veyra::util::har
