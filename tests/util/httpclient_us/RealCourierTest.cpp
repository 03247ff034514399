// The courier-based client over the real courier, against python3's http.server: the option
// pseudo-headers steer the courier and never reach the server.

#include <gtest/gtest.h>

#include "util/httpclient_us/BaseHttpClient.h"
#include "util/httpclient_us/PythonHttpServer.h"

namespace veyra::util {
namespace {

TEST(RealCourierTest, PseudoHeadersNeverArriveAtTheServer) {
    test::PythonHttpServer server;
    // A port of 0 means the server never announced itself, and nothing below would be meaningful.
    ASSERT_NE(server.Port(), 0);
    CourierHttpClient client(HttpProtocol::http, "127.0.0.1", server.Port(), nullptr, GetDefaultTicker());
    // The option names come in mixed case on purpose, as "x-skipcertvalidation" shows, because
    // header names are case-insensitive. If-None-Match is the control: an ordinary header that has
    // to get through.
    const HeaderMap headers = {{"X-IgnoreProxySettings", "yes"},
                               {"x-skipcertvalidation", "no"},
                               {"X-MultipleConcurrentUsers", "yes"},
                               {"X-AllowUrlRedirection", "no"},
                               {"If-None-Match", "\"tag\""}};
    auto headerSink = std::make_shared<HeaderMap>();
    auto body = std::make_shared<std::string>();
    const auto response = client("/headers", headers, headerSink, body).get();
    ASSERT_FALSE(response.error) << response.error.message();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.bytesReceived, static_cast<int64_t>(body->size()));
    EXPECT_EQ(response.readCount, 1);

    // /headers echoes the request's header lines as its body, so searching the body shows what
    // really went over the wire. The trailing newline makes the match cover the whole value.
    EXPECT_NE(body->find("User-Agent: " + GetUserAgentString() + "\n"), std::string::npos) << *body;
    EXPECT_NE(body->find("Host: 127.0.0.1:" + std::to_string(server.Port()) + "\n"), std::string::npos) << *body;
    EXPECT_NE(body->find("If-None-Match: \"tag\"\n"), std::string::npos) << *body;
    for (const char* option :
         {"X-IgnoreProxySettings", "X-SkipCertValidation", "X-MultipleConcurrentUsers", "X-AllowUrlRedirection"}) {
        std::string lower = *body;
        std::string name = option;
        // Both texts are lowered so that an option which arrived in any spelling is still found.
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        for (auto* text : {&lower, &name})
            for (auto& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(lower.find(name), std::string::npos) << option << " reached the server:\n" << *body;
    }
    EXPECT_FALSE(headerSink->empty());
}

TEST(RealCourierTest, StatusesOutsideTwoHundredAreErrors) {
    test::PythonHttpServer server;
    ASSERT_NE(server.Port(), 0);
    CourierHttpClient client(HttpProtocol::http, "127.0.0.1", server.Port(), nullptr, GetDefaultTicker());
    auto body = std::make_shared<std::string>();
    // The server does send a body with its 404, "not here". The caller still gets the status
    // beside the error, but the body string stays empty, so error text cannot be mistaken for
    // content.
    const auto response = client("/missing", HeaderMap{{"X-IgnoreProxySettings", "yes"}}, kNoBody, body).get();
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.error, MakeHttpResponseError(404));
    EXPECT_TRUE(body->empty());
}

}  // namespace
}  // namespace veyra::util
