// The one split of a URL into scheme and host that the proxy choice, the PAC evaluation and the
// PAC request cache share. The table holds what the three separate splits gave before, odd and
// scheme-less inputs included; the last column is what libcurl's URL parser would give instead
// where it differs (the reason it is not used).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "proxy/UrlHost.h"

namespace veyra::platform {
namespace {

struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* curl;  // libcurl's host where it differs; nullptr: the same
};

const Case kCases[] = {
    {"http://example.com/", "http", "example.com", nullptr},
    {"https://Example.COM:8443/x?y#z", "https", "Example.COM", nullptr},
    {"HTTP://host", "http", "host", nullptr},
    {"http://user:pw@host:80/", "http", "host", nullptr},
    {"http://host?q=1", "http", "host", nullptr},
    {"http://host#f", "http", "host", nullptr},
    {"http://host.example./", "http", "host.example.", nullptr},
    {"http://[2001:db8::1]:8080/", "http", "2001:db8::1", nullptr},
    {"socks5://proxy:1080", "socks5", "proxy", nullptr},
    {"ftp://files.example/", "ftp", "files.example", nullptr},
    {"http://a@b@host/", "http", "host", "refused"},
    {"http://[fe80::1%25eth0]/", "http", "fe80::1%25eth0", "fe80::1 with zone eth0"},
    {"http://0x7f.1/", "http", "0x7f.1", "127.0.0.1"},
    {"http://127.1/", "http", "127.1", "127.0.0.1"},
    {"http://ex%41mple.com/", "http", "ex%41mple.com", "exAmple.com"},
    {"http://host:badport/", "http", "host", "refused"},
    {"http:///path", "http", "", "path"},
    {"http://:80/", "http", "", "refused"},
    {"http://[::1", "http", "::1", "refused"},
    {"http://h ost/", "http", "h ost", "refused"},
    {"file:///etc/hosts", "file", "", "refused"},
    {"example.com:8080/x", "http", "example.com", "refused"},
    {"example.com", "http", "example.com", "refused"},
    {"", "http", "", "refused"},
};

// libcurl's host for a URL (brackets taken off, a zone id named), or "refused".
std::string CurlHost(const char* url) {
    CURLU* handle = curl_url();
    std::string host = "refused";
    char* text = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &text, 0) == CURLUE_OK && text) {
        host = text;
        if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
        curl_free(text);
        char* zone = nullptr;
        if (curl_url_get(handle, CURLUPART_ZONEID, &zone, 0) == CURLUE_OK && zone) {
            host += std::string(" with zone ") + zone;
            curl_free(zone);
        }
    }
    curl_url_cleanup(handle);
    return host;
}

TEST(UrlHostTest, SchemeAndHostAsBefore) {
    for (const Case& c : kCases) {
        const auto parts = SplitUrl(c.url);
        EXPECT_EQ(parts.scheme, c.scheme) << c.url;
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(UrlHost(c.url), c.host) << c.url;
    }
}

TEST(UrlHostTest, LibcurlAgreesOnOrdinaryUrlsOnly) {
    for (const Case& c : kCases) EXPECT_EQ(CurlHost(c.url), c.curl ? c.curl : c.host) << c.url;
}

}  // namespace
}  // namespace veyra::platform
