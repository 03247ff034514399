#include <gtest/gtest.h>

#include <sstream>

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/http_us/HttpMessage.h"
#include "util/http_us/HttpTypes.h"

namespace veyra::util {
namespace {

class TraceCapture : public ::testing::Test {
protected:
    void SetUp() override {
        logging::SetTraceSink(&m_sink);
        logging::TraceEnabled() = true;
    }
    void TearDown() override {
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
    }
    platform::RecordingSystemLog m_sink;
};

using ParseUrlTest = TraceCapture;

TEST_F(ParseUrlTest, SplitsValidUrls) {
    const struct {
        const char* url;
        HttpProtocol protocol;
        const char* host;
        uint16_t port;
        const char* path;
    } cases[] = {
        {"http://h:8080/a/b?x=1#f", HttpProtocol::http, "h", 8080, "/a/b?x=1#f"},
        {"Host.Example/x", HttpProtocol::http, "Host.Example", 80, "/x"},
        {"HTTPS://h", HttpProtocol::https, "h", 443, ""},
        {"wss://h/s", HttpProtocol::wss, "h", 443, "/s"},
        {"ws://h", HttpProtocol::ws, "h", 80, ""},
        {"ftp://h", HttpProtocol::ftp, "h", 21, ""},
        {"file:///etc/hosts", HttpProtocol::file, "", 0, "/etc/hosts"},
        {"file://h:12", HttpProtocol::file, "", 0, "h:12"},
        {"http://h:+81/", HttpProtocol::http, "h", 81, "/"},
        {"http://h:-1/", HttpProtocol::http, "h", 65535, "/"},
        {"http://", HttpProtocol::http, "", 80, ""},
        {"http://my_host-1.example.com:65535", HttpProtocol::http, "my_host-1.example.com", 65535, ""},
    };
    for (const auto& c : cases) {
        HttpProtocol protocol{};
        std::string host = "x", path = "x";
        uint16_t port = 1;
        EXPECT_FALSE(ParseURL(c.url, protocol, host, port, path)) << c.url;
        EXPECT_EQ(protocol, c.protocol) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
}

TEST_F(ParseUrlTest, RefusesMalformedUrls) {
    const char* invalid[] = {"://h/x",         "http://h:/x",      "http://h:",    "http://h:99999/",
                             "http://u:p@h/x", "http://[::1]:80/", "http://h?x=1", "http://:80/",
                             "http:///x",      "http://h:8a/",     "http://h:+/",  "http://h\r\nX: y/"};
    for (const char* url : invalid) {
        HttpProtocol protocol{};
        std::string host, path;
        uint16_t port = 0;
        EXPECT_EQ(ParseURL(url, protocol, host, port, path), MakeErrorCode(eInvalidUrl)) << url;
    }
}

TEST_F(ParseUrlTest, UnknownSchemeIsInvalidArgumentWithTrace) {
    HttpProtocol protocol{};
    std::string host, path;
    uint16_t port = 0;
    const auto error = ParseURL("gopher://h/", protocol, host, port, path);
    EXPECT_EQ(error, boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
    const auto lines =
        m_sink.LinesContaining("Error in HttpProtocolFromString Could not convert 'gopher' to HttpProtocol(22)");
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ParseUrlTest, BadPortTracesAndZeroesPort) {
    HttpProtocol protocol{};
    std::string host, path;
    uint16_t port = 0;
    EXPECT_EQ(ParseURL("http://h:70000/", protocol, host, port, path), MakeErrorCode(eInvalidUrl));
    EXPECT_EQ(port, 0);
    EXPECT_EQ(m_sink.LinesContaining("Port is not valid: " + MakeErrorCode(eObjectNotCreated).message()).size(), 1u);
}

TEST(HttpProtocolTest, TextsPortsAndConversion) {
    const struct {
        HttpProtocol protocol;
        const char* text;
        uint16_t port;
    } cases[] = {{HttpProtocol::http, "http", 80}, {HttpProtocol::https, "https", 443},
                 {HttpProtocol::file, "file", 0},  {HttpProtocol::ftp, "ftp", 21},
                 {HttpProtocol::ws, "ws", 80},     {HttpProtocol::wss, "wss", 443}};
    for (const auto& c : cases) {
        std::ostringstream out;
        out << c.protocol;
        EXPECT_EQ(out.str(), c.text);
        EXPECT_EQ(DefaultPort(c.protocol), c.port);
        std::string upper = c.text;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
        EXPECT_EQ(HttpProtocolFromString(upper), c.protocol);
    }
    std::ostringstream out;
    out << static_cast<HttpProtocol>(9) << static_cast<HttpMethod>(42);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(DefaultPort(static_cast<HttpProtocol>(9)), 65535);
    try {
        HttpProtocolFromString("httpx");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not convert 'httpx' to HttpProtocol");
    }
}

TEST(HttpMethodTest, Texts) {
    const char* texts[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
    for (int i = 0; i < 9; ++i) {
        std::ostringstream out;
        out << static_cast<HttpMethod>(i);
        EXPECT_EQ(out.str(), texts[i]);
    }
}

TEST(HeaderMapTest, NamesIgnoreCaseAndKeepFirstSpelling) {
    HeaderMap map;
    map["Content-Type"] = "a";
    map["CONTENT-TYPE"] = "b";
    map.emplace("content-type", "c");
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first, "Content-Type");
    EXPECT_EQ(map.begin()->second, "b");
    // A proper prefix orders first; order is that of the upper-cased names.
    map["Content"] = "x";
    map["accept"] = "y";
    std::vector<std::string> names;
    for (const auto& entry : map) names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"accept", "Content", "Content-Type"}));
}

TEST(HttpResponseCategoryTest, NameMessageAndFailure) {
    const auto error = MakeHttpResponseError(503);
    EXPECT_STREQ(error.category().name(), "HTTP Response");
    EXPECT_EQ(error.message(), "HTTP Response: (503)");
    EXPECT_TRUE(error.failed());
    EXPECT_FALSE(MakeHttpResponseError(0).failed());
    EXPECT_EQ(&error.category(), &GetHttpResponseErrorCategory());
}

TEST(OptionValueTest, TrueOnlyForTrueOrYes) {
    for (const char* yes : {"true", "YES", "True", "yEs"}) EXPECT_TRUE(IsTrueOptionValue(yes)) << yes;
    for (const char* no : {"no", "", "1", "yes ", "truth"}) EXPECT_FALSE(IsTrueOptionValue(no)) << no;
}

TEST(HttpRequestTest, ConstructorFormsKeepDefaults) {
    auto headerSink = std::make_shared<HeaderMap>();
    auto bodySink = std::make_shared<std::string>();
    const HeaderMap headers{{"A", "1"}};
    HttpRequest r1("/p");
    EXPECT_EQ(r1.method, HttpMethod::GET);
    EXPECT_FALSE(r1.body);
    HttpRequest r2("/p", kNoBody);
    HttpRequest r3("/p", bodySink);
    EXPECT_EQ(r3.bodySink, bodySink);
    HttpRequest r4("/p", headers, kNoBody);
    HttpRequest r5("/p", headers, kNoBody, bodySink);
    HttpRequest r6("/p", headers, headerSink, bodySink);
    EXPECT_EQ(r6.headerSink, headerSink);
    HttpRequest r7("/p", kNoBody, headerSink);
    EXPECT_EQ(r7.headerSink, headerSink);
    HttpRequest r8("/p", kNoBody, bodySink);
    EXPECT_EQ(r8.bodySink, bodySink);
    HttpRequest r9(HttpMethod::HEAD, "/p", kNoBody);
    EXPECT_EQ(r9.method, HttpMethod::HEAD);
    HttpRequest r10(HttpMethod::POST, "/p", headers, std::string());
    ASSERT_TRUE(r10.body);  // an empty body is still a body
    EXPECT_EQ(r10.headers.at("a"), "1");
}

TEST(ParseHttpHeadersTest, TrimsMergesAndStopsAtEmptyLine) {
    std::istringstream in(
        "Content-Type: text/plain\r\ncontent-type:text/html\r\nCONTENT-TYPE :  a b  \r\nX-Flag\r\n\nX-Two: 1:2\r\n\r\n"
        "Body: not a header\r\n");
    auto headers = std::make_shared<HeaderMap>();
    http::ParseHttpHeaders(in, headers);
    EXPECT_EQ(headers->at("Content-Type"), "a b");
    EXPECT_EQ(headers->find("Content-Type")->first, "Content-Type");
    EXPECT_EQ(headers->at("X-Flag"), "");
    EXPECT_EQ(headers->at("X-Two"), "1:2");
    EXPECT_EQ(headers->count("Body"), 0u);
}

TEST(ParseHttpHeadersTest, CutShortBlockKeepsWhatWasRead) {
    std::istringstream in("A: 1\r\nB: 2");
    auto headers = std::make_shared<HeaderMap>();
    http::ParseHttpHeaders(in, headers);
    EXPECT_EQ(headers->size(), 2u);
    EXPECT_EQ(headers->at("B"), "2");
}

TEST(SplitHttpMessageTest, Cases) {
    std::string start, block;
    EXPECT_TRUE(http::SplitHttpMessage("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\nbody", start, block));
    EXPECT_EQ(start, "HTTP/1.1 200 OK");
    EXPECT_EQ(block, "A: 1\r\nB: 2");
    start.clear();
    EXPECT_FALSE(http::SplitHttpMessage("GET / HTTP/1.1\r\n\r\n", start, block));
    EXPECT_EQ(start, "GET / HTTP/1.1");
    EXPECT_FALSE(http::SplitHttpMessage("x", start, block));
    EXPECT_FALSE(http::SplitHttpMessage("no line end", start, block));
}

TEST(LineBreakTest, FindsCrLfAndNul) {
    EXPECT_TRUE(http::ContainsLineBreak("a\rb"));
    EXPECT_TRUE(http::ContainsLineBreak("a\nb"));
    EXPECT_TRUE(http::ContainsLineBreak(std::string_view("a\0b", 3)));
    EXPECT_FALSE(http::ContainsLineBreak("/path?q=1 2"));
}

}  // namespace
}  // namespace veyra::util
